#pragma once

#include "message/ClientMessage.h"

#include <QString>
#include <QThreadPool>

class LogFileDevice;
class Outbox;

// Keeps reports in the outbox on a thread of its own, one at a time and in
// order: copying a log of up to 16 MiB and flushing it to disk would stall
// the daemon's event loop, and with it every client that connects meanwhile.
class OutboxWriter
{
public:
    // How long the end of the daemon waits for the reports in hand.
    static constexpr int finishMs = 30000;

    explicit OutboxWriter(Outbox &outbox);
    // Waits for the reports in hand; after finishMs only for the one being
    // written.
    ~OutboxWriter();

    // Keeps the report with the bytes the upload sent: the same file, from
    // the same offset, as long as the device announced.
    void keep(const ClientMessage &fields, const LogFileDevice &sent, const QString &logName);
    bool waitForDone(int ms);

private:
    Outbox &mOutbox;
    QThreadPool mPool;
};
