#include "CrashReporter.h"

#include "CrashState.h"
#include "ImageIdentity.h"
#include "LeftReport.h"
#include "Platform.h"

namespace pelnora {

const char CrashReporter::marker[] = "[pelnora-crash] ";

namespace {

// Room for a line break before the trace, then the trace itself.
const size_t lineBreakRoom = 2;
char traceBuffer[lineBreakRoom + 16384];
// Static because 64 entries of 136 bytes would take 8704 bytes of a signal stack.
Platform::Module modules[CrashReporter::MaxFrames];

} // namespace

void CrashReporter::line(TraceBuffer &trace)
{
    // Ends the line before and opens the next, so the first line of a trace writes its marker
    // without this call.
    trace.text(Platform::lineEnd()).text(marker);
}

// One line for each module that a frame names, in the order they first
// appear: where it is loaded, which frames are its own (a frame's address
// less its offset), and which build it is, so that its symbols can be told
// apart from another build's, also of a module of the same file name.
void CrashReporter::writeModules(TraceBuffer &trace, int frameCount)
{
    for (int i = 0; i < frameCount; ++i) {
        bool named = modules[i].base == 0;
        for (int j = 0; j < i && !named; ++j)
            named = modules[j].base == modules[i].base;
        if (named)
            continue;
        line(trace);
        trace.text("module: ").text(modules[i].name).text(" base ").hexDigits(modules[i].base, 16).character(' ');
        ImageIdentity::write(modules[i], trace);
    }
}

size_t CrashReporter::renderTrace(const Fault &fault, const CrashTime &time, char *out, size_t capacity)
{
    TraceBuffer trace(out, capacity);
    trace.text(marker).text("crash trace");
    line(trace);
    trace.text("time: ").utcTime(time.seconds, time.millis);
    line(trace);
    trace.text("process: ").decimal(Platform::processId()).text(", thread: ").decimal(fault.threadId);
    line(trace);
    trace.text(fault.description, fault.descriptionSize);
    const char *cause = CrashState::causeOf(fault.threadId);
    if (cause[0] != '\0') {
        line(trace);
        trace.text("cause: ").text(cause);
    }
    Platform::resolveModules(fault.pcs, fault.frameCount, modules);
    for (int i = 0; i < fault.frameCount; ++i) {
        line(trace);
        trace.character('#').decimal(uint64_t(i)).character(' ').hexDigits(fault.pcs[i], 16);
        trace.character(' ').text(modules[i].name).character('+').hex(modules[i].offset);
        if (fault.interrupted[i])
            trace.text(" (interrupted)");
    }
    writeModules(trace, fault.frameCount);
    line(trace);
    trace.text("end of crash trace");
    // The last line ends like every other, even when the buffer ran full.
    const char *end = Platform::lineEnd();
    size_t size = trace.size();
    size_t endLength = 0;
    while (end[endLength])
        ++endLength;
    if (size + endLength > capacity)
        size = capacity - endLength;
    for (size_t i = 0; i < endLength; ++i)
        out[size++] = end[i];
    return size;
}

void CrashReporter::report(const Fault &fault)
{
    CrashTime time;
    Platform::utcNow(&time.seconds, &time.millis);
    char *trace = traceBuffer + lineBreakRoom;
    const size_t size = renderTrace(fault, time, trace, sizeof traceBuffer - lineBreakRoom);
    Platform::appendToLog(trace, size, lineBreakRoom);
    const CrashState::Report *prepared = CrashState::report();
    if (!prepared || prepared->message.empty())
        return;
    const SendStatus sent =
        Platform::sendCrashMessage(prepared->message.data(), prepared->message.size(), CrashState::daemonWaitMs());
    // No daemon, a stranger's, or no close in time: the next daemon sends
    // it. One that read the message but closed too late sends it as well,
    // so a report goes at least once, seldom twice.
    if (sent != SendStatus::Taken)
        LeftReport::leave(prepared->keptHead, time.seconds, time.millis);
}

bool CrashReporter::takeCrash(uint64_t threadId)
{
    switch (CrashState::enter(threadId)) {
    case CrashState::Entry::First:
        return true;
    case CrashState::Entry::SameThread:
        return false;
    case CrashState::Entry::OtherThread:
        // One report per process: the owner's report ends it.
        waitForOwner();
        return false;
    }
    return false;
}

void CrashReporter::waitForOwner()
{
    const int ownerWaitMs = CrashState::ownerWaitMs();
    // With the default daemon wait of 2000 ms this is 10000 ms, so 200 sleeps. If the process
    // still runs after that, takeCrash() returns false and the caller goes on.
    for (int waited = 0; waited < ownerWaitMs; waited += 50)
        Platform::sleepMs(50);
}

} // namespace pelnora
