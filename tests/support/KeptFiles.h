#pragma once

#include "message/ClientMessage.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// Kept reports as a daemon leaves them in an outbox, for tests that start
// with an outbox that holds some.
class KeptFiles
{
public:
    // Writes one with that log, kept at that time after that many failed
    // attempts; its path, or empty on failure.
    static QString write(const QString &folder, const ClientMessage &message, const QByteArray &log,
                         const QDateTime &keptAt = QDateTime::currentDateTimeUtc(), int attempts = 0);
    // The kept reports' file names in the folder, in name order.
    static QStringList list(const QString &folder);
    // The log a kept report holds.
    static QByteArray logOf(const QString &path);
};
