#pragma once

#include <QIODevice>

#include <memory>

class LogSnapshot;

// An upload's body device over a log snapshot: the log as it arrived, of
// the length it had then, readable from any offset (Qt rewinds a body that
// it sends again on a new connection).
class SnapshotDevice : public QIODevice
{
    Q_OBJECT

public:
    explicit SnapshotDevice(std::shared_ptr<LogSnapshot> snapshot, QObject *parent = nullptr);
    ~SnapshotDevice() override;

    bool isSequential() const override { return false; }
    qint64 size() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    std::shared_ptr<LogSnapshot> mSnapshot;
};
