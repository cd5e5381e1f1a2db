#pragma once

#include <QThreadPool>

#include <functional>
#include <memory>

class WrittenAhead;

// Copies the reports' logs into the outbox on a thread of its own, one at a
// time and in order, and removes those that are done with: copying a log of
// up to 16 MiB and flushing it to disk, or removing it, would stall the
// daemon's event loop, and with it every client that connects meanwhile.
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
    // Some other work on the disk, after what is in hand.
    void run(std::function<void()> job);
    bool waitForDone(int ms);

private:
    QThreadPool mPool;
};
