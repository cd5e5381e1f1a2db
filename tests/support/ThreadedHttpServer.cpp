/*
 * Runs an HTTP server on its own thread and keeps a record of each request its routes handle.
 * Route handlers run on server threads while the test calls in from another, so the request list
 * and the two gate flags are guarded by one mutex. Handlers that stall sleep on a condition
 * variable until release() or stop() sets its flag and wakes them. start() binds the port before
 * launching the thread, and stop(), which the destructor also calls, opens the gate before joining
 * it.
 */
#include "support/ThreadedHttpServer.h"

#include <algorithm>
#include <chrono>

namespace {

QByteArray bytes(const std::string &text)
{
    return QByteArray::fromStdString(text);
}

} // namespace

const QByteArray &ThreadedHttpServer::largeBody()
{
    // Built once, on first use, and shared by the routes and the tests. The i / 251 term breaks
    // the 256-byte cycle of i * 7: byte 0 is 0, but byte 256 is (1792 + 1) & 0xff = 1, so a
    // shifted block shows.
    static const QByteArray body = [] {
        QByteArray bytes(3 * 1024 * 1024 + 123, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
        return bytes;
    }();
    return body;
}

ThreadedHttpServer::ThreadedHttpServer()
{
    addRoutes();
}

ThreadedHttpServer::~ThreadedHttpServer()
{
    stop();
}

bool ThreadedHttpServer::start(const QString &address)
{
    mAddress = address;
    // An idle kept-alive connection holds a server worker for at most about a second, which keeps
    // stop() short.
    mServer.set_keep_alive_timeout(1);
    // Binding happens here rather than on the new thread, so a failure can be returned and mPort
    // is set before start() returns.
    mPort = mServer.bind_to_any_port(address.toStdString());
    if (mPort <= 0)
        return false;
    mThread = std::thread([this] { mServer.listen_after_bind(); });
    return true;
}

void ThreadedHttpServer::stop()
{
    // Covers a server that was never started, one whose start() failed, and a second call to
    // stop().
    if (!mThread.joinable())
        return;
    {
        // The flag is set under the mutex so that a handler between testing it and going to sleep
        // cannot miss the wake-up. This comes before join(), which would otherwise wait for
        // handlers still held at the gate.
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mGate.notify_all();
    mServer.stop();
    mThread.join();
}

void ThreadedHttpServer::release()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Nothing sets this back to false, so after one release() later requests to the stalling
        // routes pass straight through.
        mReleased = true;
    }
    mGate.notify_all();
}

QString ThreadedHttpServer::hostAndPath(const char *path, const QString &host) const
{
    return QStringLiteral("%1:%2%3").arg(host.isEmpty() ? mAddress : host).arg(mPort).arg(QLatin1String(path));
}

QString ThreadedHttpServer::url(const char *path, const QString &host) const
{
    return QStringLiteral("http://") + hostAndPath(path, host);
}

std::vector<ThreadedHttpServer::Seen> ThreadedHttpServer::seen() const
{
    // Returns a copy, since handlers may append to the list as soon as the lock is dropped.
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
}

int ThreadedHttpServer::countSeen(const QByteArray &path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(
        std::count_if(mSeen.begin(), mSeen.end(), [&](const Seen &s) { return s.path == path; }));
}

ThreadedHttpServer::Seen ThreadedHttpServer::onlyRequestTo(const QByteArray &path) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    Seen found;
    int count = 0;
    for (const Seen &s : mSeen) {
        if (s.path == path) {
            found = s;
            ++count;
        }
    }
    return count == 1 ? found : Seen();
}

void ThreadedHttpServer::record(const httplib::Request &req)
{
    // The entry is filled in before the lock is taken, so the mutex is held only for the append.
    // hasContentType tells a missing header from an empty one, as both give an empty value.
    Seen s;
    s.method = bytes(req.method);
    s.path = bytes(req.path);
    s.hasContentType = req.has_header("Content-Type");
    s.contentType = bytes(req.get_header_value("Content-Type"));
    s.via = bytes(req.get_header_value("Via"));
    s.body = bytes(req.body);
    std::lock_guard<std::mutex> lock(mMutex);
    mSeen.push_back(s);
}

