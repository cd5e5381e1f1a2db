/*
 * Presents a file as a read-only device of fixed length: open records the size once, and readData
 * measures later reads against that size, not against the file's current one.
 */
#include "report/LogFileDevice.h"

#include <algorithm>

LogFileDevice::LogFileDevice(const QString &path, QObject *parent)
    : QIODevice(parent)
    , mFile(path)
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
    mSize = mFile.size();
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
    // Seeks only when the file's position has drifted from the device's.
    if (mFile.pos() == pos() || mFile.seek(pos()))
        read = std::max<qint64>(mFile.read(data, length), 0);
    // With 100 bytes due and 40 read, the last 60 become zeros; a failed seek or read yields all
    // zeros.
    std::fill(data + read, data + length, '\0');
    return length;
}

qint64 LogFileDevice::writeData(const char *, qint64)
{
    return -1;
}
