/*
 * Builds fixed test inputs: log bytes, filled crash messages, UTF-16 text and lock file contents.
 * The helpers keep nothing between calls, so their order does not matter. The proxied record
 * starts from the plain one, and the variant with a mark from the bare code units. Disk is touched
 * in lockFileNaming(), which reads its scratch file back through TestEnvironment.
 */
#include "support/TestData.h"

#include "support/TestEnvironment.h"

#include <QList>
#include <QLockFile>

QByteArray TestData::numberedLines(const QByteArray &prefix, int bytes)
{
    QByteArray lines;
    lines.reserve(bytes + prefix.size() + 32);
    while (lines.size() < bytes) {
        lines.append(prefix);
        // The number is the offset at which the line starts, as the prefix just appended is taken
        // off again: with the prefix "a " the first two lines are "a 0" and "a 5".
        lines.append(QByteArray::number(lines.size() - prefix.size()));
        lines.append("\r\n");
    }
    return lines;
}

QByteArray TestData::logWithEveryByte()
{
    QByteArray log("2026-12-16 first line of the log\r\n");
    for (int round = 0; round < 400; ++round) {
        for (int value = 0; value < 256; ++value)
            log += char(value);
        if (round % 100 == 0)
            log += "\r\n--boundary_.oOo._\r\n\r\n--\r\ncontent-type: text/plain\r\n\r\n";
    }
    log += QStringLiteral("\r\n中文日志\r\n").toUtf8();
    // The length is given because the text holds a NUL, at which a plain append would stop and
    // lose "tail".
    log.append("\r\n--not a boundary--\r\nend\0tail", 30);
    return log;
}

ClientMessage TestData::crashReport()
{
    ClientMessage message;
    message.type = QStringLiteral("crash");
    message.clientVersion = QStringLiteral("3.2.1");
    message.customerCode = QStringLiteral("客户-042");
    message.dongleID = QStringLiteral("DG-77");
    message.osVersion = QStringLiteral("Windows 10 专业版");
    message.remarks = QStringLiteral("程序崩溃了 \"quoted\"");
    message.remoteID = QStringLiteral("RM-9");
    message.realm = QStringLiteral("not sent");
    return message;
}

QByteArray TestData::utf16le(const QString &text)
{
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

QByteArray TestData::utf16leWithBom(const QString &text)
{
    return QByteArray("\xFF\xFE", 2) + utf16le(text);
}

QByteArray TestData::lockFileNaming(const QString &scratchPath, qint64 pid, const QByteArray &program)
{
    QLockFile lock(scratchPath);
    if (!lock.tryLock())
        return QByteArray();
    // Read while the lock is held, since unlocking removes the file. Lines after the first two
    // stay as QLockFile wrote them.
    QList<QByteArray> lines = TestEnvironment::readFile(scratchPath).split('\n');
    lock.unlock();
    if (lines.size() < 3)
        return QByteArray();
    lines[0] = QByteArray::number(pid);
    lines[1] = program;
    return lines.join('\n');
}

ClientMessage TestData::crashReportThroughProxy(quint16 proxyPort, const QString &remarks)
{
    ClientMessage message = crashReport();
    message.remarks = remarks;
    message.proxyType = QStringLiteral("1");
    message.host = QStringLiteral("127.0.0.1");
    message.port = QString::number(proxyPort);
    return message;
}

QJsonObject TestData::proxiedCrash(quint16 proxyPort, const QString &remarks)
{
    // The port is a JSON string, as a number would parse to an empty field.
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("crash")},
                       {QStringLiteral("clientVersion"), QStringLiteral("5.4.3")},
                       {QStringLiteral("osVersion"), QStringLiteral("Windows 10 Pro")},
                       {QStringLiteral("dongleID"), QStringLiteral("DG-1")},
                       {QStringLiteral("remoteID"), QStringLiteral("RM-2")},
                       {QStringLiteral("customerCode"), QStringLiteral("CU-3")},
                       {QStringLiteral("remarks"), remarks},
                       {QStringLiteral("proxyType"), QStringLiteral("1")},
                       {QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                       {QStringLiteral("port"), QString::number(proxyPort)}};
}
