#pragma once

#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QIODevice;
class QNetworkAccessManager;
struct ClientMessage;
struct UploadOutcome;

// Posts the main application's log file and six fields of a crash report as
// one multipart/form-data request, and tells its owner when the request has
// ended, whether it succeeded or not.
namespace CrashUpload {

// "http://" + the crash server this daemon was built for + the upload path.
QUrl defaultUrl();
// The log file that the main application writes.
QString defaultLogPath();

// An upload that goes this long without a byte moving either way ends as
// unanswered (0: never). Once the whole request is handed to the system,
// its buffers may still hold megabytes on their way over a slow link: the
// wait for the answer grows by one time-out for each MiB handed over, up to
// four.
constexpr int transferTimeoutMs = 60000;

// Runs once, when the request has ended in any way, the log closed.
using EndedHandler = std::function<void(const UploadOutcome &)>;

// Starts one upload of the log file as it stands. Everything made for the
// report is released with the returned network manager, which owns it all.
// Null when the log file does not open: nothing is sent, onEnded never runs,
// and a trace line says why.
QNetworkAccessManager *post(const ClientMessage &message, const QString &logPath, const QUrl &url,
                            const EndedHandler &onEnded, int timeoutMs = transferTimeoutMs);
// The same with a log device of the caller's, open, whose bytes go up under
// the file name logName.
QNetworkAccessManager *post(const ClientMessage &message, std::unique_ptr<QIODevice> log, const QString &logName,
                            const QUrl &url, const EndedHandler &onEnded, int timeoutMs = transferTimeoutMs);

// The proxy the message asks for; none when proxyType is 0 or not a number.
std::optional<QNetworkProxy> proxyFor(const ClientMessage &message);

} // namespace CrashUpload
