/*
 * Watches a process through its handle, which Windows signals at the end, and emits ended() with
 * the exit code from the event loop. open() refuses other users' processes and closes their handle
 * itself; otherwise the new object owns the handle until its destructor. While it is open, Windows
 * does not give the process id to another process.
 */
#include "watch/WatchedProcess.h"

#include <QWinEventNotifier>

#include <windows.h>

namespace {

// The user a process runs as, compared by SID.
bool sameUserAs(HANDLE process, HANDLE other)
{
    // The system writes the SID behind TOKEN_USER and points to it, so the buffer needs room for
    // both, and both buffers must live until EqualSid.
    union Info {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    };
    Info infos[2];
    const HANDLE processes[2] = {process, other};
    for (int i = 0; i < 2; ++i) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(processes[i], TOKEN_QUERY, &token))
            return false;
        DWORD size = 0;
        const bool ok = GetTokenInformation(token, TokenUser, &infos[i], sizeof infos[i], &size);
        CloseHandle(token);
        if (!ok)
            return false;
    }
    return EqualSid(infos[0].user.User.Sid, infos[1].user.User.Sid);
}

} // namespace

WatchedProcess *WatchedProcess::open(qint64 processId, QObject *parent, QString *why)
{
    // SYNCHRONIZE lets the notifier wait on the handle; the limited query right covers the times
    // and exit code.
    const HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId));
    if (!process) {
        *why = QStringLiteral("it cannot be opened (error %1)").arg(GetLastError());
        return nullptr;
    }
    if (!sameUserAs(process, GetCurrentProcess())) {
        CloseHandle(process);
        *why = QStringLiteral("it does not run as the daemon's user");
        return nullptr;
    }
    return new WatchedProcess(process, parent);
}

bool WatchedProcess::ownsThread(qint64 processId, qint64 threadId)
{
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, DWORD(threadId));
    if (!thread)
        return false;
    const DWORD owner = GetProcessIdOfThread(thread);
    CloseHandle(thread);
    // An owner of 0 means the query failed.
    return owner != 0 && qint64(owner) == processId;
}

WatchedProcess::WatchedProcess(void *handle, QObject *parent)
    : QObject(parent)
    , mHandle(handle)
{
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    // Joins the two halves: high 1 and low 5 give 4294967301. If the call fails, the start stays
    // 0, unknown.
    if (GetProcessTimes(static_cast<HANDLE>(handle), &created, &exited, &kernel, &user))
        mStartTime = quint64(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    auto *notifier = new QWinEventNotifier(static_cast<HANDLE>(handle), this);
    connect(notifier, &QWinEventNotifier::activated, this, &WatchedProcess::onSignalled);
}

WatchedProcess::~WatchedProcess()
{
    // The notifier, a child, lets go of the handle first.
    qDeleteAll(findChildren<QWinEventNotifier *>());
    CloseHandle(static_cast<HANDLE>(mHandle));
}

// Once: a process ends once.
void WatchedProcess::onSignalled()
{
    // The handle stays signalled once the process has ended, so an enabled notifier would fire
    // again.
    for (QWinEventNotifier *notifier : findChildren<QWinEventNotifier *>())
        notifier->setEnabled(false);
    DWORD code = 0;
    // Without an exit code ended() is not emitted.
    if (!GetExitCodeProcess(static_cast<HANDLE>(mHandle), &code))
        return;
    emit ended(quint32(code));
}
