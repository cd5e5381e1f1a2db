/*
 * Checks that fileMessageHandler appends one timestamped, CRLF-terminated line per message to
 * log.log in the folder chosen by setFileMessageHandlerDirectory. That folder is state shared by
 * the whole process, so init points it at a fresh test folder and cleanup resets it before the
 * next test. The tests call the handler directly, or install it as Qt's handler for the threaded
 * case, then read the file back and match it with timestampPattern or split it with crlfLines.
 */
#include "support/TestEnvironment.h"
#include "util/fileMessageHandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The pattern has one capture group, the stamp itself. A pattern built on it therefore finds its
// own groups from 2 upwards.
const QString timestampPattern = QStringLiteral(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}))");

// Splits the log into lines at "\r\n", which must end the text.
QStringList crlfLines(const QByteArray &log)
{
    // The marker comes back as a single entry, so a check for one line still passes on an
    // unterminated log. It is the check of the line's text that then fails.
    if (!log.endsWith("\r\n"))
        return {QStringLiteral("<log does not end in CRLF>")};
    QString text = QString::fromUtf8(log);
    // Without this, split would return an empty last entry: "a\r\nb\r\n" must give two lines, not
    // three.
    text.chop(2);
    return text.split(QStringLiteral("\r\n"));
}

} // namespace

class tst_FileMessageHandler : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void writesOneLine_data();
    void writesOneLine();
    void appendsAndReopensPerMessage();
    void unwritableFolderLosesTheLine();
    void writesBesideTheProgramByDefault();
    void threadsWriteWholeLines();

private:
    // Valid only between init and cleanup, while mEnv is set.
    QString logPath() const { return mEnv->path() + QStringLiteral("/log.log"); }

    std::unique_ptr<TestEnvironment> mEnv;
};

void tst_FileMessageHandler::init()
{
    // Qt Test calls init before each data row as well as each test, so every row starts in an
    // environment of its own.
    mEnv = std::make_unique<TestEnvironment>();
    QVERIFY(mEnv->isValid());
    setFileMessageHandlerDirectory(mEnv->path());
}

void tst_FileMessageHandler::cleanup()
{
    // The handler is moved off the test folder before the environment that owns it is destroyed.
    setFileMessageHandlerDirectory(QString());
    mEnv.reset();
}

void tst_FileMessageHandler::writesOneLine_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("expectedAfterTimestamp");

    const QByteArray file = QByteArrayLiteral("src/app/worker.cpp");
    QTest::newRow("debug") << int(QtDebugMsg) << file << 42 << QStringLiteral("starting")
                           << QStringLiteral("Debug: File:(src/app/worker.cpp) Line:(42) starting");
    QTest::newRow("warning") << int(QtWarningMsg) << file << 7 << QStringLiteral("careful")
                             << QStringLiteral("Warning: File:(src/app/worker.cpp) Line:(7) careful");
    QTest::newRow("critical") << int(QtCriticalMsg) << file << 1234 << QStringLiteral("broken")
                              << QStringLiteral("Critical: File:(src/app/worker.cpp) Line:(1234) broken");
    QTest::newRow("fatal") << int(QtFatalMsg) << file << 9 << QStringLiteral("the end")
                           << QStringLiteral("Fatal: File:(src/app/worker.cpp) Line:(9) the end");
    // The expected text starts with a space of its own. With the one writesOneLine puts after the
    // stamp, an info line has two spaces where the level word would be.
    QTest::newRow("info has no level word") << int(QtInfoMsg) << file << 3 << QStringLiteral("fyi")
                                            << QStringLiteral(" File:(src/app/worker.cpp) Line:(3) fyi");
    QTest::newRow("no file, no line") << int(QtWarningMsg) << QByteArray() << 0 << QStringLiteral("bare")
                                      << QStringLiteral("Warning: File:() Line:(0) bare");
    // Inserting the message before other arguments with chained arg() calls would replace these
    // markers, so they have to come out exactly as they went in.
    QTest::newRow("placeholders stay") << int(QtDebugMsg) << QByteArray() << 0 << QStringLiteral("%1 %2 %3 %4 100%")
                                       << QStringLiteral("Debug: File:() Line:(0) %1 %2 %3 %4 100%");
    // The message's own "\n" stays in front of the terminator, so the record ends in "\n\r\n".
    QTest::newRow("trailing newline kept") << int(QtDebugMsg) << QByteArray() << 0 << QStringLiteral("ends\n")
                                           << QStringLiteral("Debug: File:() Line:(0) ends\n");
}

void tst_FileMessageHandler::writesOneLine()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, message);
    QFETCH(QString, expectedAfterTimestamp);

    // The context stores the bare pointer, so the byte array has to live until the handler has
    // returned. A null array becomes a null file name.
    const QMessageLogContext context(file.isNull() ? nullptr : file.constData(), line, nullptr, "default");
    const QDateTime before = QDateTime::currentDateTime();
    // Qt aborts after a message sent through qFatal. Calling the handler directly avoids that,
    // which is what makes the fatal row possible.
    fileMessageHandler(QtMsgType(type), context, message);
    const QDateTime after = QDateTime::currentDateTime();

    const QString log = QString::fromUtf8(TestEnvironment::readFile(logPath()));
    // The match is anchored at both ends, so the file must hold this one record and nothing else.
    // The expected text is escaped because its parentheses and dots are regular expression syntax.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        timestampPattern + QLatin1Char(' ') + QRegularExpression::escape(expectedAfterTimestamp)
        + QStringLiteral("\r\n")));
    const QRegularExpressionMatch match = pattern.match(log);
    QVERIFY2(match.hasMatch(), qPrintable(log));

    // The stamp is the local time of the call, to the millisecond.
    const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QVERIFY(stamp.isValid());
    QVERIFY(stamp >= before.addMSecs(-1));
    QVERIFY(stamp <= after.addMSecs(1));
}

