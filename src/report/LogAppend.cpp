#include "report/LogAppend.h"

#include <QDebug>
#include <QFile>

bool LogAppend::line(const QString &path, const QString &text)
{
    QFile log(path);
    if (!log.open(QIODevice::ReadWrite | QIODevice::Append)) {
        qDebug() << "cannot append to the log" << path << ":" << log.errorString() << Qt::endl;
        return false;
    }
    QByteArray bytes = text.toUtf8() + "\r\n";
    const qint64 size = log.size();
    char last = '\n';
    if (size > 0 && log.seek(size - 1) && log.getChar(&last) && last != '\n')
        bytes.prepend("\r\n");
    return log.write(bytes) == bytes.size();
}
