// The floor of a Qt 5 upload: one QNetworkAccessManager posting a
// QHttpMultiPart whose first part reads a file as its body device, followed by
// six small text parts, the same shape as a crash report.
// Usage: bare-upload [--gui] [--unbuffered] URL FILE
//   --gui         run under QApplication (as the daemon must) instead of
//                 QCoreApplication
//   --unbuffered  open the file without QIODevice's buffer

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrl>

#include <cstdio>
#include <memory>

namespace {

bool hasOption(int argc, char *argv[], const char *option)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    std::unique_ptr<QCoreApplication> application;
    if (hasOption(argc, argv, "--gui"))
        application = std::make_unique<QApplication>(argc, argv);
    else
        application = std::make_unique<QCoreApplication>(argc, argv);
    QStringList args = application->arguments();
    const bool unbuffered = args.removeAll(QStringLiteral("--unbuffered")) > 0;
    args.removeAll(QStringLiteral("--gui"));
    if (args.size() != 3) {
        std::fputs("usage: bare-upload [--gui] [--unbuffered] URL FILE\n", stderr);
        return 2;
    }
    auto *file = new QFile(args.at(2));
    if (!file->open(unbuffered ? QIODevice::ReadOnly | QIODevice::Unbuffered : QIODevice::ReadOnly))
        return 1;

    auto *body = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart filePart;
    filePart.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
    filePart.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QString(QStringLiteral("form-data; name=\"log\"; filename=\"") + file->fileName()
                               + QLatin1Char('"')));
    filePart.setBodyDevice(file);
    file->setParent(body);
    body->append(filePart);
    for (const char *name : {"clientVersion", "customerCode", "dongleID", "osVersion", "remarks", "remoteID"}) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));
        part.setHeader(QNetworkRequest::ContentDispositionHeader,
                       QString(QStringLiteral("form-data; name=\"") + QLatin1String(name) + QLatin1Char('"')));
        part.setBody("bench");
        body->append(part);
    }

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.post(QNetworkRequest(QUrl(args.at(1))), body);
    body->setParent(reply);
    int status = 1;
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        status = reply->error() == QNetworkReply::NoError ? 0 : 1;
        QCoreApplication::quit();
    });
    application->exec();
    return status;
}
