#include "outbox/SnapshotStore.h"

#include "util/PrivateFiles.h"

#include <algorithm>
#include <cstring>

std::unique_ptr<SnapshotStore> SnapshotStore::inFile(std::unique_ptr<QFile> file, const QString &path,
                                                     qint64 logOffset)
{
    std::unique_ptr<SnapshotStore> store(new SnapshotStore);
    store->mReader.setFileName(path);
    store->mWriter = std::move(file);
    store->mLogOffset = logOffset;
    return store;
}

std::unique_ptr<SnapshotStore> SnapshotStore::inMemory(qint64 capacity)
{
    std::unique_ptr<SnapshotStore> store(new SnapshotStore);
    store->mMemory = std::make_shared<QByteArray>();
    store->mMemory->reserve(int(capacity));
    return store;
}

SnapshotStore::~SnapshotStore()
{
    close();
}

bool SnapshotStore::append(const QByteArray &bytes, QString *why)
{
    if (!mMemory && !mWriter->isOpen()) {
        *why = QStringLiteral("the file was closed");
        return false;
    }
    if (mMemory) {
        mMemory->append(bytes);
        mSize += bytes.size();
        return true;
    }
    // A failed write may have put part of it there: the next one starts over.
    // A short write says nothing; the next one says why.
    qint64 written = 0;
    if (!mWriter->seek(mLogOffset + mSize))
        written = -1;
    while (written >= 0 && written < bytes.size()) {
        const qint64 more = mWriter->write(bytes.constData() + written, bytes.size() - written);
        written = more > 0 ? written + more : -1;
    }
    if (written < 0) {
        *why = mWriter->errorString();
        return false;
    }
    mSize += bytes.size();
    return true;
}

qint64 SnapshotStore::readAt(qint64 at, char *data, qint64 maxSize)
{
    const qint64 length = std::min(maxSize, mSize - at);
    if (length <= 0)
        return 0;
    if (mMemory) {
        std::memcpy(data, mMemory->constData() + at, size_t(length));
        return length;
    }
    if ((!mReader.isOpen() && !mReader.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        || !mReader.seek(mLogOffset + at))
        return 0;
    return std::max<qint64>(mReader.read(data, length), 0);
}

bool SnapshotStore::finish(QString *why)
{
    if (!mWriter || !mWriter->isOpen())
        return true;
    const bool flushed = PrivateFiles::flush(*mWriter, why);
    mWriter->close();
    return flushed;
}

void SnapshotStore::close()
{
    if (mWriter)
        mWriter->close();
    mReader.close();
}
