#include "LeftReport.h"

#include "CrashMessage.h"
#include "Platform.h"
#include "TraceBuffer.h"

namespace pelnora {

namespace {

const char magic[] = "PelnoraKeptReport 1\n";
// A cut log starts at the first whole line, when one starts this soon.
const uint64_t lineSearchBytes = 64 * 1024;

// The crash path's buffers: the copy goes through one of 64 KiB.
char copyBuffer[64 * 1024];
char stem[64];
char headerTail[256];
char cutLine[192];

size_t renderCutLine(uint64_t from, uint64_t logSize)
{
    if (from == 0)
        return 0;
    // As the daemon words it when it cuts a log for keeping.
    TraceBuffer line(cutLine, sizeof cutLine);
    line.text("[pelnora-outbox] the log was cut for keeping: its first ").decimal(from);
    line.text(" bytes of ").decimal(logSize).text(" bytes are left out\r\n");
    return line.size();
}

} // namespace

std::string LeftReport::renderHead(const CrashFields &fitted, const JsonWriter::Pairs &head,
                                   const JsonWriter::Pairs &tail, const std::string &logName)
{
    CrashFields kept = fitted;
    kept.userName.clear();
    kept.passWord.clear();
    std::string line = "{\"fields\":" + CrashMessage::object(kept, head, tail, false) + ",\"logName\":";
    JsonWriter::appendString(line, logName);
    if (!fitted.userName.empty())
        line += ",\"proxyLogin\":\"1\"";
    return line;
}

// No fsync, here or anywhere in the crash path: the report is on its way to
// the disk once written, but a power cut seconds after such a crash may
// lose it.
bool LeftReport::leave(const std::string &head, int64_t epochSeconds, int milliseconds)
{
    if (head.empty() || !OutboxFile::isPrepared() || !OutboxFile::makeFolder())
        return false;
    TraceBuffer name(stem, sizeof stem - 1);
    name.compactUtcTime(epochSeconds, milliseconds).character('-').decimal(Platform::processId()).text("-0");
    stem[name.size()] = '\0';
    const OutboxFile::Handle out = OutboxFile::create(stem);
    if (out == OutboxFile::none)
        return false;
    // A log that does not open leaves the report with an empty one.
    const OutboxFile::Handle log = OutboxFile::openLog();
    const uint64_t logSize = log == OutboxFile::none ? 0 : OutboxFile::size(log);
    const uint64_t from = cutStart(log, logSize);
    const bool written = writeHeader(out, head, epochSeconds, milliseconds, logSize, from)
                         && copyLog(log, from, logSize - from, out);
    OutboxFile::close(log);
    OutboxFile::close(out);
    if (written && OutboxFile::commit(stem))
        return true;
    OutboxFile::discard(stem);
    return false;
}

uint64_t LeftReport::cutStart(OutboxFile::Handle log, uint64_t logSize)
{
    if (logSize <= maxLogBytes)
        return 0;
    const uint64_t from = logSize - maxLogBytes;
    const size_t got = OutboxFile::readAt(log, from, copyBuffer, size_t(lineSearchBytes));
    for (size_t i = 0; i < got; ++i) {
        if (copyBuffer[i] == '\n')
            return from + i + 1;
    }
    return from;
}

bool LeftReport::writeHeader(OutboxFile::Handle out, const std::string &head, int64_t epochSeconds,
                             int milliseconds, uint64_t logSize, uint64_t from)
{
    const size_t cutSize = renderCutLine(from, logSize);
    TraceBuffer tail(headerTail, sizeof headerTail);
    tail.text(",\"keptAt\":\"").utcTime(epochSeconds, milliseconds);
    tail.text("\",\"logSize\":\"").decimal(cutSize + (logSize - from)).text("\"}\n");
    return !tail.isFull() && OutboxFile::write(out, magic, sizeof magic - 1)
           && OutboxFile::write(out, head.data(), head.size()) && OutboxFile::write(out, tail.data(), tail.size())
           && OutboxFile::write(out, cutLine, cutSize);
}

// Exactly `size` bytes, as the header announced: where the log has become
// shorter meanwhile, zeros.
bool LeftReport::copyLog(OutboxFile::Handle log, uint64_t from, uint64_t size, OutboxFile::Handle out)
{
    while (size > 0) {
        const size_t chunk = size < sizeof copyBuffer ? size_t(size) : sizeof copyBuffer;
        size_t got = log == OutboxFile::none ? 0 : OutboxFile::readAt(log, from, copyBuffer, chunk);
        if (got == 0) {
            for (size_t i = 0; i < chunk; ++i)
                copyBuffer[i] = '\0';
            got = chunk;
        }
        if (!OutboxFile::write(out, copyBuffer, got))
            return false;
        from += got;
        size -= got;
    }
    return true;
}

} // namespace pelnora
