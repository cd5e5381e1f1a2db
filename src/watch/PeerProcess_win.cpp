#include "watch/PeerProcess.h"

#include <QLocalSocket>

#include <windows.h>

qint64 PeerProcess::idOf(const QLocalSocket &socket)
{
    // Qt's descriptor of a local socket on Windows is the pipe's handle.
    const HANDLE pipe = reinterpret_cast<HANDLE>(socket.socketDescriptor());
    ULONG client = 0;
    if (pipe == INVALID_HANDLE_VALUE || !pipe || !GetNamedPipeClientProcessId(pipe, &client))
        return -1;
    return qint64(client);
}
