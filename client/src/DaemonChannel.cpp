#include "DaemonChannel.h"

#include "CrashMessage.h"
#include "JsonWriter.h"
#include "Platform.h"
#include "Registrar.h"

#include <chrono>
#include <thread>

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
    return message.empty() ? SendStatus::Failed : Platform::send(message, address);
}

SendStatus DaemonChannel::sendQuit(const DaemonAddress &address)
{
    return Platform::send("{\"type\":\"quit\"}", address);
}

SendStatus DaemonChannel::sendRaw(const std::string &bytes, const DaemonAddress &address)
{
    return Platform::send(bytes, address);
}

bool DaemonChannel::isRunning(const DaemonAddress &address)
{
    return Platform::probe(address);
}

bool DaemonChannel::ensureRunning(const DaemonAddress &address, int startTimeoutMs)
{
    if (isRunning(address))
        return true;
    if (!Platform::startDaemon())
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startTimeoutMs);
    bool running = false;
    while (!running && std::chrono::steady_clock::now() < deadline) {
        running = isRunning(address);
        if (!running)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    running = running || isRunning(address);
    // The daemon just started knows nothing of this process yet.
    if (running)
        Registrar::resend();
    return running;
}

} // namespace pelnora
