#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// One report folder written by pelnora-collector, read back for checks.
class StoredReport
{
public:
    explicit StoredReport(const QString &folder);

    bool isValid() const { return mValid; }
    QByteArray log() const;
    // Text fields by part name.
    QJsonObject fields() const { return mMeta.value(QStringLiteral("fields")).toObject(); }
    QString field(const QString &name) const { return fields().value(name).toString(); }
    QString logFileName() const;
    QJsonObject contentTypes() const;
    // Part names in the order they arrived.
    QStringList parts() const;
    QByteArray headers() const;
    QByteArray requestLine() const;

private:
    QString mFolder;
    QJsonObject mMeta;
    bool mValid = false;
};
