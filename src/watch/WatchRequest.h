#pragma once

#include "message/ClientMessage.h"

#include <QByteArray>
#include <QString>

// A process's request to be watched, as the main application sends it: its
// id, its main thread's, how long that thread may take no window messages
// before the application counts as hung, and the fields of a crash report.
// It holds neither "crash" nor "quit", so that a daemon that does not know
// it ignores it. The process sends it once more as it ends by itself
// ("ending"): its end is then no kill, whatever its window was doing.
struct WatchRequest
{
    qint64 processId = -1;
    qint64 mainThreadId = -1;
    int hangMs = 10000;
    bool endingOnItsOwn = false;
    // When the process started, as the watch list keeps it; 0 when unknown.
    quint64 startTime = 0;
    ClientMessage fields;

    // False for any other text, and for a request without a process id.
    static bool parse(const QString &text, WatchRequest &request);
    // The request as the watch list keeps it: without the proxy's user name
    // and password.
    QByteArray keptText() const;
};
