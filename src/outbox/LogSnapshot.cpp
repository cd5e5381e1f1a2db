#include "outbox/LogSnapshot.h"

#include "outbox/SnapshotStore.h"

#include <algorithm>
#include <cstring>

namespace {

// A cut log starts at the first whole line, when one starts this soon.
const qint64 lineSearchBytes = 64 * 1024;

QString sizeText(qint64 bytes)
{
    return QString::number(bytes) + QStringLiteral(" bytes");
}

} // namespace

std::unique_ptr<LogSnapshot> LogSnapshot::open(const QString &path, qint64 keepBytes, QString *why)
{
    std::unique_ptr<LogSnapshot> snapshot(new LogSnapshot);
    snapshot->mLive.setFileName(path);
    if (!snapshot->mLive.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        *why = snapshot->mLive.errorString();
        return nullptr;
    }
    snapshot->mSize = snapshot->mLive.size();
    if (snapshot->mSize > keepBytes) {
        qint64 from = snapshot->mSize - keepBytes;
        const qint64 lineEnd = snapshot->readLive(from, lineSearchBytes).indexOf('\n');
        if (lineEnd >= 0 && from + lineEnd + 1 < snapshot->mSize)
            from += lineEnd + 1;
        snapshot->mKeepFrom = from;
        snapshot->mCutMark =
            QStringLiteral("[pelnora-outbox] the log was cut for keeping: its first %1 of %2 are left out")
                .arg(sizeText(from), sizeText(snapshot->mSize))
                .toUtf8()
            + "\r\n";
    }
    return snapshot;
}

LogSnapshot::~LogSnapshot() = default;

void LogSnapshot::keepIn(std::unique_ptr<SnapshotStore> store, RoomMaker makeRoom, Fallback fallback)
{
    const QMutexLocker locked(&mLock);
    mStore = std::move(store);
    mMakeRoom = std::move(makeRoom);
    mFallback = std::move(fallback);
    // A store that fails is replaced once at most; the mark goes first into
    // whichever takes it.
    while (mStore && !mCutMark.isEmpty() && mStore->size() == 0 && !appendLocked(mCutMark)) {
    }
}

bool LogSnapshot::copyNext()
{
    const QMutexLocker locked(&mLock);
    return copyLocked();
}

bool LogSnapshot::copyLocked()
{
    const qint64 left = mSize - mKeepFrom - mCopied;
    if (!mStore || left <= 0)
        return false;
    const QByteArray piece = readLive(mKeepFrom + mCopied, std::min(left, chunkBytes));
    if (appendLocked(piece))
        mCopied += piece.size();
    return mStore && mCopied < mSize - mKeepFrom;
}

// The store's own bytes start with the cut line: what it holds of the log
// is its size less that line.
bool LogSnapshot::appendLocked(const QByteArray &bytes)
{
    QString why;
    if (mStore->append(bytes, &why))
        return true;
    while (mMakeRoom && mMakeRoom(why)) {
        if (mStore->append(bytes, &why))
            return true;
    }
    fallBackLocked(why);
    return false;
}

// The new store takes over what the old one had, then goes on from there.
void LogSnapshot::fallBackLocked(const QString &why)
{
    std::unique_ptr<SnapshotStore> old = std::move(mStore);
    mStore = mFallback && !mFellBack ? mFallback(why) : nullptr;
    mFellBack = true;
    if (!mStore)
        return;
    QByteArray held(int(old->size()), Qt::Uninitialized);
    held.resize(int(old->readAt(0, held.data(), held.size())));
    QString ignored;
    if (held.size() != old->size() || !mStore->append(held, &ignored)) {
        mStore.reset();
        return;
    }
    // The cut line is in it; mCopied stays as it was.
}

bool LogSnapshot::isCopied() const
{
    const QMutexLocker locked(&mLock);
    return !mStore || mCopied >= mSize - mKeepFrom;
}

bool LogSnapshot::keptInFile() const
{
    const QMutexLocker locked(&mLock);
    return mStore && mStore->isFile();
}

bool LogSnapshot::keptAtAll() const
{
    const QMutexLocker locked(&mLock);
    return mStore != nullptr;
}

std::shared_ptr<const QByteArray> LogSnapshot::keptInMemory() const
{
    const QMutexLocker locked(&mLock);
    return mStore ? mStore->memory() : nullptr;
}

// The flush without the lock: the upload reads on through the store's
// other handle.
bool LogSnapshot::finish(QString *why)
{
    SnapshotStore *store = nullptr;
    {
        const QMutexLocker locked(&mLock);
        store = mStore.get();
        if (store && mKeepFrom == 0)
            mLive.close();
    }
    return !store || store->finish(why);
}

void LogSnapshot::close()
{
    const QMutexLocker locked(&mLock);
    if (mStore)
        mStore->close();
    mLive.close();
}

qint64 LogSnapshot::read(qint64 at, char *data, qint64 maxSize)
{
    const QMutexLocker locked(&mLock);
    const qint64 length = std::min(maxSize, mSize - at);
    if (length <= 0)
        return 0;
    if (at < mKeepFrom) {
        const QByteArray before = readLive(at, std::min(length, mKeepFrom - at));
        std::memcpy(data, before.constData(), size_t(before.size()));
        return before.size();
    }
    const qint64 inLog = at - mKeepFrom;
    while (mStore && mCopied < inLog + length)
        copyLocked();
    if (!mStore) {
        const QByteArray live = readLive(at, length);
        std::memcpy(data, live.constData(), size_t(live.size()));
        return live.size();
    }
    const qint64 got = mStore->readAt(mCutMark.size() + inLog, data, length);
    std::fill(data + std::max<qint64>(got, 0), data + length, '\0');
    return length;
}

// The log's bytes as they are now, zeros where it has been cut away since.
QByteArray LogSnapshot::readLive(qint64 at, qint64 length)
{
    QByteArray bytes(int(length), '\0');
    if (mLive.isOpen() && mLive.seek(at)) {
        qint64 got = 0;
        while (got < length) {
            const qint64 read = mLive.read(bytes.data() + got, length - got);
            if (read <= 0)
                break;
            got += read;
        }
    }
    return bytes;
}
