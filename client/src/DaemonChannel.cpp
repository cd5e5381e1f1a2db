#include "DaemonChannel.h"

#include "CrashMessage.h"
#include "JsonWriter.h"
#include "Platform.h"
#include "Registrar.h"


namespace pelnora {

std::string DaemonChannel::crashMessage(const CrashFields &fields)
{
    return CrashMessage::render(fields, maxMessageBytes);
}

std::string DaemonChannel::jsonObject(const std::vector<std::pair<std::string, std::string>> &pairs,
                                      bool byteOrderMark)
{
    return JsonWriter::object(pairs, byteOrderMark);
}

SendStatus DaemonChannel::sendCrashReport(const CrashFields &fields, const DaemonAddress &address)
{
    const std::string message = crashMessage(fields);
    // An empty message must not reach Platform::send, which would merely connect and could make a
    // lost report look sent.
    return message.empty() ? SendStatus::Failed : Platform::send(message, address);
}

SendStatus DaemonChannel::sendQuit(const DaemonAddress &address)
{
    return Platform::send("{\"type\":\"quit\"}", address);
}

SendStatus DaemonChannel::sendRaw(const std::string &bytes, const DaemonAddress &address)
{
    // The bytes go out as given, without a check against maxMessageBytes.
    return Platform::send(bytes, address);
}

bool DaemonChannel::isRunning(const DaemonAddress &address)
{
    return Platform::probe(address);
}

// A daemon that another start got going first ends at once: the one that
// listens is that one. Either way it gets the newest registration before
// this returns, unless it has it already.
bool DaemonChannel::ensureRunning(const DaemonAddress &address, int startTimeoutMs)
{
    const bool running =
        isRunning(address) || Platform::startDaemon(startTimeoutMs) || isRunning(address);
    if (running)
        Registrar::deliver();
    return running;
}

bool DaemonChannel::isWatched(const DaemonAddress &address)
{
    return Platform::isWatched(address);
}

} // namespace pelnora
