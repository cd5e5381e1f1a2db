#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>

#include <array>

// One client message: the thirteen string values of the JSON object that the
// main application writes. A field stays empty unless the message sets it.
// Everything the daemon does with a client's bytes lives here: decoding,
// parsing, the crash/quit decision and the trace mask.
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

    // A JSON key and the field it fills.
    struct Field
    {
        QLatin1String key;
        QString ClientMessage::*member;
    };
    // Every field, in the order the parser visits the keys.
    static const std::array<Field, 13> fields;

    // What a client's text asks for; decided on the raw text alone.
    enum class Request { Ignore, CrashReport, Quit };

    // A client's bytes as text, read as from the connection: the locale's
    // code page, unless a byte-order mark names another encoding (the mark
    // is dropped).
    static QString decode(const QByteArray &bytes);

    // Fills message from a JSON object of string values (anything else under
    // a known key gives an empty field). False when the text is not
    // well-formed JSON; message is then untouched. A top-level array parses
    // but fills nothing.
    static bool parse(const QString &text, ClientMessage &message);

    // "crash" anywhere wins over "quit" anywhere; both case-sensitive.
    static Request requestFor(const QString &text);

    // The text as it may be traced, with the proxy password hidden by two
    // independent guards:
    // - the value of every "passWord" key, at any depth and in any duplicate,
    //   becomes ***: a string keeps its quotes ("passWord":"***"), any other
    //   value (array, object, number, word) is replaced whole. Keys are
    //   compared after their JSON escapes are decoded. The text need not be
    //   valid JSON: a cut-off value is masked to the end.
    // - when the text parses, every remaining occurrence of the password that
    //   an upload would use, as it stands and JSON-escaped, becomes *** too.
    static QString maskedForTrace(const QString &text);
};
