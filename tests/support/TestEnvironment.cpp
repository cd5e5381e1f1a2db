#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

TestEnvironment::TestEnvironment()
    : mDir(QDir::tempPath() + QStringLiteral("/pelnora-test-XXXXXX"))
{
    mHadTmpDir = qEnvironmentVariableIsSet("TMPDIR");
    mOldTmpDir = qgetenv("TMPDIR");
    if (mDir.isValid())
        qputenv("TMPDIR", QFile::encodeName(mDir.path()));
}

TestEnvironment::~TestEnvironment()
{
    if (mHadTmpDir)
        qputenv("TMPDIR", mOldTmpDir);
    else
        qunsetenv("TMPDIR");
}

QString TestEnvironment::subdir(const QString &name) const
{
    const QString dir = mDir.filePath(name);
    QDir().mkpath(dir);
    return dir;
}

quint16 TestEnvironment::freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool TestEnvironment::writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
