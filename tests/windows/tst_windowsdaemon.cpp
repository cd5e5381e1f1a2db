// The Windows daemon, PelnoraDaemon.exe, as a Windows process under wine:
// its named pipe, its uploads to a collector and proxies on the Linux side,
// its ANSI code page, its notice window under the "windows" platform
// integration, relaunch and quit. servers.sh starts the Linux side and
// writes servers.ini, which these tests read.

#include "message/ClientMessage.h"
#include "outbox/KeptReport.h"
#include "outbox/Outbox.h"
#include "outbox/OutboxLocation.h"
#include "support/HttpCaptureServer.h"
#include "support/KeptFiles.h"
#include "support/ProcessWait.h"
#include "support/StoredReport.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"
#include "ui/NoticeWindow.h"
#include "ui/NoticeWindowFactory.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

const int waitMs = 20000;
const QString logPath = QStringLiteral("C:/Pelnora/Log/PelnoraLog.txt");
const QByteArray utf8Bom("\xEF\xBB\xBF");
// "崩溃报告" (crash report) in GBK, the ANSI code page 936.
const QByteArray gbkRemarks("\xB1\xC0\xC0\xA3\xB1\xA8\xB8\xE6");
const QString chineseRemarks = QStringLiteral("崩溃报告");

struct Servers
{
    int crashPort = 0;
    QString reports;
    int httpProxyPort = 0;
    QString httpProxyUser;
    QString httpProxyPassword;
    int socksProxyPort = 0;
    QString socksProxyUser;
    QString socksProxyPassword;
};

Servers readServers()
{
    QSettings ini(QStringLiteral(PELNORA_SERVERS_INI), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("servers"));
    Servers servers;
    servers.crashPort = ini.value(QStringLiteral("crashPort")).toInt();
    servers.reports = ini.value(QStringLiteral("reports")).toString();
    servers.httpProxyPort = ini.value(QStringLiteral("httpProxyPort")).toInt();
    servers.httpProxyUser = ini.value(QStringLiteral("httpProxyUser")).toString();
    servers.httpProxyPassword = ini.value(QStringLiteral("httpProxyPassword")).toString();
    servers.socksProxyPort = ini.value(QStringLiteral("socksProxyPort")).toInt();
    servers.socksProxyUser = ini.value(QStringLiteral("socksProxyUser")).toString();
    servers.socksProxyPassword = ini.value(QStringLiteral("socksProxyPassword")).toString();
    return servers;
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The one TEMP folder of this test run, as a user has one: the daemons'
// lock lives there.
QString userTemp()
{
    static QTemporaryDir dir;
    return dir.path();
}

// The daemon and a stand-in Pelnora.exe copied into a folder of their own,
// started with the run's TEMP, with the trace on standard error.
class WindowsDaemon
{
public:
    WindowsDaemon()
    {
        const QString exe = mDir.filePath(QStringLiteral("PelnoraDaemon.exe"));
        mValid = mDir.isValid() && QFile::copy(QStringLiteral(PELNORA_DAEMON_EXE), exe)
                 && QFile::copy(QStringLiteral(PELNORA_STUB_EXE),
                                mDir.filePath(QStringLiteral("Pelnora.exe")));
    }
    ~WindowsDaemon() { ProcessWait::stop(mProcess); }

    bool isValid() const { return mValid; }
    QString folder() const { return mDir.path(); }
    QProcess &process() { return mProcess; }

    // Before start(): one more variable in its environment.
    void setEnvironmentValue(const QString &name, const QString &value) { mExtra.insert(name, value); }

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(mExtra);
        // Under Windows Qt traces to the debugger output; this puts it on stderr.
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        const QString temp = QDir::toNativeSeparators(userTemp());
        env.insert(QStringLiteral("TEMP"), temp);
        env.insert(QStringLiteral("TMP"), temp);
        mProcess.setProcessEnvironment(env);
        mProcess.setProgram(mDir.filePath(QStringLiteral("PelnoraDaemon.exe")));
        mProcess.start();
        return mProcess.waitForStarted(waitMs);
    }

    QString trace()
    {
        mTrace += mProcess.readAllStandardError();
        return QString::fromLocal8Bit(mTrace);
    }

    bool waitForTrace(const QString &text)
    {
        return QTest::qWaitFor([&] { return trace().contains(text); }, waitMs);
    }

private:
    QTemporaryDir mDir;
    QProcess mProcess;
    QProcessEnvironment mExtra;
    QByteArray mTrace;
    bool mValid = false;
};

// Writes one message the way the main application does; true once the
// daemon has closed the connection.
bool send(const QByteArray &message)
{
    QLocalSocket socket;
    socket.connectToServer(QStringLiteral("PelnoraDaemon"));
    if (!socket.waitForConnected(waitMs))
        return false;
    socket.write(message);
    if (!socket.waitForBytesWritten(waitMs))
        return false;
    return socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(waitMs);
}

bool pipeExists()
{
    return WaitNamedPipeW(L"\\\\.\\pipe\\PelnoraDaemon", 0) || GetLastError() == ERROR_SEM_TIMEOUT;
}

