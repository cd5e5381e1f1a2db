#pragma once

#include "pelnora/CrashFields.h"
#include "pelnora/DaemonClient.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pelnora {

// The daemon's local channel from a normal context (the crash path has its
// own, allocation-free one), behind both interfaces. Each call is bounded by
// the address's time-outs.
class DaemonChannel
{
public:
    // The most the daemon reads from one connection, byte-order mark
    // included: it drops a longer message unread.
    static constexpr size_t maxMessageBytes = 1024 * 1024;

    static bool ensureRunning(const DaemonAddress &address, int startTimeoutMs);
    static bool isRunning(const DaemonAddress &address);
    // The daemon watches this process now.
    static bool isWatched(const DaemonAddress &address);
    // Failed, with nothing sent, when crashMessage(fields) is empty.
    static SendStatus sendCrashReport(const CrashFields &fields, const DaemonAddress &address);
    static SendStatus sendQuit(const DaemonAddress &address);
    static SendStatus sendRaw(const std::string &bytes, const DaemonAddress &address);

    // At most maxMessageBytes, free-text fields cut to fit (CrashMessage);
    // empty when the proxy fields alone are too long.
    static std::string crashMessage(const CrashFields &fields);
    static std::string jsonObject(const std::vector<std::pair<std::string, std::string>> &pairs, bool byteOrderMark);
};

} // namespace pelnora
