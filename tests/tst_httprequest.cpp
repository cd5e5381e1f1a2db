/*
 * Tests HttpRequest against a local HTTP server: callback-based get and post, blocking syncGet and
 * syncPost, file downloads, and the choice of proxy. The callbacks write into a shared Outcome
 * whose event list shows what was reported, how often and in which order. A typical test issues a
 * request, lets a QTRY macro run the event loop until the expected number of events is there, then
 * compares the list and asks the server what it received. init and cleanup give every test and
 * data row a new folder and server, so request counts start from nothing. The /stall path is held
 * until release() is called, which lets tests decide whether an answer comes before or after a
 * time-out.
 */
#include "support/MessageCapture.h"
#include "support/ProxyProcess.h"
#include "support/TestEnvironment.h"
#include "support/ThreadedHttpServer.h"
#include "util/HttpRequest.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMetaEnum>
#include <QNetworkProxy>
#include <QPointer>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// An upper limit, not a delay: the waits that use it return as soon as their condition holds.
constexpr int tryTimeoutMs = 20000;

// Gives the enumerator's name, such as "OperationCanceledError", so that a failed comparison can
// be read without looking up numbers.
QString codeName(QNetworkReply::NetworkError code)
{
    return QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}

// Everything the callbacks of one request reported, in order.
struct Outcome
{
    QStringList events;
    QByteArray body;
    QVector<QPair<int, int>> progress; // total, received

    int count(const QString &prefix) const
    {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const QString &e) { return e.startsWith(prefix); }));
    }
};
using OutcomePtr = std::shared_ptr<Outcome>;

// The handler holds its own reference to the Outcome. If a failed check ends the test early, a
// late report still finds a live object to write to. The helpers below work the same way.
HttpRequest::SuccessHandler successInto(OutcomePtr o)
{
    return [o](const QByteArray &body) {
        o->events << QStringLiteral("success");
        o->body = body;
    };
}

HttpRequest::TimeoutHandler timeoutInto(OutcomePtr o)
{
    return [o](const QString &url) { o->events << QStringLiteral("timeout ") + url; };
}

QString errorEvent(const QString &url, QNetworkReply::NetworkError code)
{
    // Both values go in with one arg() call, so a percent escape inside the URL cannot be taken
    // for the second placeholder.
    return QStringLiteral("error %1 %2").arg(url, codeName(code));
}

HttpRequest::ErrorHandler errorInto(OutcomePtr o)
{
    return [o](const QString &url, QNetworkReply::NetworkError code) { o->events << errorEvent(url, code); };
}

HttpRequest::ProgressHandler progressInto(OutcomePtr o)
{
    return [o](int total, int received) { o->progress.append({total, received}); };
}

HttpRequest::FinishedHandler finishedInto(OutcomePtr o)
{
    return [o](bool ok, const QString &fileName) {
        o->events << QStringLiteral("finished %1 %2").arg(ok ? QStringLiteral("true") : QStringLiteral("false"), fileName);
    };
}

// Runs a nested event loop for a while, as a modal dialog or a synchronous
// call inside a callback would.
void runEventLoopFor(int ms)
{
    QEventLoop loop;
    // The loop is the timer's context object, so no quit is delivered once the loop has gone out
    // of scope.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// Sees each network manager's deferred deletion through an application-wide
// event filter. The asynchronous requests release their manager once the
// reply has finished, so this shows from outside when a request has ended.
class ManagerReleaseWatch : public QObject
{
    Q_OBJECT

public:
    // Needs an existing application object. The watch has to be created before the request it
    // observes, or a release could be missed.
    ManagerReleaseWatch() { QCoreApplication::instance()->installEventFilter(this); }
    ~ManagerReleaseWatch() override { QCoreApplication::instance()->removeEventFilter(this); }

    int count() const { return mCount; }

signals:
    void released();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event arrives just before the object is destroyed, so it is still a complete
        // QNetworkAccessManager and the cast works.
        if (event->type() == QEvent::DeferredDelete && qobject_cast<QNetworkAccessManager *>(watched)) {
            // Counted before the signal goes out, so a slot or a spy's waiter already sees the new
            // count.
            ++mCount;
            emit released();
        }
        // Returning true would swallow the event and the manager would never be deleted.
        return false;
    }

private:
    int mCount = 0;
};

// Apart from the test of getInstance, each test makes its own HttpRequest, so a proxy setting or a
// running download does not carry over to the next one.
class tst_HttpRequest : public QObject
{
    Q_OBJECT

private slots:
    // Runs first, so that the racing threads are the ones that create the instance.
    void getInstanceReturnsOneObjectAcrossThreads();

    void init();
    void cleanup();

    void asyncRequestDeliversBody_data();
    void asyncRequestDeliversBody();
    void asyncErrorStatusReachesOnError_data();
    void asyncErrorStatusReachesOnError();
    void asyncTimeoutReportsTimeoutThenCanceled_data();
    void asyncTimeoutReportsTimeoutThenCanceled();
    void callbackLoopOutlivingTimeoutEndsRequest_data();
    void callbackLoopOutlivingTimeoutEndsRequest();
    void replyEndingInsideOnTimeoutIsNotReported_data();
    void replyEndingInsideOnTimeoutIsNotReported();

