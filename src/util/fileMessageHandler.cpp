#include "util/fileMessageHandler.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

namespace {
// Serialises whole lines across threads; also guards logDirectory().
QMutex &handlerMutex()
{
    static QMutex mutex;
    return mutex;
}

QString &logDirectory()
{
    static QString dir;
    return dir;
}

QString levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return QStringLiteral("Debug:");
    case QtWarningMsg:
        return QStringLiteral("Warning:");
    case QtCriticalMsg:
        return QStringLiteral("Critical:");
    case QtFatalMsg:
        return QStringLiteral("Fatal:");
    default:
        return QString();
    }
}

// The program's folder is known only once an application object exists;
// before that, the working directory stands in, not the file system's root.
QString defaultLogDirectory()
{
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
}

QString logFilePath()
{
    const QString &dir = logDirectory();
    return (dir.isEmpty() ? defaultLogDirectory() : dir) + QStringLiteral("/log.log");
}
} // namespace

void setFileMessageHandlerDirectory(const QString &dir)
{
    QMutexLocker lock(&handlerMutex());
    logDirectory() = dir;
}

void fileMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    QMutexLocker lock(&handlerMutex());

    const QString level = levelWord(type);
    const QString timestamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    const QString contextText = QStringLiteral("File:(%1) Line:(%2)")
                                    .arg(QString::fromUtf8(context.file))
                                    .arg(context.line);
    // The message goes in last, so placeholders inside it stay as they are.
    const QString line = QStringLiteral("%1 %2 %3 %4").arg(timestamp).arg(level).arg(contextText).arg(msg);

    // Opened and closed per message, so the file may be moved away at any time.
    // No text mode: the line end is "\r\n" on every platform.
    QFile file(logFilePath());
    file.open(QIODevice::WriteOnly | QIODevice::Append);
    QTextStream stream(&file);
    stream << line << QLatin1String("\r\n");
    file.flush();
    file.close();
}
