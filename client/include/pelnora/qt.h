#pragma once

// For Qt applications: the messages after which Qt ends the process,
// reported as crashes. Header-only, so that the library itself stays free of
// Qt and this is compiled against the application's own Qt.
//
// qFatal, a failed Q_ASSERT in a debug build and every fatal message inside
// Qt end the process right after the message handler returns, and so do a
// warning under QT_FATAL_WARNINGS and a critical under QT_FATAL_CRITICALS:
// with abort() on Linux, and on Windows with a fail-fast exit (0xC0000602,
// RaiseFailFastException or __fastfail) that no exception filter, vectored
// handler or signal handler sees. The message handler is the one place to
// act, and this one reports there, with the message as the cause.

#include "pelnora/HandlerChain.h"
#include "pelnora/pelnora.h"

#include <QAtomicInt>
#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace pelnora {
namespace qt {

namespace detail {

inline pelnora::detail::HandlerChain<QtMessageHandler> &chain()
{
    static pelnora::detail::HandlerChain<QtMessageHandler> handlers;
    return handlers;
}

// A count as Qt 5.15 reads QT_FATAL_WARNINGS and QT_FATAL_CRITICALS: unset or
// empty 0, a number as C writes it (3, 0x10, 010), anything else 1.
inline int fatalCount(const char *variable)
{
    const QByteArray value = qgetenv(variable);
    if (value.isEmpty())
        return 0;
    bool ok = false;
    const int count = value.toInt(&ok, 0);
    return ok ? count : 1;
}

// Qt counts each kind down, one per message, and ends the process after the
// message that finds the count at 1; 0 (or a count below 1) never does.
inline bool countsDownToFatal(QAtomicInt &count)
{
    return count.loadRelaxed() != 0 && count.fetchAndAddRelaxed(-1) == 1;
}

// Whether Qt ends the process after this message. It counts as Qt does, so
// it is asked once for each message; the counts start from the environment
// at the first message of their kind, as Qt's do.
inline bool endsTheProcess(QtMsgType type)
{
    if (type == QtFatalMsg)
        return true;
    if (type == QtWarningMsg) {
        static QAtomicInt warnings(fatalCount("QT_FATAL_WARNINGS"));
        return countsDownToFatal(warnings);
    }
    if (type == QtCriticalMsg) {
        static QAtomicInt criticals(fatalCount("QT_FATAL_CRITICALS"));
        return countsDownToFatal(criticals);
    }
    return false;
}

inline void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    static thread_local int passes = 0;
    const pelnora::detail::HandlerPass pass(passes);
    if (pass.number() == 0 && endsTheProcess(type))
        pelnora_report_fatal(message.toUtf8().constData());
    if (const QtMessageHandler next = chain().next(pass.number()))
        next(type, context, message);
}

} // namespace detail

// Installs a message handler that passes every message on to the one that
// was there before (Qt's own, by default) and first reports a crash, with
// the message text as the cause, for a message after which Qt ends the
// process (QtFatalMsg; a warning or critical that QT_FATAL_WARNINGS or
// QT_FATAL_CRITICALS makes fatal, counted as Qt counts them: install it
// before the first warning). Qt then ends the process as it does. Installed
// again, with a handler of the application's between, each handler still
// sees a message once. Main thread, after the crash handler is installed.
inline void installMessageHandler()
{
    detail::chain().keep(qInstallMessageHandler(&detail::handleMessage), &detail::handleMessage);
}

} // namespace qt
} // namespace pelnora