    void syncRequestAppendsBody_data();
    void syncRequestAppendsBody();
    void syncErrorStatusLeavesResult_data();
    void syncErrorStatusLeavesResult();
    void syncRequestKeepsEventsFlowing_data();
    void syncRequestKeepsEventsFlowing();
    void syncRequestsGiveUpAfterFiveSeconds();
    void syncRequestFailsWhenApplicationQuits_data();
    void syncRequestFailsWhenApplicationQuits();

    void proxyStep_data();
    void proxyStep();

    void downloadWritesFile_data();
    void downloadWritesFile();
    void downloadErrorStatusKeepsFile();
    void cancelDownloadAbortsEveryRunningDownload();
    void downloadThatCannotStoreReportsError_data();
    void downloadThatCannotStoreReportsError();

private:
    static void addSyncMethodRows();
    void issueAsync(HttpRequest &http, const QString &method, const QString &url, int timeoutMs, OutcomePtr o);
    void issueAsync(HttpRequest &http, const QString &method, const QString &url, int timeoutMs,
                    HttpRequest::SuccessHandler onSuccess, HttpRequest::TimeoutHandler onTimeout,
                    HttpRequest::ErrorHandler onError);
    bool issueSync(HttpRequest &http, const QString &method, const QString &url, QByteArray &result);
    void issueAny(HttpRequest &http, const QString &kind, const QString &host, OutcomePtr o);

    std::unique_ptr<TestEnvironment> mEnv;
    std::unique_ptr<ThreadedHttpServer> mServer;
};

// Eight threads are held at a shared future and let go together, so that their first calls to
// getInstance overlap as far as possible.
void tst_HttpRequest::getInstanceReturnsOneObjectAcrossThreads()
{
    constexpr int threadCount = 8;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> waiting{0};
    // Sized before the threads start: each thread writes only its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<HttpRequest *> seen(threadCount, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i] {
            ++waiting;
            start.wait();
            seen[i] = HttpRequest::getInstance();
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(waiting.load(), threadCount, tryTimeoutMs);
    go.set_value();
    // Joining also makes the pointers written by the threads visible to this one.
    for (std::thread &t : threads)
        t.join();

    HttpRequest *instance = HttpRequest::getInstance();
    QVERIFY(instance);
    // No other QObject owns the instance, so none can delete it along with its children.
    QVERIFY(!instance->parent());
    for (HttpRequest *p : seen)
        QCOMPARE(p, instance);
    QCOMPARE(HttpRequest::getInstance(), instance);
}

void tst_HttpRequest::init()
{
    mEnv = std::make_unique<TestEnvironment>();
    QVERIFY(mEnv->isValid());
    mServer = std::make_unique<ThreadedHttpServer>();
    QVERIFY(mServer->start());
}

void tst_HttpRequest::cleanup()
{
    // Undoes the application-wide proxy set by proxyStep. It is done here because cleanup runs
    // even when a check has ended the test early.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // The server does not exist if init failed at the test folder.
    if (mServer) {
        // Answers requests still held at /stall, so the server is not stopped while it is holding
        // one.
        mServer->release();
        mServer->stop();
    }
    mServer.reset();
    mEnv.reset();
}

void tst_HttpRequest::issueAsync(HttpRequest &http, const QString &method, const QString &url,
                                 int timeoutMs, OutcomePtr o)
{
    issueAsync(http, method, url, timeoutMs, successInto(o), timeoutInto(o), errorInto(o));
}

// Any method other than "get" is sent as a post with a fixed JSON body, which the /echo
// expectations repeat.
void tst_HttpRequest::issueAsync(HttpRequest &http, const QString &method, const QString &url, int timeoutMs,
                                 HttpRequest::SuccessHandler onSuccess, HttpRequest::TimeoutHandler onTimeout,
                                 HttpRequest::ErrorHandler onError)
{
    if (method == QLatin1String("get"))
        http.get(url, onSuccess, timeoutMs, onTimeout, onError);
    else
        http.post(url, QByteArrayLiteral("{\"k\":\"v\"}"), onSuccess, timeoutMs, onTimeout, onError);
}

// Passes on the call's own verdict. The post body is form data here, unlike the JSON of the
// asynchronous helper.
bool tst_HttpRequest::issueSync(HttpRequest &http, const QString &method, const QString &url, QByteArray &result)
{
    if (method == QLatin1String("syncGet"))
        return http.syncGet(url, result);
    return http.syncPost(url, QByteArrayLiteral("a=1&b=two"), result);
}

void tst_HttpRequest::asyncRequestDeliversBody_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("withScheme");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expectedBody");

    QTest::newRow("get") << QStringLiteral("get") << true << QByteArrayLiteral("/hello")
                         << QByteArrayLiteral("hello from loopback");
    QTest::newRow("get without scheme") << QStringLiteral("get") << false << QByteArrayLiteral("/hello")
                                        << QByteArrayLiteral("hello from loopback");
    // The server answers /echo with "echo:" and the body it received, so the expected text also
    // proves that the body arrived intact.
    QTest::newRow("post") << QStringLiteral("post") << true << QByteArrayLiteral("/echo")
                          << QByteArrayLiteral("echo:{\"k\":\"v\"}");
    QTest::newRow("post without scheme") << QStringLiteral("post") << false << QByteArrayLiteral("/echo")
                                         << QByteArrayLiteral("echo:{\"k\":\"v\"}");
}

