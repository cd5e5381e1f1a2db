#include "outbox/SnapshotDevice.h"

#include "outbox/LogSnapshot.h"

SnapshotDevice::SnapshotDevice(std::shared_ptr<LogSnapshot> snapshot, QObject *parent)
    : QIODevice(parent)
    , mSnapshot(std::move(snapshot))
{
}

SnapshotDevice::~SnapshotDevice() = default;

qint64 SnapshotDevice::size() const
{
    return mSnapshot->size();
}

qint64 SnapshotDevice::readData(char *data, qint64 maxSize)
{
    return mSnapshot->read(pos(), data, maxSize);
}

qint64 SnapshotDevice::writeData(const char *, qint64)
{
    return -1;
}
