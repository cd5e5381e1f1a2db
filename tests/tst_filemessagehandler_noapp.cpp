#include "support/MessageCapture.h"
#include "support/TestEnvironment.h"
#include "util/fileMessageHandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

// Logs one message with the given folder as the working directory.
void logFrom(const QString &dir, QtMsgType type, const QString &message)
{
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir);
    fileMessageHandler(type, QMessageLogContext(), message);
    QDir::setCurrent(previous);
}

} // namespace

// The handler in a process without an application object, where the
// program's folder is not known: the file goes to the working directory.
class tst_FileMessageHandlerNoApp : public QObject
{
    Q_OBJECT

private slots:
    void writesIntoTheWorkingDirectory();
};

void tst_FileMessageHandlerNoApp::writesIntoTheWorkingDirectory()
{
    QVERIFY(!QCoreApplication::instance());

    // An empty folder name would put the file at the root of the file system.
    const QString rootLog = QStringLiteral("/log.log");
    const bool rootExisted = QFileInfo::exists(rootLog);
    const QByteArray rootBefore = TestEnvironment::readFile(rootLog);

    TestEnvironment env;
    QVERIFY(env.isValid());
    const QString first = env.path() + QStringLiteral("/first");
    const QString second = env.path() + QStringLiteral("/second");
    QVERIFY(QDir().mkpath(first));
    QVERIFY(QDir().mkpath(second));

    MessageCapture capture;
    // The folder is looked up for each message, not once.
    logFrom(first, QtDebugMsg, QStringLiteral("into first"));
    logFrom(second, QtWarningMsg, QStringLiteral("into second"));

    const bool rootExists = QFileInfo::exists(rootLog);
    const QByteArray rootAfter = TestEnvironment::readFile(rootLog);
    if (rootExists && !rootExisted)
        QFile::remove(rootLog);
    QVERIFY2(rootExists == rootExisted && rootAfter == rootBefore, "a line went to /log.log");

    const QByteArray firstLog = TestEnvironment::readFile(first + QStringLiteral("/log.log"));
    QCOMPARE(firstLog.count("\r\n"), 1);
    QVERIFY2(firstLog.endsWith(" Debug: File:() Line:(0) into first\r\n"), firstLog.constData());
    const QByteArray secondLog = TestEnvironment::readFile(second + QStringLiteral("/log.log"));
    QCOMPARE(secondLog.count("\r\n"), 1);
    QVERIFY2(secondLog.endsWith(" Warning: File:() Line:(0) into second\r\n"), secondLog.constData());
    QVERIFY(!QFileInfo::exists(env.path() + QStringLiteral("/log.log")));

    // Asking Qt for the program's folder without an application object
    // warns; the handler does not ask.
    QCOMPARE(capture.lines(QtWarningMsg), QStringList());
}

QTEST_APPLESS_MAIN(tst_FileMessageHandlerNoApp)
#include "tst_filemessagehandler_noapp.moc"