void tst_HttpRequest::asyncRequestDeliversBody()
{
    QFETCH(QString, method);
    QFETCH(bool, withScheme);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expectedBody);

    HttpRequest http;
    auto o = std::make_shared<Outcome>();
    // Without a scheme the address is only host and path, and the request has to complete it by
    // itself.
    const QString url = withScheme ? mServer->url(path.constData()) : mServer->hostAndPath(path.constData());
    // The request's limit of 60000 ms is longer than the test's own 20000 ms wait, so a time-out
    // cannot mix with the result being tested.
    issueAsync(http, method, url, 60000, o);

    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 1, tryTimeoutMs);
    // Comparing the whole list also rules out an error or time-out reported together with the
    // success.
    QCOMPARE(o->events, QStringList{QStringLiteral("success")});
    QCOMPARE(o->body, expectedBody);

    const ThreadedHttpServer::Seen seen = mServer->onlyRequestTo(path);
    QCOMPARE(seen.method, method.toUpper().toLatin1());
    QVERIFY(seen.hasContentType);
    // Expected for get as well, although a get carries no body.
    QCOMPARE(seen.contentType, QByteArrayLiteral("application/json"));
    if (method == QLatin1String("post"))
        QCOMPARE(seen.body, QByteArrayLiteral("{\"k\":\"v\"}"));
}

// The codes travel as int and are cast back to the enumeration in the test.
void tst_HttpRequest::asyncErrorStatusReachesOnError_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("code");

    QTest::newRow("get 404") << QStringLiteral("get") << QByteArrayLiteral("/status/404")
                             << int(QNetworkReply::ContentNotFoundError);
    QTest::newRow("get 500") << QStringLiteral("get") << QByteArrayLiteral("/status/500")
                             << int(QNetworkReply::InternalServerError);
    QTest::newRow("post 403") << QStringLiteral("post") << QByteArrayLiteral("/status/403")
                              << int(QNetworkReply::ContentAccessDenied);
    QTest::newRow("post 500") << QStringLiteral("post") << QByteArrayLiteral("/status/500")
                              << int(QNetworkReply::InternalServerError);
}

void tst_HttpRequest::asyncErrorStatusReachesOnError()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, path);
    QFETCH(int, code);

    HttpRequest http;
    auto o = std::make_shared<Outcome>();
    issueAsync(http, method, mServer->url(path.constData()), 60000, o);

    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 1, tryTimeoutMs);
    // The status has to arrive as Qt's matching error code, so 404 becomes "error <url>
    // ContentNotFoundError", and onSuccess must stay silent.
    QCOMPARE(o->events.first(), errorEvent(mServer->url(path.constData()), QNetworkReply::NetworkError(code)));
    // One request on the server means that a failed request is not repeated.
    QCOMPARE(mServer->countSeen(path), 1);
}

void tst_HttpRequest::asyncTimeoutReportsTimeoutThenCanceled_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("withScheme");

    QTest::newRow("get") << QStringLiteral("get") << true;
    QTest::newRow("get without scheme") << QStringLiteral("get") << false;
    QTest::newRow("post") << QStringLiteral("post") << true;
    QTest::newRow("post without scheme") << QStringLiteral("post") << false;
}

void tst_HttpRequest::asyncTimeoutReportsTimeoutThenCanceled()
{
    QFETCH(QString, method);
    QFETCH(bool, withScheme);

    HttpRequest http;
    auto o = std::make_shared<Outcome>();
    const QString url = withScheme ? mServer->url("/stall") : mServer->hostAndPath("/stall");
    // /stall gives no answer before cleanup releases it, so the 200 ms limit always runs out
    // first.
    issueAsync(http, method, url, 200, o);

    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 2, tryTimeoutMs);
    // The callbacks get the full address with its scheme, even in the rows where the caller left
    // it out.
    const QString reported = mServer->url("/stall");
    // Aborting the reply ends it with OperationCanceledError, so onError follows onTimeout and one
    // time-out gives two events, in this order.
    QCOMPARE(o->events, (QStringList{QStringLiteral("timeout ") + reported,
                                     errorEvent(reported, QNetworkReply::OperationCanceledError)}));
    // The request did reach the server: this was a time-out, not a refused connection.
    QCOMPARE(mServer->countSeen("/stall"), 1);
}

void tst_HttpRequest::callbackLoopOutlivingTimeoutEndsRequest_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("code"); // NoError: onSuccess, otherwise onError with this code

    QTest::newRow("get, onSuccess") << QStringLiteral("get") << QByteArrayLiteral("/hello") << int(QNetworkReply::NoError);
    QTest::newRow("get, onError") << QStringLiteral("get") << QByteArrayLiteral("/status/500")
                                  << int(QNetworkReply::InternalServerError);
    QTest::newRow("post, onSuccess") << QStringLiteral("post") << QByteArrayLiteral("/echo") << int(QNetworkReply::NoError);
    QTest::newRow("post, onError") << QStringLiteral("post") << QByteArrayLiteral("/status/500")
                                   << int(QNetworkReply::InternalServerError);
}

