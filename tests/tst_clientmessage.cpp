/*
 * Checks how text from a client becomes a request and a record: decoding bytes, choosing the
 * request, parsing JSON into ClientMessage fields, and masking passwords before tracing. Each of
 * these has a _data slot that fills a table and a slot of the same name that runs once per row.
 * The parser rows compare whole records, built from a table of member pointers and a marker value,
 * so a field touched by mistake shows up as well as one missed. The decoding test changes a
 * process-wide codec and puts it back; otherwise the rows are independent.
 */
#include "app/SingleApplication.h"
#include "message/ClientMessage.h"

#include <QTextCodec>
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

// Neither empty nor a value that a row uses, so "left alone" and "set to empty" compare as
// different.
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

// A map lets one comparison cover the thirteen fields. The alias Fields also matters to QFETCH,
// whose macro would split QMap<QString, QString> at the comma.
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
    // Starts from thirteen markers and overwrites those named, so changing type to "crash" means
    // that the other twelve still hold "<unset>". A misspelt key would add a fourteenth entry and
    // fail the comparison.
    Fields fields = fieldsOf(markedMessage());
    for (const auto &[key, value] : changed)
        fields.insert(QLatin1String(key), value);
    return fields;
}

} // namespace

// Qt Test calls the private slots in the order declared and pairs a slot with its _data slot by
// name, so renaming one of a pair without the other leaves the test without rows.
class tst_ClientMessage : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void emptyRecordStaysEmptyForEmptyObject();
    void request_data();
    void request();
    void decode_data();
    void decode();
    void maskedForTrace_data();
    void maskedForTrace();
};

void tst_ClientMessage::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<Fields>("fields");

    QTest::newRow("empty object") << QStringLiteral("{}") << true << expect();
    QTest::newRow("white space around the object") << QStringLiteral(" \r\n{\"type\":\"crash\"}\n\t ")
        << true << expect({{"type", QStringLiteral("crash")}});
    // The array is valid JSON, so parsing succeeds, but the object inside it is not searched and
    // the record keeps its markers.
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
    // A number is not turned into text: port 8080 without quotes ends as an empty string, not as
    // "8080" and not as the marker. The type comes last in the text and still arrives, so a value
    // of the wrong kind does not stop the rest.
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
    // The passWord inside the discarded object must not reach the record, so the expected passWord
    // is still the marker.
    QTest::newRow("last of duplicate keys, the first an object")
        << QStringLiteral("{\"host\":{\"passWord\":\"in\"},\"host\":\"b\"}") << true
        << expect({{"host", QStringLiteral("b")}});
    // The last value wins even when it is unusable: host becomes empty rather than falling back to
    // "a".
    QTest::newRow("last of duplicate keys, the last an array")
        << QStringLiteral("{\"host\":\"a\",\"host\":[\"b\"]}") << true << expect({{"host", QString()}});

    // Failures leave the record exactly as it was.
    QTest::newRow("trailing garbage") << QStringLiteral("{\"type\":\"crash\"} x") << false << expect();
    QTest::newRow("bare word crash") << QStringLiteral("crash") << false << expect();
    // The type is complete before the cut, yet must not be stored: a parser that filled the record
    // as it went would fail here.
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
    // Starts from a default record rather than a marked one: with no key in the object the
    // defaults show through, and they have to be empty.
    ClientMessage message;
    QVERIFY(SingleApplication::parseClientMessage(QStringLiteral("{}"), message));
    for (const auto &[key, field] : allFields)
        QVERIFY2((message.*field).isEmpty(), key);
}

void tst_ClientMessage::request_data()
{
    using Request = ClientMessage::Request;
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("request");
    QTest::newRow("crash report") << QStringLiteral("{\"type\":\"crash\"}") << int(Request::CrashReport);
    QTest::newRow("quit") << QStringLiteral("{\"type\":\"quit\"}") << int(Request::Quit);
    QTest::newRow("plain quit") << QStringLiteral("quit") << int(Request::Quit);
    // The words are looked for in the whole text, not in the type field, and "crash" is preferred:
    // here it stands in remarks and still beats the type quit.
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
    QCOMPARE(int(ClientMessage::requestFor(text)), request);
}

