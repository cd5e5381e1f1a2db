#pragma once

#include <string>

namespace pelnora {

// The text fields of a crash report, UTF-8, named after the daemon's message
// keys. Empty fields are sent as empty strings. The message's "type" is
// always "crash".
struct CrashFields
{
    std::string clientVersion;
    std::string osVersion;
    std::string dongleID;
    std::string remoteID;
    std::string customerCode;
    std::string remarks;
    // The proxy the daemon uploads through: "" or "0" none of its own,
    // "1" HTTP, "2" SOCKS5, "3" the system's.
    std::string proxyType;
    std::string host;
    std::string port;
    std::string userName;
    std::string passWord;
    std::string realm;
};

} // namespace pelnora
