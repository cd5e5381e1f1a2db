#pragma once

#include "watch/WatchRequest.h"

#include <QString>

#include <vector>

// The processes a daemon watches, one file each in a folder of the user's
// own, so that a daemon that starts later (after a quit, a kill, a new
// login's first start) watches them on. A file is named after the process
// and its start, "<pid>-<start>.watch" (an id that the system has given to
// another process since names another start), and holds the newest request
// without the proxy's user name and password. The library reads the names:
// a process is watched while its file is there and a daemon runs.
class WatchList
{
public:
    // Empty: nothing is kept.
    explicit WatchList(const QString &folder);

    QString folder() const { return mFolder; }
    void keep(const WatchRequest &request);
    void remove(qint64 processId, quint64 startTime);
    // What an earlier daemon kept; files it cannot read are removed.
    std::vector<WatchRequest> kept();

    static QString fileName(qint64 processId, quint64 startTime);

private:
    QString mFolder;
};
