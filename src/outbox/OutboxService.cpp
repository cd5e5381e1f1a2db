#include "outbox/OutboxService.h"

#include "outbox/Outbox.h"
#include "outbox/OutboxSender.h"
#include "outbox/OutboxWriter.h"
#include "outbox/WrittenAhead.h"
#include "report/UploadQueue.h"

OutboxService::OutboxService(const QString &folder, const QUrl &url)
    : mOutbox(std::make_unique<Outbox>(folder))
    , mSender(std::make_unique<OutboxSender>(*mOutbox, url))
    , mWriter(std::make_unique<OutboxWriter>())
{
}

OutboxService::~OutboxService()
{
    mWriter.reset();
}

void OutboxService::attach(UploadQueue &queue)
{
    WrittenAhead::Wiring wiring;
    wiring.outbox = mOutbox.get();
    wiring.writer = mWriter.get();
    // From the writer's thread as well as the event loop's.
    wiring.keptForLater = [sender = mSender.get()] {
        QMetaObject::invokeMethod(sender, &OutboxSender::keptForLater, Qt::QueuedConnection);
    };
    queue.setLogFactory([wiring](const ClientMessage &message, const QString &log, QString *why) {
        return std::shared_ptr<ReportLog>(WrittenAhead::start(wiring, message, log, why));
    });
    QObject::connect(&queue, &UploadQueue::uploadEnded, mSender.get(), &OutboxSender::firstUploadEnded);
}
