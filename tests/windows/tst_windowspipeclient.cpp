// The client library's channel to the daemon on Windows: the pipe is opened
// so that the server may identify the client but never act as it, and only a
// server that runs as the same user gets the message. Wine runs every
// program as one user, so the refusal of another user's server cannot be
// made here; these tests show that a server of the same user still gets the
// report, from a normal call and from a crash, and what the server may do
// with the client's identity.

#include "PipeServer.h"

#include <pelnora/DaemonClient.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

#include <chrono>
#include <future>
#include <string>

namespace {

const int waitMs = 30000;

// Wine's ntdll has an export of its own.
bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

QString uniquePipeName()
{
    static int count = 0;
    return QStringLiteral("pelnora-pipeclient-%1-%2").arg(GetCurrentProcessId()).arg(++count);
}

} // namespace

class tst_WindowsPipeClient : public QObject
{
    Q_OBJECT

private slots:
    void sameUserServerGetsTheReport_data();
    void sameUserServerGetsTheReport();
    void negativeCloseTimeOutIsNoWait();
};

void tst_WindowsPipeClient::sameUserServerGetsTheReport_data()
{
    QTest::addColumn<bool>("crash");
    QTest::newRow("report from this process") << false;
    QTest::newRow("crash of the example") << true;
}

void tst_WindowsPipeClient::sameUserServerGetsTheReport()
{
    QFETCH(bool, crash);
    const QString name = uniquePipeName();
    PipeServer server(name, waitMs);
    QVERIFY(server.start());
    const QString remarks = QStringLiteral("same user, ") + QString::fromLatin1(QTest::currentDataTag());

    if (crash) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QProcess example;
        example.setProcessChannelMode(QProcess::MergedChannels);
        example.start(QStringLiteral(PELNORA_WINDOWS_EXAMPLE),
                      {QStringLiteral("--log"), dir.filePath(QStringLiteral("log.txt")), QStringLiteral("--server"),
                       name, QStringLiteral("--no-daemon-watch"), QStringLiteral("--wait-ms"),
                       QString::number(waitMs / 3), QStringLiteral("--remarks"),
                       remarks, QStringLiteral("null-write")});
        QVERIFY(example.waitForFinished(waitMs * 2));
        QVERIFY2(uint(example.exitCode()) == EXCEPTION_ACCESS_VIOLATION, example.readAll().constData());
    } else {
        pelnora::CrashFields fields;
        fields.remarks = remarks.toStdString();
        fields.userName = "proxyuser";
        fields.passWord = "proxy secret";
        pelnora::DaemonAddress address;
        address.serverName = name.toStdString();
        address.closeTimeoutMs = waitMs;
        QVERIFY(pelnora::DaemonClient::sendCrashReport(fields, address) == pelnora::SendStatus::Taken);
    }
    server.wait();
    const QByteArray received = server.received();
    QVERIFY2(received.startsWith("\xEF\xBB\xBF{\"type\":\"crash\","), received.constData());
    QVERIFY2(received.contains(remarks.toUtf8()), received.constData());

    // Windows gives the server the level the client allowed, at most
    // SecurityIdentification: it may see who the client is, not act as it.
    if (underWine())
        QEXPECT_FAIL("", "wine lets the server impersonate itself instead (SecurityImpersonation), whatever the "
                         "client allowed",
                     Continue);
    QVERIFY2(server.impersonationLevel() >= SecurityAnonymous
                 && server.impersonationLevel() <= SecurityIdentification,
             QByteArray::number(server.impersonationLevel()).constData());
}

// A close time-out below zero waits not at all, as on Linux, and never the
// 49.7 days it would be as a DWORD: against a server that takes the bytes
// but neither reads nor closes, the call comes back at once.
void tst_WindowsPipeClient::negativeCloseTimeOutIsNoWait()
{
    const QString name = uniquePipeName();
    const std::wstring pipe = QString(QStringLiteral("\\\\.\\pipe\\") + name).toStdWString();
    // Buffered, so that the write completes without a read.
    const HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    QVERIFY(server != INVALID_HANDLE_VALUE);
    const QByteArray serverName = name.toUtf8();
    pelnora_daemon_address address;
    pelnora_daemon_address_init(&address);
    address.server_name = serverName.constData();
    address.close_timeout_ms = -1;
    std::future<int> result =
        std::async(std::launch::async, [&address] { return pelnora_daemon_send_raw("{}", 2, &address); });
    const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Breaks a wait that is still on, so that the call ends either way.
    CloseHandle(server);
    QVERIFY(returned);
    QCOMPARE(result.get(), int(PELNORA_TIMED_OUT));
}

QTEST_GUILESS_MAIN(tst_WindowsPipeClient)
#include "tst_windowspipeclient.moc"
