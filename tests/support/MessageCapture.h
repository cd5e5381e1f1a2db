#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Takes Qt's message output while it lives and keeps every message, from
// any thread, instead of printing it. The handler is process-wide, so only
// one may live at a time.
class MessageCapture
{
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList lines(QtMsgType type) const;
    QStringList linesStartingWith(const QString &prefix) const;

private:
    QtMessageHandler mPrevious = nullptr;
};