// The pipe is there once the daemon listens; a probe connection would be
// traced as an empty message, so only the pipe's existence is checked.
bool waitForPipe(QProcess &daemon)
{
    return QTest::qWaitFor([&] {
        return pipeExists() || daemon.state() == QProcess::NotRunning;
    }, waitMs) && daemon.state() == QProcess::Running;
}

bool quit(QProcess &daemon)
{
    return send(QByteArrayLiteral("{\"type\":\"quit\"}")) && daemon.waitForFinished(waitMs)
           && daemon.exitStatus() == QProcess::NormalExit && daemon.exitCode() == 0;
}

QStringList reportFolders(const QString &root)
{
    QStringList folders;
    const QDir dir(root);
    for (const QString &name : dir.entryList({QStringLiteral("report-*")}, QDir::Dirs, QDir::Name))
        folders << dir.filePath(name);
    return folders;
}

// The collector serves every test; a report is told apart by its remarks.
StoredReport waitForReport(const QString &root, const QString &remarks)
{
    StoredReport found{QString()};
    QTest::qWaitFor([&] {
        for (const QString &folder : reportFolders(root)) {
            StoredReport report(folder);
            if (report.isValid() && report.field(QStringLiteral("remarks")) == remarks) {
                found = report;
                return true;
            }
        }
        return false;
    }, waitMs);
    return found;
}

// Every report at the collector with those remarks.
QList<StoredReport> reportsWithRemarks(const QString &root, const QString &remarks)
{
    QList<StoredReport> found;
    for (const QString &folder : reportFolders(root)) {
        StoredReport report(folder);
        if (report.isValid() && report.field(QStringLiteral("remarks")) == remarks)
            found << report;
    }
    return found;
}

// The user's own outbox, and the one beside the log that all users shared
// before.
const QString outboxFolder = OutboxLocation::folderFor(logPath);
const QString sharedFolder = Outbox::folderFor(logPath);

QStringList keptFiles(const QString &folder = outboxFolder)
{
    return KeptFiles::list(folder);
}


// A Windows process made suspended, so that its PID is known before it
// runs; the environment is the test's with the run's TEMP.
class SuspendedProcess
{
public:
    explicit SuspendedProcess(const QString &program)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        env.insert(QStringLiteral("TEMP"), QDir::toNativeSeparators(userTemp()));
        env.insert(QStringLiteral("TMP"), QDir::toNativeSeparators(userTemp()));
        std::wstring block;
        for (const QString &entry : env.toStringList())
            block += entry.toStdWString() + L'\0';
        block += L'\0';
        std::wstring commandLine = L"\"" + QDir::toNativeSeparators(program).toStdWString() + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        mMade = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr,
                               &startup, &mInfo);
    }
    ~SuspendedProcess()
    {
        if (!mMade)
            return;
        if (WaitForSingleObject(mInfo.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(mInfo.hProcess, 1);
        CloseHandle(mInfo.hThread);
        CloseHandle(mInfo.hProcess);
    }

    bool isMade() const { return mMade; }
    qint64 processId() const { return mInfo.dwProcessId; }
    bool resume() { return ResumeThread(mInfo.hThread) != DWORD(-1); }
    bool isRunning() const { return WaitForSingleObject(mInfo.hProcess, 0) == WAIT_TIMEOUT; }
    // The exit code once it has ended within the time; -1 otherwise.
    qint64 waitForExitCode(int timeoutMs) const
    {
        DWORD code = 0;
        if (WaitForSingleObject(mInfo.hProcess, DWORD(timeoutMs)) != WAIT_OBJECT_0
            || !GetExitCodeProcess(mInfo.hProcess, &code))
            return -1;
        return code;
    }

private:
    PROCESS_INFORMATION mInfo = {};
    bool mMade = false;
};

// The one visible top-level window of a process, or null.
HWND visibleWindowOf(qint64 pid)
{
    struct Search
    {
        DWORD pid;
        HWND found;
    } search{DWORD(pid), nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto *s = reinterpret_cast<Search *>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner == s->pid && IsWindowVisible(hwnd)) {
                s->found = hwnd;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

QRect windowRect(HWND hwnd)
{
    RECT r;
    GetWindowRect(hwnd, &r);
    return QRect(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
}

int workAreaWidth()
{
    RECT area;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    return area.right - area.left;
}

// A left click at a point in the window's client area, as the window
// procedure receives it from the mouse.
void click(HWND hwnd, const QPoint &at)
{
    const LPARAM position = MAKELPARAM(at.x(), at.y());
    PostMessageW(hwnd, WM_MOUSEMOVE, 0, position);
    PostMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, position);
    PostMessageW(hwnd, WM_LBUTTONUP, 0, position);
}

bool closeTo(QRgb pixel, QRgb colour, int tolerance = 24)
{
    return qAbs(qRed(pixel) - qRed(colour)) <= tolerance
           && qAbs(qGreen(pixel) - qGreen(colour)) <= tolerance
           && qAbs(qBlue(pixel) - qBlue(colour)) <= tolerance;
}

// Share of the pixels in the rectangle that are near the colour.
double share(const QImage &image, const QRect &rect, QRgb colour)
{
    int hits = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x)
            hits += closeTo(image.pixel(x, y), colour) ? 1 : 0;
    }
    return double(hits) / (rect.width() * rect.height());
}

} // namespace

