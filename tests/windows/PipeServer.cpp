/*
 * Serves one named-pipe client on a worker thread and keeps what it sent. start() creates the pipe
 * and event, then serve() connects, reads in chunks and disconnects, using overlapped calls so
 * that each wait can time out. The worker writes the results without a lock, so read them only
 * after wait() returns.
 */
#include "PipeServer.h"

PipeServer::PipeServer(const QString &name, int timeoutMs)
    : mName(QStringLiteral("\\\\.\\pipe\\") + name)
    , mTimeoutMs(timeoutMs)
{
}

PipeServer::~PipeServer()
{
    // The thread uses both handles, so it must end before they are closed.
    wait();
    if (mPipe != INVALID_HANDLE_VALUE)
        CloseHandle(mPipe);
    if (mEvent)
        CloseHandle(mEvent);
}

bool PipeServer::start()
{
    // No buffer, as QLocalServer makes the daemon's pipe: a write completes
    // when the server reads.
    mPipe = CreateNamedPipeW(reinterpret_cast<const wchar_t *>(mName.utf16()),
                             PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0,
                             0, nullptr);
    // Manual reset, so each operation resets it first; one event is enough because connect and
    // reads never overlap.
    mEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (mPipe == INVALID_HANDLE_VALUE || !mEvent)
        return false;
    mThread = std::thread([this] { serve(); });
    return true;
}

void PipeServer::wait()
{
    if (mThread.joinable())
        mThread.join();
}

void PipeServer::serve()
{
    if (!connectClient())
        return;
    char buffer[4096];
    for (;;) {
        const DWORD got = readSome(buffer, sizeof buffer);
        if (got == 0)
            break;
        // A pipe server may impersonate its client once it has read from it.
        if (mReceived.isEmpty())
            mImpersonationLevel = impersonate();
        mReceived.append(buffer, int(got));
        // Only a read's last byte is tested: a '}' inside a chunk doesn't end the loop.
        if (buffer[got - 1] == '}')
            break;
    }
    DisconnectNamedPipe(mPipe);
}

bool PipeServer::connectClient()
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = mEvent;
    ResetEvent(mEvent);
    if (ConnectNamedPipe(mPipe, &overlapped))
        return true;
    const DWORD error = GetLastError();
    // The client came between creation and this call; no event will be signalled, so waiting would
    // time out.
    if (error == ERROR_PIPE_CONNECTED)
        return true;
    if (error != ERROR_IO_PENDING)
        return false;
    DWORD unused = 0;
    if (WaitForSingleObject(mEvent, DWORD(mTimeoutMs)) != WAIT_OBJECT_0) {
        CancelIo(mPipe);
        GetOverlappedResult(mPipe, &overlapped, &unused, TRUE);
        return false;
    }
    return GetOverlappedResult(mPipe, &overlapped, &unused, FALSE);
}

DWORD PipeServer::readSome(char *buffer, DWORD size)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = mEvent;
    ResetEvent(mEvent);
    DWORD got = 0;
    if (!ReadFile(mPipe, buffer, size, nullptr, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return 0;
        if (WaitForSingleObject(mEvent, DWORD(mTimeoutMs)) != WAIT_OBJECT_0) {
            CancelIo(mPipe);
            // Waits out the cancelled read, since the system may still write to the buffer and
            // this stack frame's OVERLAPPED.
            GetOverlappedResult(mPipe, &overlapped, &got, TRUE);
            return 0;
        }
    }
    // Gives the count for immediate and pending reads alike.
    return GetOverlappedResult(mPipe, &overlapped, &got, FALSE) ? got : 0;
}

int PipeServer::impersonate()
{
    if (!ImpersonateNamedPipeClient(mPipe))
        return -1;
    int level = -1;
    HANDLE token = nullptr;
    // TRUE checks access as the process, because a low impersonation level could deny opening the
    // token.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        SECURITY_IMPERSONATION_LEVEL granted = SecurityAnonymous;
        DWORD size = 0;
        if (GetTokenInformation(token, TokenImpersonationLevel, &granted, sizeof granted, &size))
            level = int(granted);
        CloseHandle(token);
    }
    RevertToSelf();
    return level;
}
