// What the daemon makes of a watched process's end and of a request to be
// watched: which exit codes are crashes, how they are named, which texts are
// requests.

#include "watch/ExitStatus.h"
#include "watch/WatchRequest.h"

#include <QTest>

// Checks two conversions by table, starting neither a daemon nor a watched process: a 32-bit exit
// code goes through ExitStatus, and a JSON text through WatchRequest::parse. Qt Test pairs each
// test slot with the slot of the same name ending in _data, which fills the table, and then calls
// the test once per row. The names and types in QFETCH must therefore match the columns added
// there. Rows share no state.
class tst_Watch : public QObject
{
    Q_OBJECT

private slots:
    void exitStatus_data();
    void exitStatus();
    void watchRequest_data();
    void watchRequest();
};

void tst_Watch::exitStatus_data()
{
    // Each row streams its values in column order and in the exact column type, hence the u
    // suffixes here and the qint64 casts in the other table.
    QTest::addColumn<quint32>("code");
    QTest::addColumn<bool>("crash");
    QTest::addColumn<QString>("described");
    QTest::newRow("exit 0") << 0u << false << QStringLiteral("0x00000000");
    QTest::newRow("exit 1") << 1u << false << QStringLiteral("0x00000001");
    QTest::newRow("abort's 3") << 3u << false << QStringLiteral("0x00000003");
    QTest::newRow("exit -1") << 0xFFFFFFFFu << false << QStringLiteral("0xFFFFFFFF");
    // Error severity and facility 0, just like the access violation below, so only its exact value
    // keeps it from being a crash.
    QTest::newRow("Ctrl+C") << 0xC000013Au << false << QStringLiteral("0xC000013A");
    // Customer codes (the bit 29): a C++ exception's, g++'s unwinder's.
    QTest::newRow("MSVC C++ exception") << 0xE06D7363u << false << QStringLiteral("0xE06D7363");
    QTest::newRow("informational") << 0x40010004u << false << QStringLiteral("0x40010004");
    QTest::newRow("__fastfail") << 0xC0000409u << true
                                << QStringLiteral("0xC0000409 (fail-fast: stack buffer overrun)");
    QTest::newRow("RaiseFailFastException") << 0xC0000602u << true
                                            << QStringLiteral("0xC0000602 (fail-fast exception)");
    QTest::newRow("heap corruption") << 0xC0000374u << true << QStringLiteral("0xC0000374 (heap corruption)");
    QTest::newRow("access violation") << 0xC0000005u << true << QStringLiteral("0xC0000005 (access violation)");
    // Severity is the top two bits: 0x8 is binary 1000, so 10, a warning. The four warnings from
    // here on count as crashes by value; 0x80000005 below, of the same severity and facility, does
    // not.
    QTest::newRow("breakpoint, a warning") << 0x80000003u << true << QStringLiteral("0x80000003 (breakpoint)");
    QTest::newRow("single step") << 0x80000004u << true << QStringLiteral("0x80000004 (single step)");
    QTest::newRow("guard page") << 0x80000001u << true << QStringLiteral("0x80000001 (guard page violation)");
    QTest::newRow("datatype misalignment") << 0x80000002u << true
                                           << QStringLiteral("0x80000002 (datatype misalignment)");
    // HRESULTs a program returns on purpose: warning severity, or another
    // facility than 0.
    QTest::newRow("E_FAIL") << 0x80004005u << false << QStringLiteral("0x80004005");
    // The facility is bits 16 to 27: 0x80070005 gives 7.
    QTest::newRow("E_ACCESSDENIED") << 0x80070005u << false << QStringLiteral("0x80070005");
    QTest::newRow("E_OUTOFMEMORY") << 0x8007000Eu << false << QStringLiteral("0x8007000E");
    QTest::newRow("another warning of facility 0") << 0x80000005u << false << QStringLiteral("0x80000005");
    QTest::newRow("an error of another facility") << 0xC0070005u << false << QStringLiteral("0xC0070005");
    // Error severity with facility 0 is enough for a crash; without a known name the description
    // is the bare hex code.
    QTest::newRow("an error without a name") << 0xC0000142u << true << QStringLiteral("0xC0000142");
}

void tst_Watch::exitStatus()
{
    QFETCH(quint32, code);
    QFETCH(bool, crash);
    QFETCH(QString, described);
    // A failed QCOMPARE leaves the function, so a wrong verdict hides the row's description check.
    QCOMPARE(ExitStatus::isCrash(code), crash);
    QCOMPARE(ExitStatus::describe(code), described);
}

void tst_Watch::watchRequest_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<qint64>("pid");
    QTest::addColumn<int>("hangMs");
    QTest::addColumn<QString>("remarks");
    QTest::newRow("whole") << QStringLiteral(
        "{\"type\":\"watch\",\"pid\":\"42\",\"thread\":\"43\",\"hangMs\":\"5000\",\"remarks\":\"\\u0063rash \\u0071uit\"}")
                           << true << qint64(42) << 5000 << QStringLiteral("crash quit");
    QTest::newRow("no hang given: 10 s") << QStringLiteral("{\"type\":\"watch\",\"pid\":\"42\"}") << true << qint64(42)
                                         << 10000 << QString();
    QTest::newRow("a hang too short is taken as 1 s")
        << QStringLiteral("{\"type\":\"watch\",\"pid\":\"42\",\"hangMs\":\"10\"}") << true << qint64(42) << 1000
        << QString();
    // In refused rows the values after false are fillers that are never compared.
    QTest::newRow("no pid") << QStringLiteral("{\"type\":\"watch\"}") << false << qint64(-1) << 0 << QString();
    QTest::newRow("a pid that is no number") << QStringLiteral("{\"type\":\"watch\",\"pid\":\"x1\"}") << false
                                             << qint64(-1) << 0 << QString();
    // The pid is valid here, so the type alone causes the refusal.
    QTest::newRow("another type") << QStringLiteral("{\"type\":\"other\",\"pid\":\"42\"}") << false << qint64(-1) << 0
                                  << QString();
    QTest::newRow("no JSON") << QStringLiteral("watch 42") << false << qint64(-1) << 0 << QString();
}

void tst_Watch::watchRequest()
{
    QFETCH(QString, text);
    QFETCH(bool, parsed);
    QFETCH(qint64, pid);
    QFETCH(int, hangMs);
    QFETCH(QString, remarks);
    WatchRequest request;
    QCOMPARE(WatchRequest::parse(text, request), parsed);
    // What a refused parse leaves in the request is not checked.
    if (!parsed)
        return;
    QCOMPARE(request.processId, pid);
    QCOMPARE(request.hangMs, hangMs);
    QCOMPARE(request.fields.remarks, remarks);
}

QTEST_GUILESS_MAIN(tst_Watch)
#include "tst_watch.moc"