class tst_WindowsDaemon : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void secondStartExitsOverNamedPipe();
    void simultaneousStartsLeaveOne();
    void uploads_data();
    void uploads();
    void ansiCodePage_data();
    void ansiCodePage();
    void noticeWindowRelaunchAndQuit();
    void reportAsSoonAsPipeAccepts();
    void connectionDuringListenLeavesTheServer();
    void lockNamingOwnPidIsTakenOver();
    void killedDaemonIsReplaced();
    void unansweredReportIsKeptAndSentAgain();
    void answerEndsOrKeepsTheReport_data();
    void answerEndsOrKeepsTheReport();
    void keptReportGoesWithoutWindow();
    void killedWhileKeepingLeavesNoHalfReport();
    void sharedOutboxIsTakenOver();

private:
    QJsonObject crash(const QString &remarks) const;
    // The crash message through the Linux side's tinyproxy, or through an
    // HTTP proxy at that port with the same credentials.
    QJsonObject throughHttpProxy(QJsonObject message, int port = 0) const;
    Servers mServers;
};

void tst_WindowsDaemon::initTestCase()
{
    // Wine derives the ANSI code page from the Linux locale it was started in.
    const QString expectedCodePage = qEnvironmentVariable("PELNORA_EXPECTED_ACP");
    if (!expectedCodePage.isEmpty())
        QCOMPARE(QString::number(GetACP()), expectedCodePage);
    mServers = readServers();
    QVERIFY2(mServers.crashPort > 0, "servers.ini is missing: servers.sh sets up the Linux side");
    QVERIFY(QDir(mServers.reports).exists());
    QVERIFY(QDir().mkpath(QFileInfo(logPath).path()));
}

// Each test starts with the pipe free: no daemon left from an earlier one.
void tst_WindowsDaemon::init()
{
    QVERIFY(!pipeExists());
}

QJsonObject tst_WindowsDaemon::crash(const QString &remarks) const
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("crash")},
                       {QStringLiteral("clientVersion"), QStringLiteral("3.2.1")},
                       {QStringLiteral("osVersion"), QStringLiteral("Windows 10 专业版")},
                       {QStringLiteral("dongleID"), QStringLiteral("加密狗-7")},
                       {QStringLiteral("remoteID"), QStringLiteral("RM-8")},
                       {QStringLiteral("customerCode"), QStringLiteral("客户-9")},
                       {QStringLiteral("remarks"), remarks}};
}

QJsonObject tst_WindowsDaemon::throughHttpProxy(QJsonObject message, int port) const
{
    message.insert(QStringLiteral("proxyType"), QStringLiteral("1"));
    message.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    message.insert(QStringLiteral("port"), QString::number(port ? port : mServers.httpProxyPort));
    message.insert(QStringLiteral("userName"), mServers.httpProxyUser);
    message.insert(QStringLiteral("passWord"), mServers.httpProxyPassword);
    return message;
}

void tst_WindowsDaemon::secondStartExitsOverNamedPipe()
{
    WindowsDaemon first;
    QVERIFY(first.isValid());
    QVERIFY(first.start());
    QVERIFY2(waitForPipe(first.process()), qPrintable(first.trace()));

    WindowsDaemon second;
    QVERIFY(second.isValid());
    QVERIFY(second.start());
    QVERIFY(second.process().waitForFinished(waitMs));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 0);
    // It found the first one over the pipe and never listened itself.
    QVERIFY2(second.trace().contains(QStringLiteral("SingleApplication::initLocalConnection()")),
             qPrintable(second.trace()));
    QVERIFY2(!second.trace().contains(QStringLiteral("SingleApplication::newLocalServer()")),
             qPrintable(second.trace()));
    QCOMPARE(first.process().state(), QProcess::Running);

    // pelnora-send.exe, shipped beside the daemon, ends it.
    QProcess sendTool;
    sendTool.start(QStringLiteral(PELNORA_SEND_EXE), {QStringLiteral("quit")});
    QVERIFY(sendTool.waitForFinished(waitMs));
    QCOMPARE(sendTool.exitCode(), 0);
    QVERIFY(first.process().waitForFinished(waitMs));
    QCOMPARE(first.process().exitCode(), 0);
    QVERIFY(!pipeExists());
}

// Several launches at the same moment: one daemon owns the pipe, the others
// end with 0, and a quit leaves none.
void tst_WindowsDaemon::simultaneousStartsLeaveOne()
{
    std::vector<std::unique_ptr<WindowsDaemon>> daemons;
    for (int i = 0; i < 6; ++i) {
        daemons.push_back(std::make_unique<WindowsDaemon>());
        QVERIFY(daemons.back()->isValid());
    }
    for (const auto &daemon : daemons)
        QVERIFY(daemon->start());

    auto running = [&] {
        return std::count_if(daemons.begin(), daemons.end(), [](const auto &daemon) {
            return daemon->process().state() != QProcess::NotRunning;
        });
    };
    QTRY_COMPARE_WITH_TIMEOUT(running(), 1, waitMs);
    for (const auto &daemon : daemons) {
        if (daemon->process().state() == QProcess::NotRunning)
            QCOMPARE(daemon->process().exitCode(), 0);
    }
    QVERIFY(pipeExists());
    QVERIFY(send(QByteArrayLiteral("{\"type\":\"quit\"}")));
    QTRY_COMPARE_WITH_TIMEOUT(running(), 0, waitMs);
    for (const auto &daemon : daemons)
        QCOMPARE(daemon->process().exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!pipeExists(), waitMs);
}

