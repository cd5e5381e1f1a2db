#pragma once

#include <QDateTime>
#include <QString>

class QNetworkReply;

// What the end of an upload means for its report. It has arrived (a 2xx),
// or the crash server refused it for good (a 4xx other than 408 and 429):
// either way it is done with. Anything else asks for another attempt later:
// no answer at all (refused, unreachable, cut off, timed out, a proxy that
// failed), an answer that says to come back (5xx, 408, 429, and whatever a
// 1xx or 3xx leaves unsaid), or an HTTP proxy's own error status, which
// speaks for the way to the server, not for the server.
struct UploadOutcome
{
    enum class Kind { Delivered, Refused, Later, NoAnswer };

    Kind kind = Kind::NoAnswer;
    // As it came; 0 when none did.
    int httpStatus = 0;
    // The status was the proxy's, not the crash server's.
    bool fromProxy = false;
    // Seconds the answer asked to wait (Retry-After); -1 when it did not.
    qint64 retryAfterSecs = -1;
    // No byte moved for the upload's time-out, and it was given up.
    bool timedOut = false;

    static UploadOutcome of(const QNetworkReply &reply, const QDateTime &now = QDateTime::currentDateTimeUtc());
    static UploadOutcome ofStatus(int httpStatus);

    // Delivered or refused: the report has had its answer.
    bool isFinal() const { return kind == Kind::Delivered || kind == Kind::Refused; }
    // An HTTP status of the crash server's own.
    bool serverAnswered() const { return httpStatus > 0 && !fromProxy; }
    // "the crash server answered 503", "the proxy answered 502", "no answer".
    QString describe() const;

    // A Retry-After value, as seconds or as an HTTP date; -1 when it is neither.
    static qint64 parseRetryAfter(const QByteArray &value, const QDateTime &now);
};
