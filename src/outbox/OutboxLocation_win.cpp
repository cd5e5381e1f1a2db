#include "outbox/OutboxLocation.h"

#include "outbox/Outbox.h"

#include <QStandardPaths>

// Qt's generic data location on Windows is the user's local application
// data (FOLDERID_LocalAppData), which the client library also asks for.
QString OutboxLocation::folderFor(const QString &)
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Pelnora/outbox");
}

QString OutboxLocation::olderFolderFor(const QString &logPath)
{
    return Outbox::folderFor(logPath);
}
