#pragma once

#include "pelnora/CFields.h"
#include "pelnora/CrashFields.h"
#include "pelnora/pelnora.h"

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

namespace detail {

inline pelnora_daemon_address cAddress(const DaemonAddress &address)
{
    pelnora_daemon_address c;
    pelnora_daemon_address_init(&c);
    c.server_name = address.serverName.c_str();
    c.connect_timeout_ms = address.connectTimeoutMs;
    c.close_timeout_ms = address.closeTimeoutMs;
    return c;
}

inline SendStatus sendStatus(int result)
{
    switch (result) {
    case PELNORA_OK: return SendStatus::Taken;
    case PELNORA_NO_DAEMON: return SendStatus::NoDaemon;
    case PELNORA_TIMED_OUT: return SendStatus::TimedOut;
    default: return SendStatus::Failed;
    }
}

} // namespace detail

// Talks to the daemon from a normal context (not from a crash handler; the
// crash handler has its own, allocation-free path). Each call is bounded by
// the address's time-outs. Header-only over the C interface.
class DaemonClient
{
public:
    // The most the daemon reads from one connection, byte-order mark
    // included: it drops a longer message unread.
    static constexpr size_t maxMessageBytes = 1024 * 1024;

    // Starts the daemon (PelnoraDaemon.exe beside the program on Windows,
    // PelnoraDaemon elsewhere) unless one answers already. True when a daemon
    // answers within the time-out.
    static bool ensureRunning(const DaemonAddress &address = DaemonAddress(), int startTimeoutMs = 5000)
    {
        const pelnora_daemon_address c = detail::cAddress(address);
        return pelnora_daemon_ensure_running(&c, startTimeoutMs) == PELNORA_OK;
    }
    // True when a daemon of this user listens on the address.
    static bool isRunning(const DaemonAddress &address = DaemonAddress())
    {
        const pelnora_daemon_address c = detail::cAddress(address);
        return pelnora_daemon_is_running(&c) != 0;
    }

    // A daemon of this user listens and watches this process now (never
    // off Windows, where the daemon cannot watch a process).
    static bool isWatching(const DaemonAddress &address = DaemonAddress())
    {
        const pelnora_daemon_address c = detail::cAddress(address);
        return pelnora_daemon_is_watching(&c) != 0;
    }

    // Sends crashMessage(fields); Failed, with nothing sent, when that is empty.
    static SendStatus sendCrashReport(const CrashFields &fields, const DaemonAddress &address = DaemonAddress())
    {
        const detail::CFields cFields(fields);
        const pelnora_daemon_address c = detail::cAddress(address);
        return detail::sendStatus(pelnora_daemon_send_crash_report(cFields.get(), &c));
    }
    static SendStatus sendQuit(const DaemonAddress &address = DaemonAddress())
    {
        const pelnora_daemon_address c = detail::cAddress(address);
        return detail::sendStatus(pelnora_daemon_send_quit(&c));
    }
    // Any bytes, as they stand, whatever their size: the daemon drops a
    // message longer than maxMessageBytes (and Taken is still returned).
    static SendStatus sendRaw(const std::string &bytes, const DaemonAddress &address = DaemonAddress())
    {
        const pelnora_daemon_address c = detail::cAddress(address);
        return detail::sendStatus(pelnora_daemon_send_raw(bytes.data(), bytes.size(), &c));
    }

    // The crash message for the fields: a UTF-8 byte-order mark and one
    // compact JSON object of strings, "type" first, at most maxMessageBytes.
    // A longer one has its longest free-text field (clientVersion,
    // osVersion, dongleID, remoteID, customerCode, remarks) cut to whole
    // characters followed by the mark "…[cut]" (U+2026, then "[cut]"), then
    // the next longest, until it fits. The proxy fields are never changed: empty
    // when they alone make the message too long.
    static std::string crashMessage(const CrashFields &fields)
    {
        const detail::CFields cFields(fields);
        return detail::fetchText([&cFields](char *buffer, size_t capacity, size_t *length) {
            return pelnora_crash_message(cFields.get(), buffer, capacity, length);
        });
    }
    // One compact JSON object of string values, in the given order; a later
    // duplicate key replaces the earlier value. With a byte-order mark when
    // asked. A key or value ends at its first NUL.
    static std::string jsonObject(const std::vector<std::pair<std::string, std::string>> &pairs,
                                  bool byteOrderMark)
    {
        std::vector<const char *> keys;
        std::vector<const char *> values;
        for (const auto &pair : pairs) {
            keys.push_back(pair.first.c_str());
            values.push_back(pair.second.c_str());
        }
        return detail::fetchText([&](char *buffer, size_t capacity, size_t *length) {
            return pelnora_json_object(keys.data(), values.data(), keys.size(), byteOrderMark ? 1 : 0, buffer,
                                       capacity, length);
        });
    }
};

} // namespace pelnora