bool ThreadedHttpServer::waitForRelease()
{
    std::unique_lock<std::mutex> lock(mMutex);
    // The wait gives up the mutex while asleep, so other requests can still be recorded. If both
    // flags are set, the result is true.
    mGate.wait(lock, [this] { return mReleased || mStopping; });
    return mReleased;
}

bool ThreadedHttpServer::writePiece(httplib::DataSink &sink, size_t offset, size_t length)
{
    // Callers must keep offset + length within largeBody(); the cap only makes pieces smaller. The
    // body of 3145851 bytes goes out as 48 pieces of 65536 and a last one of 123.
    const size_t n = std::min<size_t>(length, 64 * 1024);
    return sink.write(largeBody().constData() + offset, n);
}

// Spreads the large body over half a second or so: Qt reports progress at
// most every 100 ms, and the tests want reports before the last one.
bool ThreadedHttpServer::writePacedPiece(httplib::DataSink &sink, size_t offset, size_t length)
{
    // The first piece goes out at once; the 48 that follow wait 10 ms each, about 480 ms in all.
    if (offset > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return writePiece(sink, offset, length);
}

void ThreadedHttpServer::addRoutes()
{
    mServer.Get("/hello", [this](const httplib::Request &req, httplib::Response &res) {
        record(req);
        res.set_content("hello from loopback", "text/plain");
    });
    mServer.Post("/echo", [this](const httplib::Request &req, httplib::Response &res) {
        record(req);
        res.set_content(std::string("echo:") + req.body, "text/plain");
    });
    const auto stall = [this](const httplib::Request &req, httplib::Response &res) {
        // Recording comes before the wait, so a test can see that the request has arrived while it
        // is still held.
        record(req);
        if (waitForRelease())
            res.set_content("released", "text/plain");
        else
            res.status = 503;
    };
    mServer.Get("/stall", stall);
    mServer.Post("/stall", stall);
    const auto status = [this](const httplib::Request &req, httplib::Response &res) {
        record(req);
        // The route's pattern lets only digits through to stoi(); /status/404 gives 404.
        res.status = std::stoi(req.matches[1]);
        res.set_content("status body", "text/plain");
    };
    mServer.Get(R"(/status/(\d+))", status);
    mServer.Post(R"(/status/(\d+))", status);
    // Known length, sent in pieces.
    mServer.Get("/large", [this](const httplib::Request &req, httplib::Response &res) {
        record(req);
        // The library calls the provider again with a higher offset until the stated length has
        // been written.
        res.set_content_provider(largeBody().size(), "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink &sink) {
                                     return writePacedPiece(sink, offset, length);
                                 });
    });
    // Chunked transfer: no Content-Length, so the client cannot know the total.
    mServer.Get("/chunked", [this](const httplib::Request &req, httplib::Response &res) {
        record(req);
        res.set_chunked_content_provider("application/octet-stream",
                                         [](size_t offset, httplib::DataSink &sink) {
                                             const size_t size = largeBody().size();
                                             // With no length stated, the provider itself must end
                                             // the body: once offset reaches the size, done()
                                             // sends the closing chunk.
                                             if (offset >= size) {
                                                 sink.done();
                                                 return true;
                                             }
                                             return writePacedPiece(sink, offset, size - offset);
                                         });
    });
    // The first partialBytes of the large body, then nothing until released.
    mServer.Get("/partial", [this](const httplib::Request &req, httplib::Response &res) {
        record(req);
        res.set_content_provider(largeBody().size(), "application/octet-stream",
                                 [this](size_t offset, size_t length, httplib::DataSink &sink) {
                                     // The first call sends 4096 bytes, so the next comes with
                                     // offset 4096 and waits. Returning false when the server
                                     // stops cuts the transfer short of its stated length.
                                     if (offset == 0)
                                         return sink.write(largeBody().constData(), partialBytes);
                                     if (!waitForRelease())
                                         return false;
                                     return writePiece(sink, offset, length);
                                 });
    });
}
