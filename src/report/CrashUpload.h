#pragma once

#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
struct ClientMessage;

// Posts the main application's log file and six fields of a crash report as
// one multipart/form-data request, and tells its owner when the request has
// ended, whether it succeeded or not.
namespace CrashUpload {

// "http://" + the crash server this daemon was built for + the upload path.
QUrl defaultUrl();
// The log file that the main application writes.
QString defaultLogPath();

// Starts one upload. onEnded runs once, when the request has ended in any
// way; everything made for the report is then released with the returned
// network manager, which owns it all. Null when the log file does not open:
// nothing is sent, onEnded never runs, and a trace line says why.
QNetworkAccessManager *post(const ClientMessage &message, const QString &logPath,
                            const QUrl &url, const std::function<void()> &onEnded);

// The proxy the message asks for; none when proxyType is 0 or not a number.
std::optional<QNetworkProxy> proxyFor(const ClientMessage &message);

} // namespace CrashUpload
