/*
 * Reads a report back from its folder: fields.json is parsed once in the constructor, while the
 * log and the headers are read from disk at each call.
 */
#include "support/StoredReport.h"

#include "support/TestEnvironment.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

StoredReport::StoredReport(const QString &folder)
    : mFolder(folder)
{
    QJsonParseError error;
    const QByteArray meta = TestEnvironment::readFile(QDir(folder).filePath(QStringLiteral("fields.json")));
    const QJsonDocument doc = QJsonDocument::fromJson(meta, &error);
    // If the JSON is broken or not an object, mMeta is empty and the accessors built on it return
    // empty values.
    mValid = error.error == QJsonParseError::NoError && doc.isObject();
    mMeta = doc.object();
}

QByteArray StoredReport::log() const
{
    return TestEnvironment::readFile(QDir(mFolder).filePath(QStringLiteral("log")));
}

QString StoredReport::logFileName() const
{
    // {"log": {"filename": "a.log"}} gives "a.log"; a missing step gives an empty string.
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
    return TestEnvironment::readFile(QDir(mFolder).filePath(QStringLiteral("headers.txt")));
}

QByteArray StoredReport::requestLine() const
{
    const QByteArray all = headers();
    return all.left(all.indexOf("\r\n"));
}
