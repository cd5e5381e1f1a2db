#pragma once

#include <QFile>
#include <QIODevice>
#include <QString>

// The log file as an upload body: read from disk as the request is sent,
// with the length it had when it was opened. The main application may go on
// writing while the upload runs; a multipart body whose part changes length
// under it sends more bytes than it announced, or, when the file shrinks,
// reads out of bounds. Bytes appended later are not sent; a part cut away
// later is sent as zero bytes, so the request keeps its announced length.
// It may also stand for a part of a file: the bytes from an offset on.
class LogFileDevice : public QIODevice
{
    Q_OBJECT

public:
    explicit LogFileDevice(const QString &path, QObject *parent = nullptr);
    // The file's bytes from offset on, at most length of them (all when -1).
    LogFileDevice(const QString &path, qint64 offset, qint64 length, QObject *parent = nullptr);
    ~LogFileDevice() override;

    // Opens the file read-only (raw bytes); false when it does not open, with
    // errorString() saying why.
    bool open(OpenMode mode = ReadOnly) override;
    void close() override;
    qint64 size() const override;
    QString fileName() const;
    qint64 offset() const { return mOffset; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QFile mFile;
    qint64 mOffset = 0;
    qint64 mLength = -1;
    qint64 mSize = 0;
};
