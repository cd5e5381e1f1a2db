#pragma once

#include <QByteArray>
#include <QString>

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// A cpp-httplib server on 127.0.0.1 that serves on a thread of its own, so
// that a test may block its own thread in a synchronous request meanwhile
// (unlike the LoopbackHttpServer family, which runs in the test's event
// loop). It records what it was sent. Its routes:
//   GET /hello, POST /echo      short answers
//   /stall                      waits until release()
//   /status/<code>              answers with that status
//   GET /large, GET /chunked    largeBody(), with and without a known length
//   GET /partial                partialBytes of largeBody(), the rest after release()
class ThreadedHttpServer
{
public:
    static constexpr int partialBytes = 4096;

    struct Seen
    {
        QByteArray method;
        QByteArray path;
        bool hasContentType = false;
        QByteArray contentType;
        QByteArray via;
        QByteArray body;
    };

    // A body large enough to arrive in many reads, with a pattern that shows
    // reordered or repeated pieces.
    static const QByteArray &largeBody();

    ThreadedHttpServer();
    ~ThreadedHttpServer();

    bool start(const QString &address = QStringLiteral("127.0.0.1"));
    void stop();
    void release();

    QString hostAndPath(const char *path, const QString &host = QString()) const;
    QString url(const char *path, const QString &host = QString()) const;

    std::vector<Seen> seen() const;
    int countSeen(const QByteArray &path) const;
    // The only request to the path, or an empty record when there is not exactly one.
    Seen onlyRequestTo(const QByteArray &path) const;

private:
    void record(const httplib::Request &req);
    // True once released, false when the server stops first.
    bool waitForRelease();
    static bool writePiece(httplib::DataSink &sink, size_t offset, size_t length);
    static bool writePacedPiece(httplib::DataSink &sink, size_t offset, size_t length);
    void addRoutes();

    httplib::Server mServer;
    std::thread mThread;
    QString mAddress;
    int mPort = 0;
    mutable std::mutex mMutex;
    std::condition_variable mGate;
    bool mReleased = false;
    bool mStopping = false;
    std::vector<Seen> mSeen;
};
