/*
 * Reads the boundary out of a Content-Type value, then walks a body from delimiter to delimiter
 * and copies out each part.
 */
#include "support/MultipartBody.h"

QByteArray MultipartBody::boundaryOf(const QByteArray &contentType)
{
    const QByteArray key = "boundary=";
    const int at = contentType.indexOf(key);
    if (at < 0)
        return QByteArray();
    QByteArray boundary = contentType.mid(at + key.size());
    const int semicolon = boundary.indexOf(';');
    if (semicolon >= 0)
        boundary.truncate(semicolon);
    boundary = boundary.trimmed();
    // The size check keeps a lone quote, which both starts and ends the value, from passing as a
    // pair.
    if (boundary.size() >= 2 && boundary.startsWith('"') && boundary.endsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    return boundary;
}

bool MultipartBody::parse(const QByteArray &body, const QByteArray &boundary, QList<Part> &parts)
{
    parts.clear();
    if (boundary.isEmpty())
        return false;
    const QByteArray first = "--" + boundary + "\r\n";
    // The line break before a later boundary belongs to the delimiter, so it is not counted as
    // part of the body.
    const QByteArray delimiter = "\r\n--" + boundary;
    if (!body.startsWith(first))
        return false;

    int at = first.size();
    for (;;) {
        const int next = body.indexOf(delimiter, at);
        if (next < 0)
            return false;
        // For boundary x, "--x\r\nA: b\r\n\r\nhi\r\n--x--" has at = 5 and next = 15; headerEnd is
        // 4 and the body is "hi".
        const QByteArray part = body.mid(at, next - at);
        const int headerEnd = part.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return false;
        parts.append({part.left(headerEnd).split('\n'), part.mid(headerEnd + 4)});
        for (QByteArray &line : parts.last().headerLines)
            line = line.trimmed();

        at = next + delimiter.size();
        // The closing "--" may be followed by one line break and nothing else.
        if (body.mid(at, 2) == "--")
            return body.mid(at + 2) == "\r\n" || body.mid(at + 2).isEmpty();
        if (body.mid(at, 2) != "\r\n")
            return false;
        at += 2;
    }
}
