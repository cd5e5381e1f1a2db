#include "report/LogFileDevice.h"

#include <algorithm>

LogFileDevice::LogFileDevice(const QString &path, QObject *parent)
    : LogFileDevice(path, 0, -1, parent)
{
}

LogFileDevice::LogFileDevice(const QString &path, qint64 offset, qint64 length, QObject *parent)
    : QIODevice(parent)
    , mFile(path)
    , mOffset(std::max<qint64>(offset, 0))
    , mLength(length)
{
}

LogFileDevice::~LogFileDevice() = default;

bool LogFileDevice::open(OpenMode mode)
{
    if ((mode & (ReadWrite | Append | Truncate)) != ReadOnly) {
        setErrorString(QStringLiteral("the log file opens only for reading"));
        return false;
    }
    if (!mFile.open(QIODevice::ReadOnly)) {
        setErrorString(mFile.errorString());
        return false;
    }
    mSize = std::max<qint64>(mFile.size() - mOffset, 0);
    if (mLength >= 0)
        mSize = std::min(mSize, mLength);
    return QIODevice::open(ReadOnly | Unbuffered);
}

void LogFileDevice::close()
{
    QIODevice::close();
    mFile.close();
}

qint64 LogFileDevice::size() const
{
    return mSize;
}

QString LogFileDevice::fileName() const
{
    return mFile.fileName();
}

qint64 LogFileDevice::readData(char *data, qint64 maxSize)
{
    const qint64 length = std::min(maxSize, mSize - pos());
    if (length <= 0)
        return 0;
    qint64 read = 0;
    const qint64 at = mOffset + pos();
    if (mFile.pos() == at || mFile.seek(at))
        read = std::max<qint64>(mFile.read(data, length), 0);
    std::fill(data + read, data + length, '\0');
    return length;
}

qint64 LogFileDevice::writeData(const char *, qint64)
{
    return -1;
}
