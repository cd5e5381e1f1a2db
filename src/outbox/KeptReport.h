#pragma once

#include "message/ClientMessage.h"

#include <QDateTime>
#include <QString>

class QIODevice;

// A report whose upload got no answer, as one file of the outbox: a first
// line that names the format, one line of JSON (when it was kept, the name
// its log went up under, the log's length, and the report's fields without
// the proxy's settings, of which only the kind is kept: the password never
// reaches the disk), then the log's bytes to the end of the file.
struct KeptReport
{
    static const QByteArray magic;
    // Longer header lines are not the outbox's: no client message is this long.
    static constexpr qint64 maxHeaderBytes = 4 * 1024 * 1024;

    QString path;
    QDateTime keptAt;
    QString logName;
    // Where the log's bytes begin in the file, and how many there are.
    qint64 logOffset = 0;
    qint64 logSize = 0;
    // The form fields and proxyType; the other proxy settings stay empty.
    ClientMessage fields;

    // The report's own proxy needs settings that were not kept (a host, a
    // user, a password): it waits for those of a newer message.
    bool needsProxySettings() const;

    // The first lines, up to the log; the log follows them.
    QByteArray header() const;
    // Reads the file's first lines; false, with why, when the file is not a
    // whole kept report (another format, cut short, not JSON).
    static bool read(const QString &path, KeptReport &report, QString *why);
};
