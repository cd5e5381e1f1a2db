// Opens COUNT connections to a Unix socket one after the other; on each it
// writes TEXT and waits until the server closes. Prints the connections per
// second. No Qt, so the client costs as little as it can.
// Usage: conn-client PATH COUNT [TEXT]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::fputs("usage: conn-client PATH COUNT [TEXT]\n", stderr);
        return 2;
    }
    const char *path = argv[1];
    const long count = std::strtol(argv[2], nullptr, 10);
    const char *text = argc > 3 ? argv[3] : "{\"type\":\"hello\",\"remarks\":\"not a report\"}";
    const size_t length = std::strlen(text);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);

    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval timeout = {10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        if (::send(fd, text, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
            std::perror("send");
            return 1;
        }
        char byte;
        if (::recv(fd, &byte, 1, 0) != 0) {
            std::fputs("server did not close the connection\n", stderr);
            return 1;
        }
        ::close(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld connections in %.3f s: %.0f/s\n", count, seconds, count / seconds);
    return 0;
}
