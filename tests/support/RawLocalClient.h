#pragma once

#include <QByteArray>
#include <QList>

// A plain blocking client on a Unix socket path, as a main application
// written without Qt might be. Send and receive timeouts bound every call,
// so that a server that stops reading fails a test instead of hanging it.
// Usable from any thread.
class RawLocalClient
{
public:
    explicit RawLocalClient(const QByteArray &path, int timeoutMs = 30000);
    ~RawLocalClient();
    RawLocalClient(const RawLocalClient &) = delete;
    RawLocalClient &operator=(const RawLocalClient &) = delete;

    // The bytes cut at the given offsets, for writing in pieces.
    static QList<QByteArray> piecesOf(const QByteArray &bytes, const QList<int> &cuts);

    bool isConnected() const { return mConnected; }
    // Bounds what the kernel takes ahead of the server's reading, so that one
    // large write reaches the server in pieces, as through a Windows pipe.
    bool setSendBufferSize(int bytes);

    // Writes until done, or until the server has closed its end (false).
    bool write(const QByteArray &bytes);
    // True when the server closes the connection before the receive timeout;
    // a byte from the server instead is false as well.
    bool waitForHangUp();
    void close();

private:
    int mFd = -1;
    bool mConnected = false;
};