void tst_WindowsDaemon::uploads_data()
{
    QTest::addColumn<QString>("proxyType");
    QTest::addColumn<bool>("viaHttpProxy");
    QTest::newRow("direct") << QString() << false;
    QTest::newRow("http proxy, Basic auth") << QStringLiteral("1") << true;
    QTest::newRow("socks5 proxy, password") << QStringLiteral("2") << false;
}

// A report with Chinese fields, sent as UTF-8 with a byte-order mark, reaches
// the collector byte for byte; the proxy password never reaches the trace.
void tst_WindowsDaemon::uploads()
{
    QFETCH(QString, proxyType);
    QFETCH(bool, viaHttpProxy);
    const QString remarks = QStringLiteral("上传 ") + QLatin1String(QTest::currentDataTag());
    QJsonObject message = crash(remarks);
    QString password;
    if (!proxyType.isEmpty()) {
        const bool http = proxyType == QLatin1String("1");
        password = http ? mServers.httpProxyPassword : mServers.socksProxyPassword;
        message.insert(QStringLiteral("proxyType"), proxyType);
        message.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        message.insert(QStringLiteral("port"),
                       QString::number(http ? mServers.httpProxyPort : mServers.socksProxyPort));
        message.insert(QStringLiteral("userName"),
                       http ? mServers.httpProxyUser : mServers.socksProxyUser);
        message.insert(QStringLiteral("passWord"), password);
    }
    const QByteArray log = TestData::logWithEveryByte();
    QVERIFY(TestEnvironment::writeFile(logPath, log));

    WindowsDaemon daemon;
    QVERIFY(daemon.isValid());
    QVERIFY(daemon.start());
    QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
    QVERIFY(send(utf8Bom + compact(message)));

    const StoredReport report = waitForReport(mServers.reports, remarks);
    QVERIFY2(report.isValid(), qPrintable(daemon.trace()));
    QVERIFY(report.log() == log);
    QCOMPARE(report.logFileName(), logPath);
    QCOMPARE(report.field(QStringLiteral("osVersion")), QStringLiteral("Windows 10 专业版"));
    QCOMPARE(report.field(QStringLiteral("dongleID")), QStringLiteral("加密狗-7"));
    QCOMPARE(report.field(QStringLiteral("customerCode")), QStringLiteral("客户-9"));
    QCOMPARE(report.parts(),
             (QStringList{QStringLiteral("log"), QStringLiteral("clientVersion"),
                          QStringLiteral("customerCode"), QStringLiteral("dongleID"),
                          QStringLiteral("osVersion"), QStringLiteral("remarks"),
                          QStringLiteral("remoteID")}));
    QCOMPARE(report.headers().contains("tinyproxy"), viaHttpProxy);

    QVERIFY(daemon.waitForTrace(QStringLiteral("data:")));
    if (!password.isEmpty())
        QVERIFY2(!daemon.trace().contains(password), qPrintable(daemon.trace()));
    QVERIFY(quit(daemon.process()));
}

void tst_WindowsDaemon::ansiCodePage_data()
{
    QTest::addColumn<QByteArray>("remarksBytes");
    QTest::addColumn<bool>("intact");
    // GBK is the ANSI code page 936; under any other the same bytes garble.
    QTest::newRow("GBK without BOM") << gbkRemarks << (GetACP() == 936);
    QTest::newRow("UTF-8 with BOM") << chineseRemarks.toUtf8() << true;
}

// Without a byte-order mark the daemon reads the message in the system's
// ANSI code page, which wine takes from the locale: ctest runs this under
// a Chinese locale (code page 936) and once more under C.UTF-8 (1252).
void tst_WindowsDaemon::ansiCodePage()
{
    QFETCH(QByteArray, remarksBytes);
    QFETCH(bool, intact);
    const bool utf8 = remarksBytes == chineseRemarks.toUtf8();
    // The row's ASCII name finds the report, whatever became of the Chinese.
    const QByteArray tag = QByteArray(QTest::currentDataTag()) + " cp" + QByteArray::number(GetACP());
    const QByteArray message = (utf8 ? utf8Bom : QByteArray())
                               + "{\"type\":\"crash\",\"clientVersion\":\"" + tag
                               + "\",\"remarks\":\"" + remarksBytes + "\"}";
    QVERIFY(TestEnvironment::writeFile(logPath, "code page log\r\n"));

    WindowsDaemon daemon;
    QVERIFY(daemon.isValid());
    QVERIFY(daemon.start());
    QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
    const int before = reportFolders(mServers.reports).size();
    QVERIFY(send(message));
    QVERIFY(QTest::qWaitFor([&] {
        return reportFolders(mServers.reports).size() > before;
    }, waitMs));
    const StoredReport report(reportFolders(mServers.reports).constLast());
    QVERIFY(report.isValid());
    QCOMPARE(report.field(QStringLiteral("clientVersion")), QString::fromLatin1(tag));
    QCOMPARE(report.field(QStringLiteral("remarks")) == chineseRemarks, intact);
    QVERIFY(quit(daemon.process()));
}

