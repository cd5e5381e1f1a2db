#pragma once

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

class SnapshotStore;

// A crash report's log as it was when the report came in, copied into the
// outbox while the first upload runs. The log has one reader: the copy, and
// the upload takes its bytes from what was copied (copying first what it
// needs when it is ahead), so that what is kept is byte for byte what went
// up, however the application rewrites its log meanwhile. The length is the
// one the log had on arrival; what is cut away later reads as zeros.
//
// A log longer than the keeping bound is kept as its end, from the start of
// a line, after a line that says so; the first upload sends it whole, the
// part before the kept end as the log stands.
//
// When the store fails (the disk is full), room is made by dropping older
// reports and the write tried again; when there is none to drop, the store
// is replaced by the fallback (memory), or by none: the log is then read as
// it stands and nothing is kept.
//
// Thread-safe: the writer's thread copies, the event loop's thread reads.
class LogSnapshot
{
public:
    static constexpr qint64 chunkBytes = 64 * 1024;

    // Opens the log as it stands; null, with why, when it does not open.
    // keepBytes: the most of its end that is kept.
    static std::unique_ptr<LogSnapshot> open(const QString &path, qint64 keepBytes, QString *why);
    ~LogSnapshot();

    // The log's length on arrival: what the first upload sends.
    qint64 size() const { return mSize; }
    // What the store takes in all: the cut line, then the kept end.
    qint64 keptSize() const { return mCutMark.size() + (mSize - mKeepFrom); }
    bool isCut() const { return mKeepFrom > 0; }

    // Drops an older report and says whether it did.
    using RoomMaker = std::function<bool(const QString &why)>;
    // A store to go on in when the first one fails; null for none. Called with
    // the snapshot's lock held, with the failure's reason.
    using Fallback = std::function<std::unique_ptr<SnapshotStore>(const QString &why)>;
    // Where the log is kept; before any read.
    void keepIn(std::unique_ptr<SnapshotStore> store, RoomMaker makeRoom, Fallback fallback);

    // Copies the next piece; false once everything is copied or nothing
    // can be kept.
    bool copyNext();
    // All of it is in the store (which may be none).
    bool isCopied() const;
    // What the store is now, for its owner once the copy is over.
    bool keptInFile() const;
    bool keptAtAll() const;
    std::shared_ptr<const QByteArray> keptInMemory() const;
    // Writes a file store through to the disk, and lets go of the log
    // unless the first upload still reads its uncut part from there; after
    // the copy.
    bool finish(QString *why);
    // Lets go of the log and the store's files.
    void close();

    // The first upload's bytes, from `at` on.
    qint64 read(qint64 at, char *data, qint64 maxSize);

private:
    LogSnapshot() = default;
    bool copyLocked();
    bool appendLocked(const QByteArray &bytes);
    void fallBackLocked(const QString &why);
    QByteArray readLive(qint64 at, qint64 length);

    mutable QMutex mLock;
    QFile mLive;
    qint64 mSize = 0;
    qint64 mKeepFrom = 0;
    QByteArray mCutMark;
    // Bytes of the log, from mKeepFrom on, in the store.
    qint64 mCopied = 0;
    std::unique_ptr<SnapshotStore> mStore;
    RoomMaker mMakeRoom;
    Fallback mFallback;
    bool mFellBack = false;
};
