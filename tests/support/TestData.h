#pragma once

#include "message/ClientMessage.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Inputs that several tests share.
class TestData
{
public:
    // A log that only a byte-for-byte transfer leaves intact: a first line,
    // every byte value many times over (NUL and CR LF among them), Chinese in
    // UTF-8, and lines that look like multipart framing.
    static QByteArray logWithEveryByte();

    // A log of numbered CR LF lines, the first `bytes` bytes of it and up to
    // the end of that line. Made in one buffer: appending line by line to a
    // growing array copies it each time under the sanitizers.
    static QByteArray numberedLines(const QByteArray &prefix, int bytes);

    // A crash report as the main application fills it: every uploaded field
    // set, Chinese and quotes among them, and a realm that is never sent;
    // no proxy.
    static ClientMessage crashReport();

    // crashReport() with those remarks, its upload through an HTTP proxy on
    // loopback at that port (no user name).
    static ClientMessage crashReportThroughProxy(quint16 proxyPort, const QString &remarks);

    // A crash message whose upload goes through an HTTP proxy on loopback
    // at that port (a collector takes proxy requests as well).
    static QJsonObject proxiedCrash(quint16 proxyPort, const QString &remarks = QStringLiteral("dispatch"));

    // Text as UTF-16 little-endian code units, without a byte-order mark and
    // with one.
    static QByteArray utf16le(const QString &text);
    static QByteArray utf16leWithBom(const QString &text);

    // A lock file as QLockFile writes it on this machine, naming another
    // process and program; made by locking and unlocking scratchPath.
    // Empty when that fails.
    static QByteArray lockFileNaming(const QString &scratchPath, qint64 pid, const QByteArray &program);
};
