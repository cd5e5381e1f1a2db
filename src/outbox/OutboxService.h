#pragma once

#include <QString>
#include <QUrl>

#include <memory>

class Outbox;
class OutboxSender;
class OutboxWriter;
class UploadQueue;

// The outbox as the daemon runs it: the folder, the thread that writes the
// reports into it, and the sender that sends them again, wired to the
// upload queue so that every report is in the outbox from its arrival until
// it has had its final answer.
class OutboxService
{
public:
    OutboxService(const QString &folder, const QUrl &url);
    // The writer's thread ends first: its reports call on the sender.
    ~OutboxService();

    Outbox &outbox() { return *mOutbox; }
    OutboxSender &sender() { return *mSender; }
    OutboxWriter &writer() { return *mWriter; }

    // The queue's reports are written ahead into the outbox, and their
    // first uploads' ends reach the sender. The queue must go first.
    void attach(UploadQueue &queue);

private:
    std::unique_ptr<Outbox> mOutbox;
    std::unique_ptr<OutboxSender> mSender;
    std::unique_ptr<OutboxWriter> mWriter;
};