void tst_ClientMessage::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // UTF-8 bytes that the code page reads as Latin-1 would.
    const QString chinese = QStringLiteral("{\"remarks\":\"中崩\"}");
    const QByteArray utf8 = chinese.toUtf8();
    QByteArray utf16le;
    QByteArray utf16be;
    QByteArray utf32le;
    // U+4E2D becomes 2D 4E, 4E 2D and 2D 4E 00 00 in the three encodings. Padding a UTF-16 unit
    // with two zero bytes gives UTF-32 as long as the text has no surrogate pairs, so characters
    // used here must be in the basic plane.
    for (const QChar c : chinese) {
        const char low = char(c.unicode() & 0xFF);
        const char high = char(c.unicode() >> 8);
        utf16le += low;
        utf16le += high;
        utf16be += high;
        utf16be += low;
        utf32le += low;
        utf32le += high;
        utf32le += QByteArray(2, '\0');
    }

    QTest::newRow("ASCII") << QByteArray("{\"type\":\"quit\"}") << QStringLiteral("{\"type\":\"quit\"}");
    // The six bytes of the two characters lie at 0xA0 or above, where windows-1252 and Latin-1
    // agree. Characters with bytes from 0x80 to 0x9F would not suit this expectation.
    QTest::newRow("UTF-8 without a mark: the code page")
        << utf8 << QString::fromLatin1("{\"remarks\":\"\xE4\xB8\xAD\xE5\xB4\xA9\"}");
    QTest::newRow("UTF-8 mark") << QByteArray("\xEF\xBB\xBF") + utf8 << chinese;
    QTest::newRow("UTF-16LE mark") << QByteArray("\xFF\xFE") + utf16le << chinese;
    QTest::newRow("UTF-16BE mark") << QByteArray("\xFE\xFF") + utf16be << chinese;
    // The length is needed for the two NULs in the mark. It begins with the UTF-16LE mark FF FE,
    // so a decoder that tried that one first would read this text wrongly.
    QTest::newRow("UTF-32LE mark") << QByteArray("\xFF\xFE\0\0", 4) + utf32le << chinese;
    QTest::newRow("mark alone") << QByteArray("\xEF\xBB\xBF") << QString();
    QTest::newRow("nothing") << QByteArray() << QString();
}

// Decoded as on a Windows machine with a Western code page, where UTF-8
// without a mark comes out garbled.
void tst_ClientMessage::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QTextCodec *const codePage = QTextCodec::codecForName("windows-1252");
    QVERIFY(codePage);
    // The locale codec belongs to the whole process. It is restored before QCOMPARE, which returns
    // from the function on a mismatch and would leave the code page set for later rows.
    QTextCodec *const saved = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(codePage);
    const QString decoded = ClientMessage::decode(bytes);
    QTextCodec::setCodecForLocale(saved);
    QCOMPARE(decoded, text);
}

