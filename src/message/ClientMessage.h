#pragma once

#include <QByteArray>
#include <QLatin1String>
#include <QString>

#include <array>

// One client message: the thirteen string values of the JSON object that the
// main application writes. A field stays empty unless the message sets it.
// What the daemon makes of a client's bytes once they are read lives here:
// decoding, parsing, the crash/quit decision and the trace mask.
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

    // A JSON key, the field it fills, and whether a crash upload sends the
    // field as a form field of that name.
    struct Field
    {
        QLatin1String key;
        QString ClientMessage::*member;
        bool uploaded;
    };
    // Every field, in the order the parser visits the keys.
    static const std::array<Field, 13> fields;

    // The proxy that proxyType asks for. It travels as decimal text: empty,
    // "0" or anything that is not a number means none of its own.
    enum class ProxyKind {
        None,
        Http,              // "1", with host, port, userName and passWord
        Socks5,            // "2", likewise
        ApplicationWide,   // "3": Qt's application-wide proxy, no settings
        UnknownNumber,     // any other number: the application-wide proxy,
                           // with settings that it does not use
    };
    ProxyKind proxyKind() const;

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

    // The message's "pid" is that process: the crash path's own message,
    // about the process that sends it as it dies.
    static bool namesProcess(const QString &text, qint64 processId);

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
