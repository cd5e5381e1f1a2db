#pragma once

#include <QByteArray>
#include <QList>

// A multipart body split at its boundary, strictly: each part keeps its
// header lines as sent and its body byte for byte.
class MultipartBody
{
public:
    struct Part
    {
        QList<QByteArray> headerLines;
        QByteArray body;
    };

    // The boundary from a Content-Type such as multipart/form-data; boundary="x".
    static QByteArray boundaryOf(const QByteArray &contentType);

    // False when the body is not framed by the boundary as multipart requires.
    static bool parse(const QByteArray &body, const QByteArray &boundary, QList<Part> &parts);
};
