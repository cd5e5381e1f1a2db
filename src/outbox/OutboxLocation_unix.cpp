/*
 * Puts the outbox beside the log, with no older folder to empty.
 */
#include "outbox/OutboxLocation.h"

#include "outbox/Outbox.h"

QString OutboxLocation::folderFor(const QString &logPath)
{
    return Outbox::folderFor(logPath);
}

QString OutboxLocation::olderFolderFor(const QString &)
{
    return QString();
}