void tst_FileMessageHandler::appendsAndReopensPerMessage()
{
    const QMessageLogContext context;
    // With a line already in place, a handler that truncated the file would leave two lines at
    // most instead of three.
    QVERIFY(TestEnvironment::writeFile(logPath(), QByteArrayLiteral("earlier\r\n")));
    fileMessageHandler(QtDebugMsg, context, QStringLiteral("first"));
    fileMessageHandler(QtWarningMsg, context, QStringLiteral("second"));

    QStringList lines = crlfLines(TestEnvironment::readFile(logPath()));
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("earlier"));
    QVERIFY(lines.at(1).endsWith(QLatin1String(" Debug: File:() Line:(0) first")));
    QVERIFY(lines.at(2).endsWith(QLatin1String(" Warning: File:() Line:(0) second")));

    // Nothing stays open between messages: a removed file comes back with the next one.
    QVERIFY(QFile::remove(logPath()));
    fileMessageHandler(QtCriticalMsg, context, QStringLiteral("third"));
    lines = crlfLines(TestEnvironment::readFile(logPath()));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.at(0).endsWith(QLatin1String(" Critical: File:() Line:(0) third")));
}

void tst_FileMessageHandler::unwritableFolderLosesTheLine()
{
    const QString missing = mEnv->path() + QStringLiteral("/not/there");
    setFileMessageHandlerDirectory(missing);
    fileMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("lost"));
    // The handler may drop the line, but it must not create the folders to store it.
    QVERIFY(!QFileInfo::exists(missing));

    // The handler still works afterwards.
    setFileMessageHandlerDirectory(mEnv->path());
    fileMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("kept"));
    const QStringList lines = crlfLines(TestEnvironment::readFile(logPath()));
    QCOMPARE(lines.size(), 1);
    QVERIFY(lines.first().endsWith(QLatin1String(" kept")));
}

// The daemon's own setting: "log.log" in the program's folder. Whatever the
// file held before is put back afterwards.
void tst_FileMessageHandler::writesBesideTheProgramByDefault()
{
    setFileMessageHandlerDirectory(QString());
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/log.log");
    // Remembered separately from the content, because an empty file and an absent one need
    // different treatment when the state is restored.
    const bool existed = QFileInfo::exists(path);
    const QByteArray before = TestEnvironment::readFile(path);

    const QString marker = QStringLiteral("marker %1").arg(QCoreApplication::applicationPid());
    fileMessageHandler(QtDebugMsg, QMessageLogContext(), marker);
    const QByteArray after = TestEnvironment::readFile(path);

    // The old state is restored before any check on the new content, since a failing QVERIFY
    // returns at once and would leave the marker line behind.
    if (existed) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    } else {
        QVERIFY(QFile::remove(path));
    }

    QVERIFY(after.startsWith(before));
    const QStringList added = crlfLines(after.mid(before.size()));
    QCOMPARE(added.size(), 1);
    QVERIFY2(added.first().endsWith(QStringLiteral(" Debug: File:() Line:(0) ") + marker), qPrintable(added.first()));
    // The folder that init had set must no longer receive anything.
    QVERIFY(!QFileInfo::exists(logPath()));
}

// Installed as Qt's handler, with several threads logging at once: every
// line whole, every message once, each thread's lines in its own order. The
// lines are longer than a text stream's buffer, so each reaches the file in
// more than one write.
void tst_FileMessageHandler::threadsWriteWholeLines()
{
    constexpr int threadCount = 6;
    constexpr int perThread = 100;
    const QByteArray padding(40000, 'p');
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> waiting{0};
    std::vector<std::thread> threads;

    const QtMessageHandler previous = qInstallMessageHandler(fileMessageHandler);
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value because the loop changes it. The other locals are
        // captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            ++waiting;
            start.wait();
            for (int i = 0; i < perThread; ++i)
                qDebug("thread %d message %d %s", t, i, padding.constData());
        });
    }
    // Holding the start until all six threads have reported in makes them log at the same time
    // rather than one after another.
    while (waiting.load() < threadCount)
        std::this_thread::yield();
    go.set_value();
    // All threads must be done before the handler is swapped back, or their late messages would
    // miss the file.
    for (std::thread &thread : threads)
        thread.join();
    qInstallMessageHandler(previous);

    const QStringList lines = crlfLines(TestEnvironment::readFile(logPath()));
    QCOMPARE(lines.size(), threadCount * perThread);
    // Group 2 is the thread number and group 3 the message number. The file name may be empty, as
    // Qt leaves it out of the context in some build types.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        timestampPattern + QStringLiteral(R"( Debug: File:\([^()]*\) Line:\(\d+\) )"
                                          R"(thread (\d+) message (\d+) p{40000})")));
    // Holds the message number expected next from each thread. If thread 2 has written messages 0
    // and 1, next[2] is 2; a lost message 2 would show up as a 3 here and fail the comparison.
    std::vector<int> next(threadCount, 0);
    for (const QString &line : lines) {
        const QRegularExpressionMatch match = pattern.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line.left(120)));
        const int t = match.captured(2).toInt();
        QVERIFY(t >= 0 && t < threadCount);
        QCOMPARE(match.captured(3).toInt(), next[t]);
        ++next[t];
    }
    for (int count : next)
        QCOMPARE(count, perThread);
}

// This main creates a QCoreApplication, which applicationDirPath() needs.
QTEST_GUILESS_MAIN(tst_FileMessageHandler)
#include "tst_filemessagehandler.moc"
