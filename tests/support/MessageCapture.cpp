/*
 * While a capture lives, Qt's messages go to keep(), which appends them to one list for the
 * process, and the query methods copy matching texts out in order of arrival. The mutex guards the
 * list because any thread may log during a query.
 */
#include "support/MessageCapture.h"

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>

namespace {

QMutex mutex;
QList<QPair<QtMsgType, QString>> messages;

void keep(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    QMutexLocker lock(&mutex);
    messages.append({type, text});
}

template<class Keep>
QStringList linesWhere(Keep wanted)
{
    QMutexLocker lock(&mutex);
    QStringList found;
    for (const auto &message : qAsConst(messages)) {
        if (wanted(message.first, message.second))
            found << message.second;
    }
    return found;
}

} // namespace

MessageCapture::MessageCapture()
{
    {
        // Drops what an earlier capture left behind, before the new handler can add anything.
        QMutexLocker lock(&mutex);
        messages.clear();
    }
    mPrevious = qInstallMessageHandler(keep);
}

MessageCapture::~MessageCapture()
{
    qInstallMessageHandler(mPrevious);
}

QStringList MessageCapture::lines(QtMsgType type) const
{
    return linesWhere([type](QtMsgType each, const QString &) { return each == type; });
}

QStringList MessageCapture::linesStartingWith(const QString &prefix) const
{
    return linesWhere([&prefix](QtMsgType, const QString &text) { return text.startsWith(prefix); });
}