void tst_ClientMessage::maskedForTrace_data()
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
    // A value without quotes is replaced without quotes, so the result is text for a trace and no
    // longer JSON.
    row("number value", R"({"passWord":12345,"host":"h"})", R"({"passWord":***,"host":"h"})");
    row("literal values", R"({"passWord":true,"x":{"passWord":null}})", R"({"passWord":***,"x":{"passWord":***}})");
    row("cut inside the value", R"({"type":"crash","passWord":"s3cr)", R"({"type":"crash","passWord":"***)");
    row("cut after the colon", R"({"passWord": )", R"({"passWord": )");
    row("trailing garbage", R"({"passWord":"s3cret"} tail "passWord":"again")",
        R"({"passWord":"***"} tail "passWord":"***")");
    row("colon missing", R"({"passWord" "s3cret"})", R"({"passWord" "***"})");
    // Here passWord is a value: what follows it is a comma and the next key, so host's "h" must
    // not be taken for the password.
    row("key-like text inside a value stays", R"({"remarks":"passWord","host":"h"})",
        R"({"remarks":"passWord","host":"h"})");
    row("value that mentions a password stays", R"({"remarks":"my \"passWord\" was lost"})",
        R"({"remarks":"my \"passWord\" was lost"})");
    row("other case is no password key", R"({"PassWord":"x"})", R"({"PassWord":"x"})");
    row("no password", R"({"type":"crash","host":"h"})", R"({"type":"crash","host":"h"})");
    row("empty text", "", "");
    row("lone quote", "\"", "\"");

    // Values that are not strings go whole, however they are spelled inside,
    // and the scan goes on after them reading quotes the right way round.
    row("array holding a password with a space, in another key's object",
        R"({"type":"crash","proxyType":"1","host":"127.0.0.1","port":"18182","userName":"u","realm":{"passWord":["a b"]},"passWord":"S3CRET-nested"})",
        R"({"type":"crash","proxyType":"1","host":"127.0.0.1","port":"18182","userName":"u","realm":{"passWord":***},"passWord":"***"})");
    row("duplicate keys, the first an array", R"({"passWord":["x y"],"passWord":"S3CRET-dup"})",
        R"({"passWord":***,"passWord":"***"})");
    row("object value with spaces", R"({"passWord":{"a":"b c","d":["e }"]},"passWord":"S3CRET-obj"})",
        R"({"passWord":***,"passWord":"***"})");
    // Brackets inside strings do not count towards the nesting, and an escaped quote does not end
    // a string. The second string ends in an escaped backslash, so the quote after it is a real
    // one.
    row("brackets and quotes inside the array's strings", R"({"passWord":["a]\"b}", "[{\\"],"x":"y"})",
        R"({"passWord":***,"x":"y"})");
    row("number with a space after it", R"({"passWord":1 ,"passWord":"S3CRET-num"})",
        R"({"passWord":*** ,"passWord":"***"})");
    row("escaped key before an array", R"({"pass\u0057ord":["a b"],"passWord":"S3CRET-esc"})",
        R"({"pass\u0057ord":***,"passWord":"***"})");
    row("nested at any depth", R"([{"x":[{"passWord":"deep-pw"}]},{"passWord":"second-pw"}])",
        R"([{"x":[{"passWord":"***"}]},{"passWord":"***"}])");
    row("cut inside an array", R"({"passWord":["a b", "c)", R"({"passWord":***)");
    row("cut inside a nested object", R"({"passWord":{"k":{"x":"y)", R"({"passWord":***)");
    // The first string is masked as a value and then acts as a key too, so the string after the
    // second colon is hidden as well.
    row("a value that is a key itself", R"({"passWord":"passWord":"S3CRET-kv"})",
        R"({"passWord":"***":"***"})");
    // The brace closes the square bracket here, so the masked value ends after it and "host" is
    // kept.
    row("brackets of the wrong kind still nest", R"({"passWord":["a b"},"host":"h"})",
        R"({"passWord":***,"host":"h"})");
    // UTF-8 read as GBK: a character swallows the quote after it, and every
    // quote after that is read the wrong way round.
    row("a quote lost to the code page",
        R"({"osVersion":"Windows 10 涓撲笟鐗,"passWord":"winepass-http","port":"1"})",
        R"({"osVersion":"Windows 10 涓撲笟鐗,"passWord":"***","port":"1"})");
    row("a quote lost, the password cut", R"({"x":"鐗,"passWord": "winepass)", R"({"x":"鐗,"passWord": "***)");

    // The password the upload would use is hidden wherever else it stands.
    row("password repeated in another field", R"({"passWord":"S3CRET","remarks":"was S3CRET"})",
        R"({"passWord":"***","remarks":"was ***"})");
    row("password repeated JSON-escaped", R"({"passWord":"a\"Q1","remarks":"was a\"Q1"})",
        R"({"passWord":"***","remarks":"was ***"})");
    row("password given with escapes, repeated plainly", R"({"passWord":"\u0053ecret1","remarks":"Secret1"})",
        R"({"passWord":"***","remarks":"***"})");
    // The parser takes the last of duplicate keys, so "second" is the password in use and is
    // hidden in remarks, while "first" is masked as a value but stays in remarks.
    row("only the password in use", R"({"passWord":"first","passWord":"second","remarks":"first second"})",
        R"({"passWord":"***","passWord":"***","remarks":"first ***"})");
    // Plain replacement of "a" reaches keys too: "passWord" turns into "p***ssWord" and "crash"
    // into "cr***sh".
    row("a short password goes everywhere", R"({"passWord":"a","type":"crash"})",
        R"({"p***ssWord":"***","type":"cr***sh"})");
}

void tst_ClientMessage::maskedForTrace()
{
    QFETCH(QString, text);
    QFETCH(QString, masked);
    QCOMPARE(ClientMessage::maskedForTrace(text), masked);
}

QTEST_APPLESS_MAIN(tst_ClientMessage)
#include "tst_clientmessage.moc"
