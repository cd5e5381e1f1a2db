#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

// Where a report's log is kept while it is written ahead: the report's file
// in the outbox, after its header, or memory when no file can take it. Not
// thread-safe: LogSnapshot guards it.
class SnapshotStore
{
public:
    // The file at path is open for writing, its header written; the log
    // follows it.
    static std::unique_ptr<SnapshotStore> inFile(std::unique_ptr<QFile> file, const QString &path, qint64 logOffset);
    static std::unique_ptr<SnapshotStore> inMemory(qint64 capacity);
    ~SnapshotStore();

    bool isFile() const { return mWriter != nullptr; }
    // Bytes appended so far.
    qint64 size() const { return mSize; }
    // False, with the system's reason, when not all of it was written; the
    // store then holds what it held before.
    bool append(const QByteArray &bytes, QString *why);
    // Reads what was appended, from `at` on.
    qint64 readAt(qint64 at, char *data, qint64 maxSize);
    // Writes a file through to the disk, and lets go of its writing handle.
    bool finish(QString *why);
    // The bytes of a store in memory.
    std::shared_ptr<const QByteArray> memory() const { return mMemory; }
    void close();

private:
    SnapshotStore() = default;

    // A file has a handle to write and one to read: Windows serializes the
    // I/O of one handle, and a flush must not hold the upload's reads. The
    // reading one opens when an upload first reads: a report that waits for
    // its upload holds no more files than it must.
    std::unique_ptr<QFile> mWriter;
    QFile mReader;
    qint64 mLogOffset = 0;
    std::shared_ptr<QByteArray> mMemory;
    qint64 mSize = 0;
};
