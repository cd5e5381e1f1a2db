#pragma once

#include <QString>

// One client message: the thirteen string values of the JSON object that the
// main application writes. A field stays empty unless the message sets it.
struct ClientMessage
{
    QString type;
    QString proxyType;
    QString host;
    QString port;
    QString userName;
    QString passWord;
    QString realm;
    QString osVersion;
    QString clientVersion;
    QString dongleID;
    QString remoteID;
    QString customerCode;
    QString remarks;
};
