#pragma once

#include "message/ClientMessage.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <memory>

// A report in the outbox: one file, or a report kept in memory when no file
// can be written. The file is a first line that names the format, one line
// of JSON (when it was kept, the name its log goes up under, the log's
// length, and the report's fields with the proxy's kind, host and port, but
// never its user name or password, of which only the fact that there was a
// user name is kept), then the log's bytes to the end of the file.
//
// Files are named <stem>.report, and <stem>-a<N>.report once N attempts
// failed: the stem is the time it was kept, the process that kept it and a
// number of that process's (0 for one that a crashing application left
// itself); its claim is <stem>.claim beside it.
struct KeptReport
{
    static const QByteArray magic;
    // Longer header lines are not the outbox's: no client message is this long.
    static constexpr qint64 maxHeaderBytes = 4 * 1024 * 1024;
    static const QString suffix;

    // Empty for a report kept in memory.
    QString path;
    QString stem;
    int attempts = 0;
    QDateTime keptAt;
    // When the file was last written.
    QDateTime fileTime;
    // What its age counts from: keptAt, unless that lies in the future (a
    // clock that was ahead); then when that was first seen.
    QDateTime agedFrom;
    QString logName;
    // Where the log's bytes begin in the file, and how many there are.
    qint64 logOffset = 0;
    qint64 logSize = 0;
    // The form fields and the proxy's kind, host and port.
    ClientMessage fields;
    // The proxy was given a user name, which was not kept.
    bool proxyLogin = false;
    // The log of a report kept in memory.
    std::shared_ptr<const QByteArray> memoryLog;

    bool inMemory() const { return memoryLog != nullptr; }
    // The file's name, or what a report in memory is called in the trace.
    QString name() const;
    // The report's own proxy needs settings that were not kept (a user and
    // password, or a host that an older daemon did not keep): it waits for
    // those of a newer message.
    bool needsProxySettings() const;
    // What the file takes on disk.
    qint64 bytes() const { return logOffset + logSize; }

    // The fields a kept report holds of a message.
    static KeptReport of(const ClientMessage &message);
    // The first lines, up to the log; the log follows them.
    QByteArray header() const;

    // Reads the file's first lines; false, with why, when the file is not a
    // whole kept report (another format, cut short, not JSON). cutShort is
    // set when the file is the start of one: a write that did not end.
    static bool read(const QString &path, KeptReport &report, QString *why, bool *cutShort = nullptr);
    static QString fileName(const QString &stem, int attempts);
    // The stem and attempts of a kept report's file name; false for another name.
    static bool parseName(const QString &fileName, QString *stem, int *attempts);
    static QString claimName(const QString &stem);
};
