#include "outbox/OutboxWriter.h"

#include "outbox/WrittenAhead.h"

#include <QDebug>

OutboxWriter::OutboxWriter()
{
    mPool.setMaxThreadCount(1);
    // The thread goes when nothing is kept for a while: an idle daemon
    // holds none.
    mPool.setExpiryTimeout(1000);
}

// A copy under way cannot be stopped: the pool's own end waits for it. The
// reports still waiting for their turn are given up after finishMs.
OutboxWriter::~OutboxWriter()
{
    if (waitForDone(finishMs))
        return;
    mPool.clear();
    qDebug() << "the reports still waiting to be written to the outbox are not: the daemon ends" << Qt::endl;
}

void OutboxWriter::copy(std::shared_ptr<WrittenAhead> report)
{
    mPool.start([report] { report->copy(); });
}

void OutboxWriter::run(std::function<void()> job)
{
    mPool.start(std::move(job));
}

bool OutboxWriter::waitForDone(int ms)
{
    return mPool.waitForDone(ms);
}
