// Feeds a client's bytes through what the daemon does with them: the decoding
// of the connection handler, the masked trace, the crash/quit decision and
// the parser. Aborts when the proxy password could reach the trace, or when
// the decision or the parser break their contract.

#include "app/SingleApplication.h"
#include "app/TraceMask.h"
#include "report/ClientMessage.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>
#include <QTextStream>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char *what, const QString &text, const QString &masked)
{
    if (condition)
        return;
    std::fprintf(stderr, "broken: %s\ntext:   %s\nmasked: %s\n", what, text.toUtf8().constData(),
                 masked.toUtf8().constData());
    std::abort();
}

// As the connection handler reads a socket: the locale's code page unless a
// byte-order mark names another encoding.
QString decoded(const QByteArray &bytes)
{
    QByteArray copy(bytes);
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QTextStream stream(&buffer);
    return stream.readAll();
}

bool allEmpty(const ClientMessage &m)
{
    for (const QString *field : {&m.type, &m.proxyType, &m.host, &m.port, &m.userName, &m.passWord,
                                 &m.realm, &m.osVersion, &m.clientVersion, &m.dongleID, &m.remoteID,
                                 &m.customerCode, &m.remarks}) {
        if (!field->isEmpty())
            return false;
    }
    return true;
}

void checkRequest(const QString &text, const QString &masked)
{
    const bool crash = text.contains(QLatin1String("crash"));
    const bool quit = text.contains(QLatin1String("quit"));
    switch (SingleApplication::requestFor(text)) {
    case SingleApplication::Request::CrashReport:
        require(crash, "crash report without the word crash", text, masked);
        break;
    case SingleApplication::Request::Quit:
        require(quit && !crash, "quit for a text that is not a plain quit", text, masked);
        break;
    case SingleApplication::Request::Ignore:
        require(!crash && !quit, "a crash or quit text ignored", text, masked);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QString text = decoded(bytes);
    const QString masked = TraceMask::maskPassword(text);

    checkRequest(text, masked);

    // Text with no key spelled out and no escape that could spell one.
    if (!text.contains(QLatin1String("passWord")) && !text.contains(QLatin1Char('\\')))
        require(masked == text, "text without a password changed", text, masked);

    ClientMessage message;
    if (!SingleApplication::parseClientMessage(text, message)) {
        require(allEmpty(message), "failed parse wrote fields", text, masked);
        return 0;
    }

    // The value the upload would hand to the proxy. When it stands only once
    // in the text (so it is nothing but the password), the trace must not
    // show it. Shorter values may be part of the JSON around it or of ***.
    const QString &password = message.passWord;
    if (password.size() >= 4 && text.count(password) == 1)
        require(!masked.contains(password), "password in the trace", text, masked);
    return 0;
}
