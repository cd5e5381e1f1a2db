#pragma once

#include <QString>

// Both ends of a pipe, neither inherited by a child unless given to it on
// purpose; closed when the object goes.
class OpenPipe
{
public:
    OpenPipe();
    ~OpenPipe();
    OpenPipe(const OpenPipe &) = delete;
    OpenPipe &operator=(const OpenPipe &) = delete;

    bool isValid() const { return mRead >= 0; }
    int readEnd() const { return mRead; }
    int writeEnd() const { return mWrite; }
    void closeWriteEnd();
    // As /proc/PID/fd names this pipe: "pipe:[inode]".
    QString name() const;
    // Reads until every writer has closed: true when that came before the deadline.
    bool readToEnd(int timeoutMs) const;

private:
    int mRead = -1;
    int mWrite = -1;
};
