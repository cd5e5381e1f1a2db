#pragma once

#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;
class QWidget;
struct ClientMessage;

// Posts the main application's log file and six fields of a crash report as
// one multipart/form-data request, and shows the notice window when the
// request has ended, whether it succeeded or not.
namespace CrashUpload {

// "http://" + the crash server this daemon was built for + the upload path.
QUrl defaultUrl();
// The log file that the main application writes.
QString defaultLogPath();

// Starts one upload. Returns its network manager, which releases itself with
// everything else made for the report when the request ends; null when the
// log file does not open, in which case nothing is sent.
QNetworkAccessManager *post(const ClientMessage &message, const QString &logPath,
                            const QUrl &url, QWidget *window);

// The proxy the message asks for; none when proxyType is 0 or not a number.
std::optional<QNetworkProxy> proxyFor(const ClientMessage &message);

} // namespace CrashUpload
