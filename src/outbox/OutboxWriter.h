#pragma once

#include <QThreadPool>

#include <memory>

class WrittenAhead;

// Copies the reports' logs into the outbox on a thread of its own, one at a
// time and in order: copying a log of up to 16 MiB and flushing it to disk
// would stall the daemon's event loop, and with it every client that
// connects meanwhile.
class OutboxWriter
{
public:
    // How long the end of the daemon waits for the reports in hand.
    static constexpr int finishMs = 30000;

    OutboxWriter();
    // Waits for the reports in hand; after finishMs only for the one being
    // copied.
    ~OutboxWriter();

    void copy(std::shared_ptr<WrittenAhead> report);
    bool waitForDone(int ms);

private:
    QThreadPool mPool;
};
