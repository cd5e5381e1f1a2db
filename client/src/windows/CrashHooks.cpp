// Windows side of the crash path: the unhandled-exception filter, abort's
// SIGABRT, the CRT's invalid-parameter and pure-call handlers, each on the
// faulting thread; the frames come from the unwind data and the modules'
// names from a table kept without the loader lock. A stack overflow is
// reported from a thread made in advance; when it leaves too little stack
// for the dispatch to reach frame handlers and the filter (under wine even
// with a stack guarantee), a vectored handler, which runs first, reports it
// and ends the process. What the application recovers from is no crash: a
// C++ exception that g++'s unwinder hands to the filter, an invalid
// parameter that the application's own handler lets fail, a heap-corruption
// code that it raised itself and resolves.
#include "../CrashHooks.h"

#include "pelnora/pelnora.h"

#include "../CrashReporter.h"
#include "../CrashState.h"
#include "../Platform.h"
#include "../TerminateHook.h"
#include "../TraceBuffer.h"
#include "ModuleTable.h"
#include "StackWalk.h"

#include <windows.h>

#include <csignal>
#include <cstdlib>

namespace pelnora {

namespace {

// Stack kept for the filter when the thread's stack overflows.
ULONG stackGuarantee = 64 * 1024;
const DWORD invalidCrtParameter = 0xC0000417;
const DWORD heapCorruption = 0xC0000374;
// What g++'s unwinder raises for a C++ exception (unwind-seh.c): an
// exception no frame catches reaches the filter with this code, and the
// runtime's filter lets it continue, so that std::terminate runs.
const DWORD gccThrow = 0x20474343;

// ntdll's image: the heap manager raises a corrupted heap's code from there.
ULONG_PTR ntdllLow = 0;
ULONG_PTR ntdllHigh = 0;

LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
void (*previousAbort)(int) = nullptr;
_invalid_parameter_handler previousInvalidParameter = nullptr;
_purecall_handler previousPureCall = nullptr;

CrashReporter::Fault fault;

// The stack overflow's hand-over to the worker thread.
struct OverflowJob
{
    EXCEPTION_POINTERS *pointers = nullptr;
    uint64_t thread = 0;
    StackWalk::Bounds bounds;
};
OverflowJob overflowJob;
HANDLE overflowRequest = nullptr;
HANDLE overflowDone = nullptr;
// Less stack than this left: the dispatch to frame handlers and the filter
// would overflow again, and the process would end with another code.
const ULONG_PTR dispatchReserve = 32 * 1024;

const char *exceptionName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_INT_OVERFLOW: return "EXCEPTION_INT_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_BREAKPOINT: return "EXCEPTION_BREAKPOINT";
    case EXCEPTION_SINGLE_STEP: return "EXCEPTION_SINGLE_STEP";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case EXCEPTION_FLT_INVALID_OPERATION: return "EXCEPTION_FLT_INVALID_OPERATION";
    case EXCEPTION_FLT_OVERFLOW: return "EXCEPTION_FLT_OVERFLOW";
    case EXCEPTION_FLT_UNDERFLOW: return "EXCEPTION_FLT_UNDERFLOW";
    case EXCEPTION_FLT_INEXACT_RESULT: return "EXCEPTION_FLT_INEXACT_RESULT";
    case EXCEPTION_FLT_DENORMAL_OPERAND: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case EXCEPTION_FLT_STACK_CHECK: return "EXCEPTION_FLT_STACK_CHECK";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case EXCEPTION_INVALID_DISPOSITION: return "EXCEPTION_INVALID_DISPOSITION";
    case EXCEPTION_GUARD_PAGE: return "EXCEPTION_GUARD_PAGE";
    case EXCEPTION_INVALID_HANDLE: return "EXCEPTION_INVALID_HANDLE";
    case 0xC0000374: return "STATUS_HEAP_CORRUPTION";
    case 0xC0000409: return "STATUS_STACK_BUFFER_OVERRUN";
    case 0xC0000417: return "STATUS_INVALID_CRT_PARAMETER";
    case 0xE06D7363: return "Microsoft C++ exception";
    default: return "exception";
    }
}

// "fault: EXCEPTION_ACCESS_VIOLATION (0xc0000005), write at address 0x0"
void describe(const EXCEPTION_RECORD &record)
{
    TraceBuffer text(fault.description, sizeof fault.description);
    text.text("fault: ").text(exceptionName(record.ExceptionCode)).text(" (").hex(record.ExceptionCode).text("), ");
    const bool memory = record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION
                        || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR;
    if (memory && record.NumberParameters >= 2) {
        const ULONG_PTR kind = record.ExceptionInformation[0];
        text.text(kind == 0 ? "read" : kind == 1 ? "write" : kind == 8 ? "execute" : "access");
        text.text(" at address ").hex(record.ExceptionInformation[1]);
    } else {
        text.text("at address ").hex(uint64_t(reinterpret_cast<uintptr_t>(record.ExceptionAddress)));
    }
    fault.descriptionSize = text.size();
}

