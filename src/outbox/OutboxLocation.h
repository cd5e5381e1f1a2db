#pragma once

#include <QString>

// Where this user's daemon keeps the reports of the log at logPath. On Linux
// the outbox lies beside the log, which is the user's own. On Windows the
// log's folder (C:/Pelnora/Log) is every user's: the outbox is the user's
// own %LOCALAPPDATA%/Pelnora/outbox, and the folder beside the log, where
// an older daemon kept reports for all, is taken over from.
class OutboxLocation
{
public:
    static QString folderFor(const QString &logPath);
    // Empty when there is none.
    static QString olderFolderFor(const QString &logPath);
};
