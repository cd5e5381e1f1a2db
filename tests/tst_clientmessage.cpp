#include "app/SingleApplication.h"
#include "app/TraceMask.h"
#include "report/ClientMessage.h"

#include <QtTest>

namespace {

using Fields = QMap<QString, QString>;

// Every field of the record by its JSON key.
const std::pair<const char *, QString ClientMessage::*> allFields[] = {
    {"type", &ClientMessage::type},
    {"proxyType", &ClientMessage::proxyType},
    {"host", &ClientMessage::host},
    {"port", &ClientMessage::port},
    {"userName", &ClientMessage::userName},
    {"passWord", &ClientMessage::passWord},
    {"realm", &ClientMessage::realm},
    {"osVersion", &ClientMessage::osVersion},
    {"clientVersion", &ClientMessage::clientVersion},
    {"dongleID", &ClientMessage::dongleID},
    {"remoteID", &ClientMessage::remoteID},
    {"customerCode", &ClientMessage::customerCode},
    {"remarks", &ClientMessage::remarks},
};

const QString unset = QStringLiteral("<unset>");

// A record whose every field holds a marker, so that a field the parser
// leaves alone can be told from one it sets to empty.
ClientMessage markedMessage()
{
    ClientMessage message;
    for (const auto &[key, field] : allFields)
        message.*field = unset;
    return message;
}

Fields fieldsOf(const ClientMessage &message)
{
    Fields fields;
    for (const auto &[key, field] : allFields)
        fields.insert(QLatin1String(key), message.*field);
    return fields;
}

// The marked record with some fields changed.
Fields expect(std::initializer_list<std::pair<const char *, QString>> changed = {})
{
    Fields fields = fieldsOf(markedMessage());
    for (const auto &[key, value] : changed)
        fields.insert(QLatin1String(key), value);
    return fields;
}

} // namespace

class tst_ClientMessage : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void emptyRecordStaysEmptyForEmptyObject();
    void request_data();
    void request();
    void maskPassword_data();
    void maskPassword();
};

void tst_ClientMessage::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<Fields>("fields");

    QTest::newRow("empty object") << QStringLiteral("{}") << true << expect();
    QTest::newRow("white space around the object") << QStringLiteral(" \r\n{\"type\":\"crash\"}\n\t ")
        << true << expect({{"type", QStringLiteral("crash")}});
    QTest::newRow("array of objects") << QStringLiteral("[{\"type\":\"crash\",\"host\":\"h\"}]") << true << expect();
    QTest::newRow("every key") << QStringLiteral(
        "{\"type\":\"crash\",\"proxyType\":\"1\",\"host\":\"10.0.0.1\",\"port\":\"8080\",\"userName\":\"u\","
        "\"passWord\":\"p\",\"realm\":\"r\",\"osVersion\":\"Windows 10\",\"clientVersion\":\"2.1.0\","
        "\"dongleID\":\"D-1\",\"remoteID\":\"R-2\",\"customerCode\":\"C-3\",\"remarks\":\"note\"}")
        << true
        << expect({{"type", QStringLiteral("crash")}, {"proxyType", QStringLiteral("1")},
                   {"host", QStringLiteral("10.0.0.1")}, {"port", QStringLiteral("8080")},
                   {"userName", QStringLiteral("u")}, {"passWord", QStringLiteral("p")},
                   {"realm", QStringLiteral("r")}, {"osVersion", QStringLiteral("Windows 10")},
                   {"clientVersion", QStringLiteral("2.1.0")}, {"dongleID", QStringLiteral("D-1")},
                   {"remoteID", QStringLiteral("R-2")}, {"customerCode", QStringLiteral("C-3")},
                   {"remarks", QStringLiteral("note")}});
    QTest::newRow("non-string values give empty fields") << QStringLiteral(
        "{\"port\":8080,\"proxyType\":1,\"host\":true,\"remarks\":{\"a\":\"b\"},\"dongleID\":[\"x\"],"
        "\"type\":\"crash\"}")
        << true
        << expect({{"port", QString()}, {"proxyType", QString()}, {"host", QString()},
                   {"remarks", QString()}, {"dongleID", QString()}, {"type", QStringLiteral("crash")}});
    QTest::newRow("null gives an empty field") << QStringLiteral("{\"userName\":null}") << true
        << expect({{"userName", QString()}});
    QTest::newRow("keys match with case") << QStringLiteral("{\"Port\":\"80\",\"TYPE\":\"crash\",\"password\":\"x\"}")
        << true << expect();
    QTest::newRow("unknown keys of any type are ignored")
        << QStringLiteral("{\"extra\":{\"n\":[1,2,null]},\"more\":3.5,\"type\":\"crash\"}") << true
        << expect({{"type", QStringLiteral("crash")}});
    QTest::newRow("unicode escapes") << QStringLiteral("{\"remarks\":\"\\u5d29\\u6e83 \\\"q\\\" \\\\ \\/\"}") << true
        << expect({{"remarks", QStringLiteral("崩溃 \"q\" \\ /")}});
    QTest::newRow("Chinese text as it stands") << QStringLiteral("{\"remarks\":\"程序崩溃了\"}") << true
        << expect({{"remarks", QStringLiteral("程序崩溃了")}});
    QTest::newRow("last of duplicate keys") << QStringLiteral("{\"host\":\"a\",\"host\":\"b\"}") << true
        << expect({{"host", QStringLiteral("b")}});
    QTest::newRow("last of duplicate keys, the first an object")
        << QStringLiteral("{\"host\":{\"passWord\":\"in\"},\"host\":\"b\"}") << true
        << expect({{"host", QStringLiteral("b")}});
    QTest::newRow("last of duplicate keys, the last an array")
        << QStringLiteral("{\"host\":\"a\",\"host\":[\"b\"]}") << true << expect({{"host", QString()}});

    // Failures leave the record exactly as it was.
    QTest::newRow("trailing garbage") << QStringLiteral("{\"type\":\"crash\"} x") << false << expect();
    QTest::newRow("bare word crash") << QStringLiteral("crash") << false << expect();
    QTest::newRow("cut JSON") << QStringLiteral("{\"type\":\"crash\",\"remarks\":\"cut") << false << expect();
    QTest::newRow("top-level string") << QStringLiteral("\"crash\"") << false << expect();
    QTest::newRow("empty text") << QString() << false << expect();
    QTest::newRow("two objects") << QStringLiteral("{\"type\":\"crash\"}{\"host\":\"h\"}") << false << expect();
}

