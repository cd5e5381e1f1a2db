#pragma once

#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class LogFileDevice;
class QNetworkAccessManager;
class QNetworkReply;
struct ClientMessage;

// Posts the main application's log file and six fields of a crash report as
// one multipart/form-data request, and tells its owner when the request has
// ended, whether it succeeded or not.
namespace CrashUpload {

// "http://" + the crash server this daemon was built for + the upload path.
QUrl defaultUrl();
// The log file that the main application writes.
QString defaultLogPath();

// How a request ended. httpStatus is the crash server's answer, 0 when
// none came: refused, unreachable, the name not found, the proxy failed or
// refused, the connection closed before a status line. The log is still
// open then, holding just the bytes that the request announced.
struct Ended
{
    int httpStatus = 0;
    LogFileDevice &log;

    bool answered() const { return httpStatus > 0; }
};
using EndedHandler = std::function<void(const Ended &)>;

// Starts one upload. onEnded runs once, when the request has ended in any
// way; everything made for the report is then released with the returned
// network manager, which owns it all. Null when the log file does not open:
// nothing is sent, onEnded never runs, and a trace line says why.
QNetworkAccessManager *post(const ClientMessage &message, const QString &logPath, const QUrl &url,
                            const EndedHandler &onEnded);
// The same with a log device of the caller's, not yet open, whose bytes go
// up under the file name logName.
QNetworkAccessManager *post(const ClientMessage &message, std::unique_ptr<LogFileDevice> log,
                            const QString &logName, const QUrl &url, const EndedHandler &onEnded);

// The crash server's HTTP status in a finished reply; 0 when none came,
// and when the proxy refused the request itself.
int answerStatus(const QNetworkReply &reply);

// The proxy the message asks for; none when proxyType is 0 or not a number.
std::optional<QNetworkProxy> proxyFor(const ClientMessage &message);

} // namespace CrashUpload