// The callback runs its own event loop well past the time-out. The request
// ended when its reply did: the time-out must not fire any more, and nothing
// the request made may be touched after the loop has released it.
void tst_HttpRequest::callbackLoopOutlivingTimeoutEndsRequest()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, path);
    QFETCH(int, code);

    // Has to leave enough time for the loopback answer, as the request must end by its reply and
    // not by this limit.
    constexpr int timeoutMs = 200;
    HttpRequest http;
    // Created before the request so that the release of its manager is counted.
    ManagerReleaseWatch watch;
    auto o = std::make_shared<Outcome>();
    // The nested loop's own timer is due after the request's, so the
    // request's fires inside the loop if it is still running.
    const auto outliveTimeout = [o] {
        // With a 200 ms limit the nested loop runs for 600 ms. A request timer that was still
        // active would fire in there and put a "timeout" entry before "left callback".
        runEventLoopFor(3 * timeoutMs);
        o->events << QStringLiteral("left callback");
    };
    const QString url = mServer->url(path.constData());
    issueAsync(
        http, method, url, timeoutMs,
        [o, outliveTimeout](const QByteArray &body) {
            o->events << QStringLiteral("success");
            o->body = body;
            outliveTimeout();
        },
        timeoutInto(o),
        [o, outliveTimeout](const QString &url, QNetworkReply::NetworkError code) {
            o->events << errorEvent(url, code);
            outliveTimeout();
        });

    // The release of the manager marks the end of the request. A time-out that fired inside the
    // nested loop would already be in the list by now.
    QTRY_COMPARE_WITH_TIMEOUT(watch.count(), 1, tryTimeoutMs);
    const QString report = code == QNetworkReply::NoError ? QStringLiteral("success")
                                                          : errorEvent(url, QNetworkReply::NetworkError(code));
    QCOMPARE(o->events, (QStringList{report, QStringLiteral("left callback")}));
    QCOMPARE(mServer->countSeen(path), 1);
}

void tst_HttpRequest::replyEndingInsideOnTimeoutIsNotReported_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("get") << QStringLiteral("get");
    QTest::newRow("post") << QStringLiteral("post");
}

// onTimeout lets the server answer and runs an event loop until the reply has
// finished and its manager has been released. The time-out had already ended
// the request: it is reported as canceled, never as a success, and the
// released reply is not touched again.
void tst_HttpRequest::replyEndingInsideOnTimeoutIsNotReported()
{
    QFETCH(QString, method);

    HttpRequest http;
    ManagerReleaseWatch watch;
    auto o = std::make_shared<Outcome>();
    ThreadedHttpServer *server = mServer.get();
    // Shared with the callback, which may run after this function has returned.
    auto releasedInside = std::make_shared<bool>(false);
    issueAsync(
        http, method, mServer->url("/stall"), 200, successInto(o),
        [o, server, watched = QPointer<ManagerReleaseWatch>(&watch), releasedInside](const QString &url) {
            o->events << QStringLiteral("timeout ") + url;
            // The pointer is null once the test has returned and destroyed the watch. The server
            // may be gone by then too, so the callback must leave before it uses either.
            if (!watched)
                return;
            // Releasing before the spy exists loses nothing: the reply is handled by this thread's
            // event loop, which does not run again until wait() starts it.
            server->release();
            QSignalSpy released(watched.data(), &ManagerReleaseWatch::released);
            *releasedInside = released.wait(tryTimeoutMs);
            o->events << QStringLiteral("left onTimeout");
        },
        errorInto(o));

    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 3, tryTimeoutMs);
    // Proves that the reply really ended inside onTimeout. If the wait had merely run out, the
    // event list below could look the same.
    QVERIFY(*releasedInside);
    const QString reported = mServer->url("/stall");
    // The answer did arrive, but no "success" may appear, because the time-out had decided the
    // outcome before it.
    QCOMPARE(o->events, (QStringList{QStringLiteral("timeout ") + reported, QStringLiteral("left onTimeout"),
                                     errorEvent(reported, QNetworkReply::OperationCanceledError)}));
    QCOMPARE(watch.count(), 1);
    QCOMPARE(mServer->countSeen("/stall"), 1);
}

void tst_HttpRequest::syncRequestAppendsBody_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expectedBody");
    QTest::addColumn<QByteArray>("expectedContentType"); // empty: no such header

    QTest::newRow("syncGet") << QStringLiteral("syncGet") << QByteArrayLiteral("/hello")
                             << QByteArrayLiteral("hello from loopback") << QByteArray();
    QTest::newRow("syncPost") << QStringLiteral("syncPost") << QByteArrayLiteral("/echo")
                              << QByteArrayLiteral("echo:a=1&b=two")
                              << QByteArrayLiteral("application/x-www-form-urlencoded");
}

void tst_HttpRequest::syncRequestAppendsBody()
{
    QFETCH(QString, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expectedBody);
    QFETCH(QByteArray, expectedContentType);

    HttpRequest http;
    // The text already in the buffer shows that the body is appended: the syncGet row must end
    // with "already here|hello from loopback".
    QByteArray result = QByteArrayLiteral("already here|");
    // The address has no scheme here, so the blocking calls are checked for completing it too.
    QVERIFY(issueSync(http, method, mServer->hostAndPath(path.constData()), result));
    QCOMPARE(result, QByteArrayLiteral("already here|") + expectedBody);

    const ThreadedHttpServer::Seen seen = mServer->onlyRequestTo(path);
    QCOMPARE(seen.method, method == QLatin1String("syncGet") ? QByteArrayLiteral("GET") : QByteArrayLiteral("POST"));
    // Checked apart from the value, because a missing header and an empty one both read as an
    // empty contentType.
    QCOMPARE(seen.hasContentType, !expectedContentType.isEmpty());
    QCOMPARE(seen.contentType, expectedContentType);
    if (method == QLatin1String("syncPost"))
        QCOMPARE(seen.body, QByteArrayLiteral("a=1&b=two"));
}

