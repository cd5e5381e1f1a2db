// The shared HttpRequest made first on a worker thread that then ends, in a
// process of its own: the instance is made once per process. Its downloads
// must still report, on the application's thread.

#include "support/TestEnvironment.h"
#include "support/ThreadedHttpServer.h"
#include "util/HttpRequest.h"

#include <QCoreApplication>
#include <QThread>
#include <QtTest>

#include <memory>

class tst_HttpRequestWorker : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase() before the test slots and skips them if it fails, so both
    // downloads can use mHttp without checking it again.
    void initTestCase();
    void downloadReportsCompletion();
    void cancelReportsError();

private:
    // Not owned: nothing here deletes it. The worker thread writes it, and the main thread reads
    // it only after wait() has returned.
    HttpRequest *mHttp = nullptr;
};

void tst_HttpRequestWorker::initTestCase()
{
    std::unique_ptr<QThread> worker(QThread::create([this] { mHttp = HttpRequest::getInstance(); }));
    worker->start();
    // The thread must have ended before mHttp is read. The reset() that follows destroys the
    // QThread object too, so the downloads run with the thread that first called getInstance()
    // already gone.
    QVERIFY(worker->wait(10000));
    worker.reset();
    QVERIFY(mHttp);
    QCOMPARE(HttpRequest::getInstance(), mHttp);
}

void tst_HttpRequestWorker::downloadReportsCompletion()
{
    TestEnvironment env;
    ThreadedHttpServer server;
    QVERIFY(server.start());
    const QString target = env.path() + QStringLiteral("/download.bin");

    bool finished = false;
    QString finishedName;
    QThread *calledOn = nullptr;
    // The callback stores its results in locals by reference. It runs while the QTRY macro below
    // spins the event loop, when those locals still exist.
    mHttp->downloadFile(
        server.url("/hello"), target, [](int, int) {},
        [&](bool ok, const QString &name) {
            finished = ok;
            finishedName = name;
            calledOn = QThread::currentThread();
        },
        [](const QString &, QNetworkReply::NetworkError code) { qWarning() << "download failed:" << code; });
    QTRY_VERIFY_WITH_TIMEOUT(finished, 15000);
    QCOMPARE(finishedName, target);
    QCOMPARE(calledOn, QCoreApplication::instance()->thread());
    QCOMPARE(TestEnvironment::readFile(target), QByteArray("hello from loopback"));
}

void tst_HttpRequestWorker::cancelReportsError()
{
    TestEnvironment env;
    ThreadedHttpServer server;
    QVERIFY(server.start());

    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    mHttp->downloadFile(
        server.url("/stall"), env.path() + QStringLiteral("/held.bin"),
        [](int, int) {}, [](bool, const QString &) {},
        [&](const QString &, QNetworkReply::NetworkError code) { error = code; });
    // Waits until the server has seen the request, so that the cancel hits a download under way
    // and not one still to be sent.
    QTRY_COMPARE_WITH_TIMEOUT(server.countSeen("/stall"), 1, 15000);
    mHttp->cancelDownload();
    QTRY_COMPARE_WITH_TIMEOUT(error, QNetworkReply::OperationCanceledError, 15000);
}

QTEST_GUILESS_MAIN(tst_HttpRequestWorker)
#include "tst_httprequest_worker.moc"
