#pragma once

#include "pelnora/CrashFields.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pelnora {

// What became of one message to the daemon.
enum class SendStatus {
    Taken,     // written, and the daemon closed the connection: it has the message
    NoDaemon,  // nothing listens on the server name
    TimedOut,  // connected, but the write or the daemon's close outlasted the wait
    Failed     // the server is not this user's (nothing written), the crash message cannot
               // be made (nothing sent), or any other error of the connection
};

// The daemon's local server, and how long a call may wait for it.
struct DaemonAddress
{
    // A name in the daemon's folder for local servers (Windows: \\.\pipe\NAME;
    // elsewhere NAME in TMPDIR, else /tmp), or a full path on POSIX systems.
    std::string serverName = "PelnoraDaemon";
    int connectTimeoutMs = 2000;
    int closeTimeoutMs = 2000;
};

// Talks to the daemon from a normal context (not from a crash handler; the
// crash handler has its own, allocation-free path). Each call is bounded by
// the address's time-outs.
class DaemonClient
{
public:
    // The most the daemon reads from one connection, byte-order mark
    // included: it drops a longer message unread.
    static constexpr size_t maxMessageBytes = 1024 * 1024;

    // Starts the daemon (PelnoraDaemon.exe beside the program on Windows,
    // PelnoraDaemon elsewhere) unless one answers already. True when a daemon
    // answers within the time-out.
    static bool ensureRunning(const DaemonAddress &address = DaemonAddress(), int startTimeoutMs = 5000);
    // True when a daemon of this user listens on the address.
    static bool isRunning(const DaemonAddress &address = DaemonAddress());

    // Sends crashMessage(fields); Failed, with nothing sent, when that is empty.
    static SendStatus sendCrashReport(const CrashFields &fields, const DaemonAddress &address = DaemonAddress());
    static SendStatus sendQuit(const DaemonAddress &address = DaemonAddress());
    // Any bytes, as they stand, whatever their size: the daemon drops a
    // message longer than maxMessageBytes (and Taken is still returned).
    static SendStatus sendRaw(const std::string &bytes, const DaemonAddress &address = DaemonAddress());

    // The crash message for the fields: a UTF-8 byte-order mark and one
    // compact JSON object of strings, "type" first, at most maxMessageBytes.
    // A longer one has its longest free-text field (clientVersion,
    // osVersion, dongleID, remoteID, customerCode, remarks) cut to whole
    // characters followed by the mark "…[cut]" (U+2026, then "[cut]"), then
    // the next longest, until it fits. The proxy fields are never changed: empty
    // when they alone make the message too long.
    static std::string crashMessage(const CrashFields &fields);
    // One compact JSON object of string values, in the given order; a later
    // duplicate key replaces the earlier value. With a byte-order mark when
    // asked.
    static std::string jsonObject(const std::vector<std::pair<std::string, std::string>> &pairs,
                                  bool byteOrderMark);
};

} // namespace pelnora