// Adds the "method" column along with both rows, so a data function that calls this must not add
// that column itself.
void tst_HttpRequest::addSyncMethodRows()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("syncGet") << QStringLiteral("syncGet");
    QTest::newRow("syncPost") << QStringLiteral("syncPost");
}

void tst_HttpRequest::syncErrorStatusLeavesResult_data()
{
    addSyncMethodRows();
}

void tst_HttpRequest::syncErrorStatusLeavesResult()
{
    QFETCH(QString, method);

    HttpRequest http;
    // Must exist before the call, since the lines checked below are written while it runs.
    MessageCapture capture;
    QByteArray result = QByteArrayLiteral("untouched");
    // An error status makes the call return false, and the body of the error page must not end up
    // in the result.
    QVERIFY(!issueSync(http, method, mServer->url("/status/404"), result));
    QCOMPARE(result, QByteArrayLiteral("untouched"));
    QCOMPARE(mServer->countSeen("/status/404"), 1);
    // One "error:" line names the Qt code. The "data.length:" line belongs to successful calls and
    // must be absent.
    QCOMPARE(capture.linesStartingWith(QStringLiteral("error:")),
             QStringList{QStringLiteral("error: QNetworkReply::ContentNotFoundError")});
    QVERIFY(capture.linesStartingWith(QStringLiteral("data.length:")).isEmpty());
}

void tst_HttpRequest::syncRequestKeepsEventsFlowing_data()
{
    addSyncMethodRows();
}

// While the call waits for /stall, a timer fires and starts another request
// of this class; its answer releases /stall.
void tst_HttpRequest::syncRequestKeepsEventsFlowing()
{
    QFETCH(QString, method);

    HttpRequest http;
    auto other = std::make_shared<Outcome>();
    ThreadedHttpServer *server = mServer.get();
    bool timerFired = false;
    // A zero timer cannot fire before an event loop runs, and the first one to run is inside
    // issueSync. The captured references stay valid because that call keeps this function on the
    // stack.
    QTimer::singleShot(0, [&] {
        timerFired = true;
        http.get(server->url("/hello"),
                 [other, server](const QByteArray &body) {
                     other->body = body;
                     server->release();
                 },
                 60000, timeoutInto(other), errorInto(other));
    });

    QByteArray result;
    // Succeeds only if events are handled during the wait. A call that blocked the thread would
    // keep the timer from firing, and nothing would release /stall.
    QVERIFY(issueSync(http, method, mServer->url("/stall"), result));
    QVERIFY(timerFired);
    QCOMPARE(other->body, QByteArrayLiteral("hello from loopback"));
    // The success handler above stores only the body, so an entry here could only be a time-out or
    // an error.
    QVERIFY(other->events.isEmpty());
    QCOMPARE(result, QByteArrayLiteral("released"));
}

// The one slow test: the server never answers, so both calls run into their
// fixed limit. syncPost starts from a timer while syncGet is waiting.
void tst_HttpRequest::syncRequestsGiveUpAfterFiveSeconds()
{
    HttpRequest http;
    MessageCapture capture;
    QByteArray postResult = QByteArrayLiteral("post before");
    bool postReturned = false;
    // Starts out as true, so the false checked below must come from the call.
    bool postOk = true;
    // syncPost runs inside the event loop of syncGet, so syncGet cannot return before it. The two
    // limits overlap, and the test takes about as long as one of them, not both.
    QTimer::singleShot(0, [&] {
        postOk = http.syncPost(mServer->url("/stall"), QByteArrayLiteral("x=1"), postResult);
        postReturned = true;
    });
    QByteArray getResult = QByteArrayLiteral("get before");
    const bool getOk = http.syncGet(mServer->url("/stall"), getResult);

    QVERIFY(postReturned);
    QVERIFY(!getOk);
    QVERIFY(!postOk);
    QCOMPARE(getResult, QByteArrayLiteral("get before"));
    QCOMPARE(postResult, QByteArrayLiteral("post before"));
    QCOMPARE(mServer->countSeen("/stall"), 2);
    // Giving up is silent, unlike an error status, which writes an "error:" line.
    QVERIFY(capture.linesStartingWith(QStringLiteral("error:")).isEmpty());
    QVERIFY(capture.linesStartingWith(QStringLiteral("data.length:")).isEmpty());
}

void tst_HttpRequest::syncRequestFailsWhenApplicationQuits_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("quitFirst"); // asked to quit before the call, not during its wait

    QTest::newRow("syncGet, quit while waiting") << QStringLiteral("syncGet") << false;
    QTest::newRow("syncPost, quit while waiting") << QStringLiteral("syncPost") << false;
    QTest::newRow("syncGet, quit asked before the call") << QStringLiteral("syncGet") << true;
}