void tst_ClientMessage::parse()
{
    QFETCH(QString, text);
    QFETCH(bool, parsed);
    QFETCH(Fields, fields);
    ClientMessage message = markedMessage();
    QCOMPARE(SingleApplication::parseClientMessage(text, message), parsed);
    QCOMPARE(fieldsOf(message), fields);
}

void tst_ClientMessage::emptyRecordStaysEmptyForEmptyObject()
{
    ClientMessage message;
    QVERIFY(SingleApplication::parseClientMessage(QStringLiteral("{}"), message));
    for (const auto &[key, field] : allFields)
        QVERIFY2((message.*field).isEmpty(), key);
}

void tst_ClientMessage::request_data()
{
    using Request = SingleApplication::Request;
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("request");
    QTest::newRow("crash report") << QStringLiteral("{\"type\":\"crash\"}") << int(Request::CrashReport);
    QTest::newRow("quit") << QStringLiteral("{\"type\":\"quit\"}") << int(Request::Quit);
    QTest::newRow("plain quit") << QStringLiteral("quit") << int(Request::Quit);
    QTest::newRow("both words: crash wins") << QStringLiteral("{\"type\":\"quit\",\"remarks\":\"a crash\"}")
        << int(Request::CrashReport);
    QTest::newRow("word inside another") << QStringLiteral("xcrashy") << int(Request::CrashReport);
    QTest::newRow("Crash with a capital") << QStringLiteral("{\"type\":\"Crash\"}") << int(Request::Ignore);
    QTest::newRow("QUIT in capitals") << QStringLiteral("QUIT") << int(Request::Ignore);
    QTest::newRow("empty") << QString() << int(Request::Ignore);
    QTest::newRow("other text") << QStringLiteral("{\"type\":\"hello\"}") << int(Request::Ignore);
}

void tst_ClientMessage::request()
{
    QFETCH(QString, text);
    QFETCH(int, request);
    QCOMPARE(int(SingleApplication::requestFor(text)), request);
}

void tst_ClientMessage::maskPassword_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");

    const auto row = [](const char *name, const char *text, const char *masked) {
        QTest::newRow(name) << QString::fromUtf8(text) << QString::fromUtf8(masked);
    };
    row("compact", R"({"type":"crash","passWord":"s3cret","host":"h"})",
        R"({"type":"crash","passWord":"***","host":"h"})");
    row("spacing and line breaks", "{ \"passWord\" \t:\r\n \"s3cret\" }", "{ \"passWord\" \t:\r\n \"***\" }");
    row("first key", R"({"passWord":"s3cret","userName":"u"})", R"({"passWord":"***","userName":"u"})");
    row("escaped quotes and backslashes in the value", R"({"passWord":"a\"b\\","x":"y"})",
        R"({"passWord":"***","x":"y"})");
    row("escaped key", R"({"pass\u0057ord":"s3cret"})", R"({"pass\u0057ord":"***"})");
    row("escaped key, lower-case hex", R"({"\u0070assWord":"s3cret"})", R"({"\u0070assWord":"***"})");
    row("every occurrence", R"({"passWord":"p1","x":1,"passWord":"p2"})", R"({"passWord":"***","x":1,"passWord":"***"})");
    row("Chinese password", R"({"passWord":"密码很长"})", R"({"passWord":"***"})");
    row("empty password", R"({"passWord":""})", R"({"passWord":"***"})");
    row("number value", R"({"passWord":12345,"host":"h"})", R"({"passWord":***,"host":"h"})");
    row("cut inside the value", R"({"type":"crash","passWord":"s3cr)", R"({"type":"crash","passWord":"***)");
    row("cut after the colon", R"({"passWord": )", R"({"passWord": )");
    row("trailing garbage", R"({"passWord":"s3cret"} tail "passWord":"again")",
        R"({"passWord":"***"} tail "passWord":"***")");
    row("colon missing", R"({"passWord" "s3cret"})", R"({"passWord" "***"})");
    row("key-like text inside a value stays", R"({"remarks":"passWord","host":"h"})",
        R"({"remarks":"passWord","host":"h"})");
    row("value that mentions a password stays", R"({"remarks":"my \"passWord\" was lost"})",
        R"({"remarks":"my \"passWord\" was lost"})");
    row("other case is no password key", R"({"PassWord":"x"})", R"({"PassWord":"x"})");
    row("no password", R"({"type":"crash","host":"h"})", R"({"type":"crash","host":"h"})");
    row("empty text", "", "");
    row("lone quote", "\"", "\"");
}

void tst_ClientMessage::maskPassword()
{
    QFETCH(QString, text);
    QFETCH(QString, masked);
    QCOMPARE(TraceMask::maskPassword(text), masked);
}

QTEST_APPLESS_MAIN(tst_ClientMessage)
#include "tst_clientmessage.moc"
