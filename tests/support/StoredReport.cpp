#include "support/StoredReport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

StoredReport::StoredReport(const QString &folder)
    : mFolder(folder)
{
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson(readAll(QDir(folder).filePath(QStringLiteral("fields.json"))), &error);
    mValid = error.error == QJsonParseError::NoError && doc.isObject();
    mMeta = doc.object();
}

QByteArray StoredReport::log() const
{
    return readAll(QDir(mFolder).filePath(QStringLiteral("log")));
}

bool StoredReport::hasLog() const
{
    return QFile::exists(QDir(mFolder).filePath(QStringLiteral("log")));
}

QString StoredReport::logFileName() const
{
    return mMeta.value(QStringLiteral("log")).toObject().value(QStringLiteral("filename")).toString();
}

QJsonObject StoredReport::contentTypes() const
{
    return mMeta.value(QStringLiteral("contentTypes")).toObject();
}

QStringList StoredReport::parts() const
{
    QStringList names;
    const QJsonArray array = mMeta.value(QStringLiteral("parts")).toArray();
    for (const QJsonValue &value : array)
        names << value.toString();
    return names;
}

QByteArray StoredReport::headers() const
{
    return readAll(QDir(mFolder).filePath(QStringLiteral("headers.txt")));
}

QByteArray StoredReport::requestLine() const
{
    const QByteArray all = headers();
    return all.left(all.indexOf("\r\n"));
}