// The application is asked to quit while the call waits for a server that
// has not answered, or just before the call: that ends every event loop, or
// keeps a new one from starting, the call's own included, and the call must
// not take it for an answer. Running the call inside the application's loop
// leaves the application usable afterwards.
void tst_HttpRequest::syncRequestFailsWhenApplicationQuits()
{
    QFETCH(QString, method);
    QFETCH(bool, quitFirst);

    HttpRequest http;
    ThreadedHttpServer *server = mServer.get();
    QByteArray result = QByteArrayLiteral("before");
    // Both flags start with the value the test must not end with, so a call that never ran or
    // never returned is noticed.
    bool returned = false;
    bool ok = true;

    // Polls until the server has the request, so that the quit falls into the wait for the answer
    // and not before the request was sent.
    QTimer quitOnceSeen;
    quitOnceSeen.setInterval(5);
    connect(&quitOnceSeen, &QTimer::timeout, [server, &quitOnceSeen] {
        if (server->countSeen("/stall") == 1) {
            quitOnceSeen.stop();
            QCoreApplication::quit();
        }
    });
    // Ends the run if the quit has no effect. Exit code 2 tells this apart from a regular quit,
    // which gives 0.
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    // Started from a timer because quit() does nothing before exec() is running, so the quitFirst
    // row has to ask from inside the loop.
    QTimer::singleShot(0, &quitOnceSeen, [&] {
        if (quitFirst)
            QCoreApplication::quit();
        ok = issueSync(http, method, server->url("/stall"), result);
        returned = true;
    });
    // With quitFirst the quit is already asked for in the timer above, and the request may never
    // reach the server, so there is nothing to poll for.
    if (!quitFirst)
        quitOnceSeen.start();
    deadline.start(tryTimeoutMs);

    {
        MessageCapture capture;
        // The call runs inside this loop, so exec() cannot return before the call has, and its
        // results are settled afterwards.
        const int exitCode = QCoreApplication::exec();
        // Left running, the timer could fire during the syncGet below and end that call's loop as
        // well.
        deadline.stop();
        QCOMPARE(exitCode, 0);
        QVERIFY(capture.linesStartingWith(QStringLiteral("data.length:")).isEmpty());
    }
    QVERIFY(returned);
    QVERIFY(!ok);
    QCOMPARE(result, QByteArrayLiteral("before"));

    // Synchronous calls work again once the application's loop has returned.
    QByteArray later;
    QVERIFY(http.syncGet(mServer->url("/hello"), later));
    QCOMPARE(later, QByteArrayLiteral("hello from loopback"));
}

// Blocking calls have no callbacks, so their return value is recorded as "success" or "failure".
// Every kind thus leaves an event that proxyStep can wait for.
void tst_HttpRequest::issueAny(HttpRequest &http, const QString &kind, const QString &host, OutcomePtr o)
{
    if (kind == QLatin1String("get") || kind == QLatin1String("post")) {
        issueAsync(http, kind, mServer->url(kind == QLatin1String("get") ? "/hello" : "/echo", host), 60000, o);
    } else if (kind == QLatin1String("download")) {
        http.downloadFile(mServer->url("/hello", host), mEnv->path() + QStringLiteral("/hello.bin"),
                          progressInto(o), finishedInto(o), errorInto(o));
    } else {
        QByteArray result;
        const QString url = mServer->url(kind == QLatin1String("syncGet") ? "/hello" : "/echo", host);
        const bool ok = issueSync(http, kind, url, result);
        o->events << (ok ? QStringLiteral("success") : QStringLiteral("failure"));
    }
}

void tst_HttpRequest::proxyStep_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("throughProxy");

    const QStringList kinds{QStringLiteral("get"), QStringLiteral("post"), QStringLiteral("syncGet"),
                            QStringLiteral("syncPost"), QStringLiteral("download")};
    for (const QString &kind : kinds) {
        // The application-wide proxy points at tinyproxy in every row.
        QTest::newRow(qPrintable(kind + QStringLiteral(" without setProxy"))) << kind << QStringLiteral("none") << false;
        QTest::newRow(qPrintable(kind + QStringLiteral(" with setProxy"))) << kind << QStringLiteral("explicit") << true;
    }
    // Here setProxy is called twice, on and then off, to show that the second call takes back the
    // first.
    QTest::newRow("get with setProxy off again") << QStringLiteral("get") << QStringLiteral("off again") << false;
    QTest::newRow("download with setProxy off again") << QStringLiteral("download") << QStringLiteral("off again") << false;
    // The default proxy type tells Qt to use the application-wide proxy, which is tinyproxy, so
    // these requests go through it.
    QTest::newRow("get with the default proxy type") << QStringLiteral("get") << QStringLiteral("default") << true;
    QTest::newRow("syncGet with the default proxy type") << QStringLiteral("syncGet") << QStringLiteral("default") << true;
}

