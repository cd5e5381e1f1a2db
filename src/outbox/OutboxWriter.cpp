#include "outbox/OutboxWriter.h"

#include "outbox/Outbox.h"
#include "report/LogFileDevice.h"

#include <QDebug>

OutboxWriter::OutboxWriter(Outbox &outbox)
    : mOutbox(outbox)
{
    mPool.setMaxThreadCount(1);
    // The thread goes when nothing is kept for a while: an idle daemon
    // holds none.
    mPool.setExpiryTimeout(1000);
}

// A keep under way cannot be stopped: the pool's own end waits for it. The
// reports still waiting for their turn are given up after finishMs.
OutboxWriter::~OutboxWriter()
{
    if (waitForDone(finishMs))
        return;
    mPool.clear();
    qDebug() << "the reports still waiting to be kept are not kept: the daemon ends" << Qt::endl;
}

void OutboxWriter::keep(const ClientMessage &fields, const LogFileDevice &sent, const QString &logName)
{
    const QString path = sent.fileName();
    const qint64 offset = sent.offset();
    const qint64 length = sent.size();
    Outbox &outbox = mOutbox;
    mPool.start([&outbox, fields, path, offset, length, logName] {
        LogFileDevice log(path, offset, length);
        if (!log.open()) {
            qDebug() << "report not kept: the log file" << path << "does not open:" << log.errorString()
                     << Qt::endl;
            return;
        }
        outbox.keep(fields, log, logName);
    });
}

bool OutboxWriter::waitForDone(int ms)
{
    return mPool.waitForDone(ms);
}
