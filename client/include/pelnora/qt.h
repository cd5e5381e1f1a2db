#pragma once

// For Qt applications: fatal messages reported as crashes. Header-only, so
// that the library itself stays free of Qt and this is compiled against the
// application's own Qt.
//
// qFatal, a failed Q_ASSERT in a debug build and every fatal message inside
// Qt end the process right after the message handler returns: with abort()
// on Linux, and on Windows with a fail-fast exit (0xC0000602,
// RaiseFailFastException or __fastfail) that no exception filter, vectored
// handler or signal handler sees. The message handler is the one place to
// act, and this one reports there, with the message as the cause.

#include "pelnora/pelnora.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace pelnora {
namespace qt {

namespace detail {

inline QtMessageHandler &previousHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

inline void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg)
        pelnora_report_fatal(message.toUtf8().constData());
    if (const QtMessageHandler previous = previousHandler())
        previous(type, context, message);
}

} // namespace detail

// Installs a message handler that passes every message on to the one that
// was there before (Qt's own, by default) and, for QtFatalMsg, first reports
// the crash with the message text as the cause; Qt then ends the process as
// it does. Once, main thread, after the crash handler is installed.
inline void installMessageHandler()
{
    const QtMessageHandler previous = qInstallMessageHandler(&detail::handleMessage);
    if (previous != &detail::handleMessage)
        detail::previousHandler() = previous;
}

} // namespace qt
} // namespace pelnora