void tst_HttpRequest::proxyStep()
{
    QFETCH(QString, kind);
    QFETCH(QString, mode);
    QFETCH(bool, throughProxy);

    // Qt never sends a request for localhost or a loopback address through
    // its application-wide proxy; a name that resolves to loopback goes through.
    const QString host = TestEnvironment::loopbackHostName();
    if (host.isEmpty())
        QSKIP("this machine's name does not resolve to loopback addresses only");

    ProxyProcess tinyproxy;
    QVERIFY(tinyproxy.startTinyproxy());
    const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), tinyproxy.port());
    // Set in every row, including those without setProxy. Their direct requests show that the
    // class does not pick up the application's proxy unasked.
    QNetworkProxy::setApplicationProxy(proxy);

    HttpRequest http;
    if (mode == QLatin1String("explicit")) {
        http.setProxy(true, proxy);
    } else if (mode == QLatin1String("off again")) {
        http.setProxy(true, proxy);
        http.setProxy(false, proxy);
    } else if (mode == QLatin1String("default")) {
        http.setProxy(true, QNetworkProxy(QNetworkProxy::DefaultProxy));
    }

    // Starts after the proxy setup and before the request, so it holds the lines written on the
    // request's behalf.
    MessageCapture capture;
    auto o = std::make_shared<Outcome>();
    issueAny(http, kind, host, o);
    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 1, tryTimeoutMs);
    // A failed asynchronous request starts its event with "error", while a failed blocking call
    // leaves "failure"; both are ruled out here.
    QVERIFY2(!o->events.first().startsWith(QLatin1String("error")) && o->events.first() != QLatin1String("failure"),
             qPrintable(o->events.first()));

    const QByteArray path = (kind == QLatin1String("post") || kind == QLatin1String("syncPost"))
        ? QByteArrayLiteral("/echo") : QByteArrayLiteral("/hello");
    const ThreadedHttpServer::Seen seen = mServer->onlyRequestTo(path);
    QVERIFY(!seen.method.isEmpty());
    // A proxy adds itself to the Via header, so the server can tell which way the request came. An
    // empty header means a direct connection.
    if (throughProxy)
        QVERIFY2(seen.via.contains("tinyproxy"), seen.via.constData());
    else
        QVERIFY2(seen.via.isEmpty(), seen.via.constData());

    // post writes no proxy line; the others name the proxy their manager got.
    const QStringList proxyLines = capture.linesStartingWith(QStringLiteral("manager "));
    if (kind == QLatin1String("post")) {
        QVERIFY(proxyLines.isEmpty());
    } else {
        QCOMPARE(proxyLines.size(), 1);
        const QString line = proxyLines.first();
        // The line must name NoProxy exactly when the request went direct: with throughProxy true,
        // contains() has to be false, and the other way round.
        QVERIFY2(line.contains(QLatin1String("NoProxy")) == !throughProxy, qPrintable(line));
    }
}

void tst_HttpRequest::downloadWritesFile_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("expectedTotal");
    QTest::addColumn<QByteArray>("existing"); // what the target held before

    QTest::addColumn<bool>("paced"); // long enough for reports before the last

    QTest::newRow("known length") << QByteArrayLiteral("/large") << ThreadedHttpServer::largeBody() << int(ThreadedHttpServer::largeBody().size())
                                  << QByteArray() << true;
    // A chunked answer carries no length, so the total in the reports before the last one is -1.
    QTest::newRow("chunked, total unknown") << QByteArrayLiteral("/chunked") << ThreadedHttpServer::largeBody() << -1 << QByteArray() << true;
    // 19 is the length of "hello from loopback". The target holds 5000 bytes beforehand, to show
    // that the download replaces them and does not just overwrite the start.
    QTest::newRow("over a longer file") << QByteArrayLiteral("/hello") << QByteArrayLiteral("hello from loopback")
                                        << 19 << QByteArray(5000, 'x') << false;
}

void tst_HttpRequest::downloadWritesFile()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expected);
    QFETCH(int, expectedTotal);
    QFETCH(QByteArray, existing);
    QFETCH(bool, paced);

    const QString target = mEnv->path() + QStringLiteral("/download.bin");
    if (!existing.isEmpty())
        QVERIFY(TestEnvironment::writeFile(target, existing));

    HttpRequest http;
    auto o = std::make_shared<Outcome>();
    http.downloadFile(mServer->url(path.constData()), target, progressInto(o), finishedInto(o), errorInto(o));

    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 1, tryTimeoutMs);
    QCOMPARE(o->events.first(), QStringLiteral("finished true ") + target);
    // If the old file were not truncated, 4981 of its bytes would still follow the 19 new ones in
    // the last row.
    QVERIFY(TestEnvironment::readFile(target) == expected);

    // Where the total is unknown, Qt's closing report gives the received
    // count as the total as well.
    QVERIFY(!o->progress.isEmpty());
    const QPair<int, int> closing = o->progress.last();
    const int size = int(expected.size());
    QCOMPARE(closing, qMakePair(size, size));
    // At least one report must come before the closing one, or the check of the total in the loop
    // below would have nothing to look at.
    if (paced)
        QVERIFY(o->progress.size() >= 2);
    int previous = 0;
    for (int i = 0; i < o->progress.size(); ++i) {
        const QPair<int, int> step = o->progress.at(i);
        // The closing report is left out because its total is the received count, which differs
        // from the expected -1 in the chunked row.
        if (i < o->progress.size() - 1)
            QCOMPARE(step.first, expectedTotal);
        // The received count may stay the same between two reports, but it must never go down.
        QVERIFY(step.second >= previous);
        previous = step.second;
    }

    const ThreadedHttpServer::Seen seen = mServer->onlyRequestTo(path);
    QCOMPARE(seen.method, QByteArrayLiteral("GET"));
    QCOMPARE(seen.contentType, QByteArrayLiteral("application/json"));
}

void tst_HttpRequest::downloadErrorStatusKeepsFile()
{
    const QString target = mEnv->path() + QStringLiteral("/missing.bin");
    HttpRequest http;
    auto o = std::make_shared<Outcome>();
    http.downloadFile(mServer->url("/status/404"), target, progressInto(o), finishedInto(o), errorInto(o));

    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 1, tryTimeoutMs);
    // A failed download reports through onError alone, without an additional "finished false"
    // event.
    QCOMPARE(o->events.first(), errorEvent(mServer->url("/status/404"), QNetworkReply::ContentNotFoundError));
    // The target file is there even though the server sent an error. Only its existence is
    // checked, not its content.
    QVERIFY(QFileInfo::exists(target));
}

