#pragma once

#include <QString>
#include <QtGlobal>

// A Qt message handler that appends each message as one line to "log.log"
// in the program's folder (the working directory while no application
// object exists). Install it with qInstallMessageHandler().
void fileMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg);

// Points the handler at another folder for its "log.log"; an empty folder
// (the default) means the program's folder as above.
void setFileMessageHandlerDirectory(const QString &dir);
