// An HTTP sink that does as little as a server can: it reads each request's
// headers, throws away Content-Length bytes of body without parsing them and
// answers 200. With it, an upload benchmark measures the uploader and not
// the server. Prints the same lines as pelnora-collector --discard.
// Usage: raw-sink PORT

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns the body length a request head declares, or 0 when it has no such header.
long long contentLength(const std::string &head)
{
    std::string lower(head);
    // Header names are case-insensitive. Lowering keeps the length, so an offset found here also
    // holds in head; the cast keeps tolower defined for bytes above 127.
    for (char &c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    // 17 is the length of the search text, CR LF included; atoll skips the blank after the colon.
    return at == std::string::npos ? 0 : std::atoll(head.c_str() + at + 17);
}

// Answers one request and leaves fd open for the caller to close. A peer that ends early gets no
// answer and isn't counted.
void serve(int fd, unsigned &uploads)
{
    std::vector<char> buffer(1 << 20);
    std::string head;
    size_t end;
    // The blank line may be split between two reads, so the whole head is searched again.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        head.append(buffer.data(), size_t(n));
    }
    const long long total = contentLength(head);
    // The last read may already hold body bytes: with 1000 bytes in head, end at 200 and a length
    // of 5000, 796 have come and 4204 are left.
    long long left = total - static_cast<long long>(head.size() - end - 4);
    while (left > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        left -= n;
    }
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 10\r\nConnection: close\r\n\r\n{\"code\":0}";
    ::send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL);
    std::printf("upload %u discarded: %lld bytes\n", ++uploads, total);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0) {
        std::perror("raw-sink");
        return 1;
    }
    // With port 0 the kernel picks a free port, so the bound one is read back for the line below.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    std::printf("raw-sink listening on http://127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    unsigned uploads = 0;
    // Connections are served one at a time; later ones wait in the listen backlog.
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd, uploads);
        ::close(fd);
    }
}