void tst_HttpRequest::cancelDownloadAbortsEveryRunningDownload()
{
    HttpRequest http;
    // The server sends the first partialBytes of the large body on this path and then holds back
    // the rest, so the downloads stay open until they are canceled.
    const QString url = mServer->url("/partial");
    const QString targetA = mEnv->path() + QStringLiteral("/a.bin");
    const QString targetB = mEnv->path() + QStringLiteral("/b.bin");
    auto a = std::make_shared<Outcome>();
    auto b = std::make_shared<Outcome>();
    http.downloadFile(url, targetA, progressInto(a), finishedInto(a), errorInto(a));
    http.downloadFile(url, targetB, progressInto(b), finishedInto(b), errorInto(b));
    // Each chunk reaches the disk as it arrives.
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(targetA).size(), qint64(ThreadedHttpServer::partialBytes), tryTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(targetB).size(), qint64(ThreadedHttpServer::partialBytes), tryTimeoutMs);
    QVERIFY(a->events.isEmpty());
    QVERIFY(b->events.isEmpty());

    // The results are compared straight after this call, with no event loop in between, so both
    // error reports must be made before it returns.
    http.cancelDownload();

    // Both were aborted inside the emission, each reporting once.
    const QStringList canceled{errorEvent(url, QNetworkReply::OperationCanceledError)};
    QCOMPARE(a->events, canceled);
    QCOMPARE(b->events, canceled);
    // A canceled download leaves the part it has received in the file.
    const QByteArray prefix = ThreadedHttpServer::largeBody().left(ThreadedHttpServer::partialBytes);
    QVERIFY(TestEnvironment::readFile(targetA) == prefix);
    QVERIFY(TestEnvironment::readFile(targetB) == prefix);

    // A later download is reached by the next cancellation; the ended ones are not.
    const QString targetC = mEnv->path() + QStringLiteral("/c.bin");
    auto c = std::make_shared<Outcome>();
    http.downloadFile(url, targetC, progressInto(c), finishedInto(c), errorInto(c));
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(targetC).size(), qint64(ThreadedHttpServer::partialBytes), tryTimeoutMs);
    http.cancelDownload();
    QCOMPARE(c->events, canceled);
    // The lists of the first two still hold one entry each, so the second cancellation did not
    // reach them again.
    QCOMPARE(a->events, canceled);
    QCOMPARE(b->events, canceled);
    QVERIFY(TestEnvironment::readFile(targetC) == prefix);
    // One request for each of the three downloads: canceling starts none of them again.
    QCOMPARE(mServer->countSeen("/partial"), 3);
}

void tst_HttpRequest::downloadThatCannotStoreReportsError_data()
{
    QTest::addColumn<QString>("target"); // relative to the test folder unless absolute
    QTest::addColumn<QByteArray>("path");

    QTest::newRow("folder missing") << QStringLiteral("no/such/folder/file.bin") << QByteArrayLiteral("/large");
    // /dev/full can be opened, but writing to it fails for lack of space. A small body may sit in
    // a buffer at first, so its error may show only on flushing, while a large one fails during
    // the transfer.
    QTest::newRow("device full, small body") << QStringLiteral("/dev/full") << QByteArrayLiteral("/hello");
    QTest::newRow("device full, large body") << QStringLiteral("/dev/full") << QByteArrayLiteral("/large");
}

void tst_HttpRequest::downloadThatCannotStoreReportsError()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, path);

    if (QDir::isAbsolutePath(target) && !QFileInfo::exists(target))
        QSKIP("this system has no such device");
    const QString filePath = QDir::isAbsolutePath(target) ? target : mEnv->path() + QLatin1Char('/') + target;

    HttpRequest http;
    auto o = std::make_shared<Outcome>();
    const QString url = mServer->url(path.constData());
    http.downloadFile(url, filePath, progressInto(o), finishedInto(o), errorInto(o));
    // The event loop has not run yet, so even a target that cannot be opened must be reported
    // later and not during downloadFile.
    QVERIFY(o->events.isEmpty()); // not reported from inside the call

    QTRY_COMPARE_WITH_TIMEOUT(o->events.size(), 1, tryTimeoutMs);
    // A storage failure uses the same onError path as a network error and names the URL, not the
    // file.
    QCOMPARE(o->events.first(), errorEvent(url, QNetworkReply::UnknownContentError));

    // A later download on the same instance ends normally, and the failed one
    // has not reported again meanwhile.
    auto later = std::make_shared<Outcome>();
    const QString laterTarget = mEnv->path() + QStringLiteral("/later.bin");
    http.downloadFile(mServer->url("/hello"), laterTarget, progressInto(later), finishedInto(later), errorInto(later));
    // Waiting for this download also runs the event loop long enough for a second report from the
    // failed one to show up, which the last count check would catch.
    QTRY_COMPARE_WITH_TIMEOUT(later->events.size(), 1, tryTimeoutMs);
    QCOMPARE(later->events.first(), QStringLiteral("finished true ") + laterTarget);
    QCOMPARE(o->events.size(), 1);
    // "no" is the topmost folder of the relative target, so this also notices a path that was only
    // partly created.
    if (!QDir::isAbsolutePath(target))
        QVERIFY(!QFileInfo::exists(mEnv->path() + QStringLiteral("/no")));
}

// Creates the QCoreApplication on which the event loops, the timers and ManagerReleaseWatch
// depend.
QTEST_GUILESS_MAIN(tst_HttpRequest)
#include "tst_httprequest.moc"
