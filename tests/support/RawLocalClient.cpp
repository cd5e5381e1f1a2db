/*
 * Wraps one blocking socket that the constructor connects and close() gives up; a failed connect
 * shows only in isConnected().
 */
#include "support/RawLocalClient.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

RawLocalClient::RawLocalClient(const QByteArray &path, int timeoutMs)
{
    // Close-on-exec keeps child processes from inheriting the socket, which would hold the
    // connection open after close().
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0)
        return;
    // 30500 ms becomes 30 s and 500000 µs.
    const timeval timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
    mConnected = ::connect(mFd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

RawLocalClient::~RawLocalClient()
{
    close();
}

bool RawLocalClient::setSendBufferSize(int bytes)
{
    return ::setsockopt(mFd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool RawLocalClient::write(const QByteArray &bytes)
{
    qint64 sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
        // test process. A timeout also returns false, and some bytes may have been sent by then.
        const ssize_t n = ::send(mFd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool RawLocalClient::waitForHangUp()
{
    // A server that closes with bytes of ours unread resets the connection.
    char byte;
    const ssize_t n = ::recv(mFd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

void RawLocalClient::close()
{
    if (mFd >= 0)
        ::close(mFd);
    // Makes a second close(), such as the destructor's, harmless to a descriptor number reused
    // elsewhere.
    mFd = -1;
    mConnected = false;
}

// Cutting "abcdef" at {2, 5} gives "ab", "cde" and "f". Offsets must ascend; a repeated one gives
// an empty piece.
QList<QByteArray> RawLocalClient::piecesOf(const QByteArray &bytes, const QList<int> &cuts)
{
    QList<QByteArray> pieces;
    int from = 0;
    for (const int to : cuts + QList<int>{bytes.size()}) {
        pieces << bytes.mid(from, to - from);
        from = to;
    }
    return pieces;
}