void describe(const char *what)
{
    TraceBuffer text(fault.description, sizeof fault.description);
    text.text("fault: ").text(what);
    fault.descriptionSize = text.size();
}

void record(uint64_t thread, const CONTEXT &context, const StackWalk::Bounds &bounds,
            const EXCEPTION_RECORD *record, const char *what)
{
    fault.threadId = thread;
    if (record)
        describe(*record);
    else
        describe(what);
    fault.frameCount = StackWalk::walk(context, bounds, fault.pcs, CrashReporter::MaxFrames);
    CrashReporter::report(fault);
}

DWORD WINAPI overflowWorker(void *)
{
    for (;;) {
        WaitForSingleObject(overflowRequest, INFINITE);
        record(overflowJob.thread, *overflowJob.pointers->ContextRecord, overflowJob.bounds,
               overflowJob.pointers->ExceptionRecord, nullptr);
        SetEvent(overflowDone);
    }
}

// A stack overflow is reported from the worker thread: the overflowing
// thread has too little stack for the walk and the trace.
void reportOverflow(EXCEPTION_POINTERS *pointers, uint64_t thread)
{
    overflowJob.pointers = pointers;
    overflowJob.thread = thread;
    overflowJob.bounds = StackWalk::currentThread();
    SetEvent(overflowRequest);
    WaitForSingleObject(overflowDone, DWORD(CrashState::daemonWaitMs()) + 5000);
}

bool leavesDispatchRoom(const EXCEPTION_POINTERS *pointers)
{
    return pointers->ContextRecord->Rsp - StackWalk::currentThread().low >= dispatchReserve;
}

// Vectored handlers run before any frame handler. A corrupted heap is
// reported here, once, since it never reaches the filter. A stack overflow with
// room left for the dispatch (a stack guarantee that works) goes on to the
// frame handlers, which may resolve it, and reaches the filter if none
// does. With less, the dispatch would only overflow again and nothing after
// this handler can run: it is reported here, and the process ends.
bool raisedByHeapManager(const EXCEPTION_RECORD &record)
{
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(record.ExceptionAddress);
    return record.ExceptionCode == heapCorruption && address >= ntdllLow && address < ntdllHigh;
}

void findNtdll()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return;
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(ntdll);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(reinterpret_cast<const BYTE *>(ntdll) + dos->e_lfanew);
    ntdllLow = reinterpret_cast<ULONG_PTR>(ntdll);
    ntdllHigh = ntdllLow + nt->OptionalHeader.SizeOfImage;
}

LONG CALLBACK onVectored(EXCEPTION_POINTERS *pointers)
{
    // Windows ends the process for a corrupted heap without the filter. The
    // same code raised by the application goes its way, to the filter when
    // nothing resolves it.
    if (raisedByHeapManager(*pointers->ExceptionRecord)) {
        const uint64_t thread = Platform::threadId();
        if (CrashReporter::takeCrash(thread))
            record(thread, *pointers->ContextRecord, StackWalk::currentThread(), pointers->ExceptionRecord, nullptr);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW || !overflowRequest
        || leavesDispatchRoom(pointers))
        return EXCEPTION_CONTINUE_SEARCH;
    const uint64_t thread = Platform::threadId();
    if (!CrashReporter::takeCrash(thread))
        return EXCEPTION_CONTINUE_SEARCH;
    reportOverflow(pointers, thread);
    TerminateProcess(GetCurrentProcess(), EXCEPTION_STACK_OVERFLOW);
    return EXCEPTION_CONTINUE_SEARCH;
}

// A C++ exception of g++'s that no frame caught: the filter before ours
// (the runtime's own) lets it continue, and without one we do, so that the
// unwinder calls std::terminate, which reports it with its type as on every
// other thread. A filter that decides otherwise makes it a crash.
bool continuesGccThrow(EXCEPTION_POINTERS *pointers, LONG *decision)
{
    const EXCEPTION_RECORD &record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != gccThrow || (record.ExceptionFlags & EXCEPTION_NONCONTINUABLE))
        return false;
    *decision = previousFilter ? previousFilter(pointers) : EXCEPTION_CONTINUE_EXECUTION;
    return *decision == EXCEPTION_CONTINUE_EXECUTION;
}