// After a report the daemon's window is frameless, on top, of the size class
// for the work area, and drawn with its button images; Relaunch starts
// Pelnora.exe beside the daemon and hides it, Quit ends the daemon.
void tst_WindowsDaemon::noticeWindowRelaunchAndQuit()
{
    // The same size class built here gives the geometry to expect.
    const int width = workAreaWidth();
    const std::unique_ptr<NoticeWindow> expected = NoticeWindowFactory::create(width);
    QCOMPARE(expected->metaObject()->className(), NoticeWindowFactory::classNameForWidth(width));
    auto centreOf = [&](const char *name) {
        const QWidget *button = expected->findChild<QPushButton *>(QLatin1String(name));
        return button->mapTo(expected.get(), button->rect().center());
    };
    auto rectOf = [&](const char *name) {
        const QWidget *button = expected->findChild<QPushButton *>(QLatin1String(name));
        return QRect(button->mapTo(expected.get(), QPoint(0, 0)), button->size());
    };

    QVERIFY(TestEnvironment::writeFile(logPath, "window log\r\n"));
    WindowsDaemon daemon;
    QVERIFY(daemon.isValid());
    QVERIFY(daemon.start());
    QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
    const qint64 pid = daemon.process().processId();
    QVERIFY(!visibleWindowOf(pid));

    QVERIFY(send(utf8Bom + compact(crash(QStringLiteral("window")))));
    QVERIFY(waitForReport(mServers.reports, QStringLiteral("window")).isValid());
    HWND hwnd = nullptr;
    QVERIFY2(QTest::qWaitFor([&] { return (hwnd = visibleWindowOf(pid)); }, waitMs),
             qPrintable(daemon.trace()));

    const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
    const LONG exStyle = GetWindowLongW(hwnd, GWL_EXSTYLE);
    QVERIFY(!(style & WS_CAPTION));
    QVERIFY(!(style & WS_THICKFRAME));
    QVERIFY(exStyle & WS_EX_TOPMOST);
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    QCOMPARE(QString::fromWCharArray(title), QStringLiteral("PelnoraDaemon"));
    const QRect frame = windowRect(hwnd);
    QCOMPARE(frame.size(), expected->size());

    // What the screen shows: the pale panel and both buttons in their colour.
    QImage shot;
    QVERIFY(QTest::qWaitFor([&] {
        shot = QGuiApplication::primaryScreen()
                   ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                   .toImage();
        return share(shot, rectOf("mButtonReLuanch"), qRgb(0x00, 0xAD, 0xCC)) > 0.5;
    }, waitMs));
    const QString picture = qEnvironmentVariable("PELNORA_WINDOW_SHOT");
    if (!picture.isEmpty())
        shot.save(picture);
    for (const char *button : {"mButtonReLuanch", "mButtonQuit"}) {
        const QRect area = rectOf(button);
        QVERIFY2(share(shot, area, qRgb(0x00, 0xAD, 0xCC)) > 0.5, button);
        QVERIFY2(share(shot, area, qRgb(0xFF, 0xFF, 0xFF)) > 0.03, button); // the caption
    }
    QVERIFY(share(shot, QRect(2, 2, 20, 20), qRgb(0xE7, 0xF0, 0xEA)) > 0.9);

    const QString marker = QDir(daemon.folder()).filePath(QStringLiteral("relaunched.txt"));
    click(hwnd, centreOf("mButtonReLuanch"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), waitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!IsWindowVisible(hwnd), waitMs);
    QCOMPARE(daemon.process().state(), QProcess::Running);

    // A second report brings the window back; Quit ends the daemon.
    QVERIFY(send(utf8Bom + compact(crash(QStringLiteral("window again")))));
    QTRY_VERIFY_WITH_TIMEOUT(IsWindowVisible(hwnd), waitMs);
    click(hwnd, centreOf("mButtonQuit"));
    QVERIFY(daemon.process().waitForFinished(waitMs));
    QCOMPARE(daemon.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(daemon.process().exitCode(), 0);
}

// The main application crashes right after it starts the daemon, and its
// report comes the moment the pipe accepts, while start-up is still making
// the window (which handles events on Windows): the window must still show.
void tst_WindowsDaemon::reportAsSoonAsPipeAccepts()
{
    QVERIFY(TestEnvironment::writeFile(logPath, "early crash log\r\n"));
    for (int round = 0; round < 4; ++round) {
        const QString remarks = QStringLiteral("as soon as the pipe accepts %1").arg(round);
        WindowsDaemon daemon;
        QVERIFY(daemon.isValid());
        QVERIFY(daemon.start());
        QLocalSocket socket;
        QVERIFY(QTest::qWaitFor([&] {
            socket.connectToServer(QStringLiteral("PelnoraDaemon"));
            return socket.waitForConnected(0) || daemon.process().state() == QProcess::NotRunning;
        }, waitMs));
        socket.write(utf8Bom + compact(crash(remarks)));
        QVERIFY(socket.waitForBytesWritten(waitMs));
        QVERIFY(socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(waitMs));

        QVERIFY2(waitForReport(mServers.reports, remarks).isValid(), qPrintable(daemon.trace()));
        const qint64 pid = daemon.process().processId();
        QVERIFY2(QTest::qWaitFor([&] { return visibleWindowOf(pid) != nullptr; }, waitMs),
                 qPrintable(QStringLiteral("round %1: no window\n").arg(round) + daemon.trace()));
        QVERIFY(quit(daemon.process()));
    }
}

// A client that waits for the pipe (as the tests' probes and an
// application starting the daemon do) connects while the daemon is still
// making its pipe instances, and Qt hands that connection out before its
// listen() has returned. The server must come out of it whole: no second
// listen from within the first, every later client taken, the crash report
// uploaded.
void tst_WindowsDaemon::connectionDuringListenLeavesTheServer()
{
    QVERIFY(TestEnvironment::writeFile(logPath, "crash log\r\n"));
    for (int round = 0; round < 3; ++round) {
        WindowsDaemon daemon;
        QVERIFY(daemon.isValid());
        // Asked for without a pause from the start on: the first instance
        // is taken the moment it is made.
        QVERIFY(daemon.start());
        HANDLE early = INVALID_HANDLE_VALUE;
        const QDeadlineTimer deadline(waitMs);
        while (early == INVALID_HANDLE_VALUE && !deadline.hasExpired())
            early = CreateFileW(L"\\\\.\\pipe\\PelnoraDaemon", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        QVERIFY2(early != INVALID_HANDLE_VALUE, qPrintable(daemon.trace()));
        // Nothing written: the daemon reads an empty message and closes.
        char byte = 0;
        DWORD read = 0;
        ReadFile(early, &byte, 1, &read, nullptr);
        CloseHandle(early);

        for (int message = 0; message < 10; ++message)
            QVERIFY2(send(QByteArrayLiteral("{\"type\":\"nothing\"}")),
                     qPrintable(QStringLiteral("round %1, message %2\n").arg(round).arg(message) + daemon.trace()));
        const QString remarks = QStringLiteral("after a connection during listen %1").arg(round);
        QVERIFY(send(utf8Bom + compact(crash(remarks))));
        QVERIFY2(waitForReport(mServers.reports, remarks).isValid(), qPrintable(daemon.trace()));
        QVERIFY2(!daemon.trace().contains(QLatin1String("stopped listening")), qPrintable(daemon.trace()));
        QVERIFY(quit(daemon.process()));
    }
}

// A killed daemon leaves its lock behind; PIDs start afresh in a new wine
// session and repeat on Windows after a reboot, so the new daemon may get
// the very PID that the lock names. It must take the lock over.
void tst_WindowsDaemon::lockNamingOwnPidIsTakenOver()
{
    WindowsDaemon copy; // the daemon and Pelnora.exe in a folder of their own
    QVERIFY(copy.isValid());
    SuspendedProcess daemon(QDir(copy.folder()).filePath(QStringLiteral("PelnoraDaemon.exe")));
    QVERIFY(daemon.isMade());
    const QByteArray lock = TestData::lockFileNaming(
        QDir(userTemp()).filePath(QStringLiteral("scratch.lock")), daemon.processId(), "PelnoraDaemon");
    QVERIFY(!lock.isEmpty());
    QVERIFY(TestEnvironment::writeFile(QDir(userTemp()).filePath(QStringLiteral("PelnoraDaemon.lock")), lock));
    QVERIFY(daemon.resume());

    QVERIFY(QTest::qWaitFor([&] { return pipeExists() || !daemon.isRunning(); }, waitMs));
    QVERIFY(daemon.isRunning());
    QVERIFY(send(QByteArrayLiteral("{\"type\":\"quit\"}")));
    QCOMPARE(daemon.waitForExitCode(waitMs), 0);
}

void tst_WindowsDaemon::killedDaemonIsReplaced()
{
    WindowsDaemon killed;
    QVERIFY(killed.isValid());
    QVERIFY(killed.start());
    QVERIFY2(waitForPipe(killed.process()), qPrintable(killed.trace()));
    killed.process().kill();
    QVERIFY(killed.process().waitForFinished(waitMs));
    QVERIFY(QFile::exists(QDir(userTemp()).filePath(QStringLiteral("PelnoraDaemon.lock"))));

    WindowsDaemon next;
    QVERIFY(next.isValid());
    QVERIFY(next.start());
    QVERIFY2(waitForPipe(next.process()), qPrintable(next.trace()));
    QVERIFY(quit(next.process()));
}

// The proxy is down: the window shows as ever and the report is kept, in
// the user's own outbox, its password nowhere in the file. The next daemon
// finds it, waits for proxy settings, and sends it through tinyproxy with
// the next crash's: byte for byte what the first attempt sent, and then the
// outbox is empty.
void tst_WindowsDaemon::unansweredReportIsKeptAndSentAgain()
{
    QVERIFY(QDir(outboxFolder).removeRecursively());
    const QByteArray log = TestData::logWithEveryByte();
    QVERIFY(TestEnvironment::writeFile(logPath, log));
    const QJsonObject first = throughHttpProxy(crash(QStringLiteral("kept under wine")),
                                               TestEnvironment::freeLoopbackPort());
    {
        WindowsDaemon daemon;
        QVERIFY(daemon.isValid());
        QVERIFY(daemon.start());
        QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
        QVERIFY(send(utf8Bom + compact(first)));
        QVERIFY2(daemon.waitForTrace(QStringLiteral("it stays in the outbox")), qPrintable(daemon.trace()));
        const qint64 pid = daemon.process().processId();
        QVERIFY(QTest::qWaitFor([&] { return visibleWindowOf(pid) != nullptr; }, waitMs));
        QCOMPARE(keptFiles().size(), 1);
        QVERIFY(keptFiles(sharedFolder).isEmpty());
        const QByteArray kept = TestEnvironment::readFile(QDir(outboxFolder).filePath(keptFiles().first()));
        QVERIFY(kept.endsWith(log));
        QVERIFY(!kept.contains(mServers.httpProxyPassword.toUtf8()));
        QVERIFY(!kept.contains(mServers.httpProxyUser.toUtf8()));
        QVERIFY(quit(daemon.process()));
    }
    QVERIFY(reportsWithRemarks(mServers.reports, QStringLiteral("kept under wine")).isEmpty());

    QVERIFY(TestEnvironment::writeFile(logPath, "the relaunched application's log\r\n"));
    WindowsDaemon next;
    QVERIFY(next.isValid());
    QVERIFY(next.start());
    QVERIFY2(next.waitForTrace(QStringLiteral("waits for the proxy settings")), qPrintable(next.trace()));
    QVERIFY(send(utf8Bom + compact(throughHttpProxy(crash(QStringLiteral("after the kept one"))))));
    QVERIFY2(waitForReport(mServers.reports, QStringLiteral("after the kept one")).isValid(), qPrintable(next.trace()));
    const StoredReport report = waitForReport(mServers.reports, QStringLiteral("kept under wine"));
    QVERIFY2(report.isValid(), qPrintable(next.trace()));
    QVERIFY(report.log() == log);
    QCOMPARE(report.logFileName(), logPath);
    for (const QString &key : {QStringLiteral("clientVersion"), QStringLiteral("osVersion"), QStringLiteral("dongleID"),
                               QStringLiteral("remoteID"), QStringLiteral("customerCode")})
        QCOMPARE(report.field(key), first.value(key).toString());
    QVERIFY(report.headers().contains("tinyproxy"));
    QTRY_VERIFY_WITH_TIMEOUT(keptFiles().isEmpty(), waitMs);
    QVERIFY(quit(next.process()));
    QCOMPARE(reportsWithRemarks(mServers.reports, QStringLiteral("kept under wine")).size(), 1);
}

void tst_WindowsDaemon::answerEndsOrKeepsTheReport_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("requests");
    QTest::newRow("404: refused for good") << 404 << 1;
    QTest::newRow("503, then taken") << 503 << 2;
}

// A final answer ends the report at once. "Come back later" keeps it, and it
// goes again when the Retry-After says, without a window; then it is gone.
void tst_WindowsDaemon::answerEndsOrKeepsTheReport()
{
    QFETCH(int, status);
    QFETCH(int, requests);
    QVERIFY(QDir(outboxFolder).removeRecursively());
    QVERIFY(TestEnvironment::writeFile(logPath, "answered log\r\n"));
    HttpCaptureServer server;
    server.setResponse(status == 404 ? 404 : 200, "answer");
    server.queueResponse(status, "Retry-After: 1\r\n");
    QVERIFY(server.listen());
    WindowsDaemon daemon;
    QVERIFY(daemon.isValid());
    QVERIFY(daemon.start());
    QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
    QVERIFY(send(utf8Bom + compact(throughHttpProxy(crash(QStringLiteral("answered")), server.port()))));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), requests, waitMs);
    const qint64 pid = daemon.process().processId();
    QVERIFY(QTest::qWaitFor([&] { return visibleWindowOf(pid) != nullptr; }, waitMs));
    QTRY_VERIFY_WITH_TIMEOUT(keptFiles().isEmpty(), waitMs);
    if (requests > 1) {
        QVERIFY2(daemon.waitForTrace(QStringLiteral("sent again: the crash server answered 200")),
                 qPrintable(daemon.trace()));
        QVERIFY(server.requests().at(1).body.contains("answered log\r\n"));
    }
    QTest::qWait(1500);
    QCOMPARE(server.requests().size(), requests);
    QVERIFY(quit(daemon.process()));
}