// No frame handler resolved the exception.
LONG WINAPI onException(EXCEPTION_POINTERS *pointers)
{
    LONG decision = EXCEPTION_CONTINUE_SEARCH;
    if (continuesGccThrow(pointers, &decision))
        return decision;
    const uint64_t thread = Platform::threadId();
    if (!CrashReporter::takeCrash(thread))
        return EXCEPTION_CONTINUE_SEARCH;
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW && overflowRequest) {
        reportOverflow(pointers, thread);
        if (!leavesDispatchRoom(pointers))
            TerminateProcess(GetCurrentProcess(), EXCEPTION_STACK_OVERFLOW);
    } else {
        record(thread, *pointers->ContextRecord, StackWalk::currentThread(), pointers->ExceptionRecord, nullptr);
    }
    // The application's filter runs next; then the system's error reporting
    // (or a debugger) sees the exception, and the process ends with its code.
    if (previousFilter)
        return previousFilter(pointers);
    return EXCEPTION_CONTINUE_SEARCH;
}

bool isHandler(void (*handler)(int))
{
    return handler && handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR;
}

void onAbort(int sig)
{
    CrashHooks::reportHere("SIGABRT (abort)");
    if (isHandler(previousAbort))
        previousAbort(sig);
    // Returning lets abort() end the process, with exit code 3.
}

// The application's own handler decides first: when it returns, the call
// fails with EINVAL and the program goes on.
void onInvalidParameter(const wchar_t *expression, const wchar_t *function, const wchar_t *file,
                        unsigned int line, uintptr_t reserved)
{
    if (previousInvalidParameter) {
        previousInvalidParameter(expression, function, file, line, reserved);
        return;
    }
    CrashHooks::reportHere("invalid parameter passed to a C runtime function");
    CrashHooks::runtimeExit(PELNORA_EVENT_INVALID_PARAMETER);
}

// __fastfail: the system ends the process with STATUS_STACK_BUFFER_OVERRUN
// (0xC0000409) and the code as its parameter; nothing in the process runs.
[[noreturn]] void failFast(unsigned int code)
{
    __asm__ __volatile__("int $0x29" : : "c"(code) : "memory");
    __builtin_unreachable();
}

void onPureCall()
{
    CrashHooks::reportHere("pure virtual function call");
    if (previousPureCall)
        previousPureCall();
    std::abort();
}

} // namespace

bool CrashHooks::install()
{
    if (!ModuleTable::install())
        return false;
    findNtdll();
    bool ok = false;
    equipThread(&ok);
    overflowRequest = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    overflowDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE worker = CreateThread(nullptr, 256 * 1024, &overflowWorker, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (worker)
        CloseHandle(worker);
    else
        overflowRequest = nullptr;
    AddVectoredExceptionHandler(1, &onVectored);
    previousFilter = SetUnhandledExceptionFilter(&onException);
    previousAbort = std::signal(SIGABRT, &onAbort);
    if (previousAbort == &onAbort)
        previousAbort = nullptr;
    previousInvalidParameter = _set_invalid_parameter_handler(&onInvalidParameter);
    previousPureCall = _set_purecall_handler(&onPureCall);
    TerminateHook::install();
    return true;
}

// Frames from here: the caller's own frames follow ours. Only the owner
// writes the context, so two threads aborting at once do not mix.
bool CrashHooks::reportHere(const char *what)
{
    const uint64_t thread = Platform::threadId();
    if (!CrashReporter::takeCrash(thread))
        return false;
    static CONTEXT context;
    RtlCaptureContext(&context);
    record(thread, context, StackWalk::currentThread(), nullptr, what);
    return true;
}

void CrashHooks::terminate(unsigned int exitCode)
{
    TerminateProcess(GetCurrentProcess(), exitCode);
    for (;;)
        Sleep(INFINITE);
}

// As the Universal CRT's release build ends the process when no handler
// took the event (_invoke_watson, abort): fail-fast where the system has it
// (Windows 8 and later), else the event's own status.
void CrashHooks::runtimeExit(int event)
{
    const bool invalidParameter = event == PELNORA_EVENT_INVALID_PARAMETER;
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE))
        failFast(invalidParameter ? FAST_FAIL_INVALID_ARG : FAST_FAIL_FATAL_APP_EXIT);
    terminate(invalidParameter ? invalidCrtParameter : 3);
}

void *CrashHooks::equipThread(bool *ok)
{
    ULONG size = stackGuarantee;
    *ok = SetThreadStackGuarantee(&size) != 0;
    return nullptr;
}

void CrashHooks::releaseThread(void *)
{
}

} // namespace pelnora