// A kept report goes again when the application asks to be watched, through
// the proxy it names, and shows no window: the user saw one for it.
// Whatever else lies in the outbox is skipped and stays.
void tst_WindowsDaemon::keptReportGoesWithoutWindow()
{
    QVERIFY(QDir(outboxFolder).removeRecursively());
    ClientMessage message;
    message.remarks = QStringLiteral("kept, no window");
    message.proxyType = QStringLiteral("1");
    message.userName = QStringLiteral("someone");
    QVERIFY(!KeptFiles::write(outboxFolder, message, "kept log\r\n").isEmpty());
    QVERIFY(TestEnvironment::writeFile(outboxFolder + QStringLiteral("/garbage.report"), "\x01\x02garbage"));
    QVERIFY(TestEnvironment::writeFile(logPath, "log\r\n"));

    WindowsDaemon daemon;
    QVERIFY(daemon.isValid());
    QVERIFY(daemon.start());
    QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
    QVERIFY2(daemon.waitForTrace(QStringLiteral("outbox: skipped ") + outboxFolder + QStringLiteral("/garbage.report")),
             qPrintable(daemon.trace()));
    QJsonObject watch = throughHttpProxy(QJsonObject{{QStringLiteral("type"), QStringLiteral("watch")}});
    watch.insert(QStringLiteral("pid"), QString::number(GetCurrentProcessId()));
    QVERIFY(send(compact(watch)));
    const StoredReport report = waitForReport(mServers.reports, QStringLiteral("kept, no window"));
    QVERIFY2(report.isValid(), qPrintable(daemon.trace()));
    QVERIFY(report.log() == "kept log\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(keptFiles(), QStringList{QStringLiteral("garbage.report")}, waitMs);
    QVERIFY(daemon.waitForTrace(QStringLiteral("sent again: the crash server answered 200")));
    QVERIFY(!visibleWindowOf(daemon.process().processId()));
    QVERIFY(quit(daemon.process()));
}

// Killed at any point while it writes a report, the daemon leaves a whole
// kept report or one cut short that the next daemon removes; each whole one
// goes up later with its log, and nothing is skipped.
void tst_WindowsDaemon::killedWhileKeepingLeavesNoHalfReport()
{
    QVERIFY(QDir(outboxFolder).removeRecursively());
    const QByteArray log = TestData::numberedLines("a long log, line ", 12 * 1024 * 1024);
    const QString remarks = QStringLiteral("killed while keeping");
    qint64 keepMs = 0;
    const int rounds = 5;
    for (int round = 0; round <= rounds; ++round) {
        QVERIFY(TestEnvironment::writeFile(logPath, log));
        WindowsDaemon daemon;
        QVERIFY(daemon.isValid());
        QVERIFY(daemon.start());
        QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
        QElapsedTimer sent;
        sent.start();
        QVERIFY(send(utf8Bom + compact(throughHttpProxy(crash(remarks), TestEnvironment::freeLoopbackPort()))));
        if (round == 0) {
            QVERIFY2(daemon.waitForTrace(QStringLiteral("report kept in the outbox")), qPrintable(daemon.trace()));
            keepMs = sent.elapsed();
        } else {
            const qint64 at = QRandomGenerator::global()->bounded(int(keepMs * 3 / 2 + 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max<qint64>(at - sent.elapsed(), 0)));
        }
        daemon.process().kill();
        QVERIFY(daemon.process().waitForFinished(waitMs));
    }
    int whole = 0;
    for (const QString &file : keptFiles()) {
        KeptReport report;
        QString why;
        whole += KeptReport::read(QDir(outboxFolder).filePath(file), report, &why) ? 1 : 0;
    }
    QVERIFY(whole >= 1);

    QVERIFY(TestEnvironment::writeFile(logPath, "last\r\n"));
    WindowsDaemon last;
    QVERIFY(last.isValid());
    QVERIFY(last.start());
    QVERIFY2(waitForPipe(last.process()), qPrintable(last.trace()));
    QVERIFY(send(utf8Bom + compact(throughHttpProxy(crash(QStringLiteral("after the kills"))))));
    QVERIFY2(QTest::qWaitFor([&] { return reportsWithRemarks(mServers.reports, remarks).size() == whole; }, 3 * waitMs),
             qPrintable(last.trace()));
    QTRY_VERIFY_WITH_TIMEOUT(keptFiles().isEmpty(), waitMs);
    for (const StoredReport &report : reportsWithRemarks(mServers.reports, remarks))
        QVERIFY(report.log() == log);
    QVERIFY2(!last.trace().contains(QStringLiteral("outbox: skipped")), qPrintable(last.trace()));
    QVERIFY(quit(last.process()));
    QCOMPARE(reportsWithRemarks(mServers.reports, remarks).size(), whole);
}

// What an older daemon kept beside the log, where every user's reports
// met, is moved into this user's own outbox and sent from there.
void tst_WindowsDaemon::sharedOutboxIsTakenOver()
{
    QVERIFY(QDir(outboxFolder).removeRecursively());
    QVERIFY(QDir(sharedFolder).removeRecursively());
    const ClientMessage left =
        TestData::crashReportThroughProxy(quint16(mServers.crashPort), QStringLiteral("left in the shared outbox"));
    QVERIFY(!KeptFiles::write(sharedFolder, left, "shared log\r\n").isEmpty());
    QVERIFY(TestEnvironment::writeFile(logPath, "log\r\n"));
    WindowsDaemon daemon;
    QVERIFY(daemon.isValid());
    QVERIFY(daemon.start());
    QVERIFY2(waitForPipe(daemon.process()), qPrintable(daemon.trace()));
    const StoredReport report = waitForReport(mServers.reports, QStringLiteral("left in the shared outbox"));
    QVERIFY2(report.isValid(), qPrintable(daemon.trace()));
    QVERIFY(report.log() == "shared log\r\n");
    QVERIFY2(daemon.waitForTrace(QStringLiteral("taken over from")), qPrintable(daemon.trace()));
    QTRY_VERIFY_WITH_TIMEOUT(keptFiles(sharedFolder).isEmpty() && keptFiles().isEmpty(), waitMs);
    QVERIFY(quit(daemon.process()));
}

QTEST_MAIN(tst_WindowsDaemon)
#include "tst_windowsdaemon.moc"
