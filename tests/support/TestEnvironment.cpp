/*
 * Gives a test its own temporary folder, and helpers for ports, files, host names and programs.
 * The constructor saves TMPDIR and points it at the folder, and the destructor puts it back before
 * the member mDir removes the folder. The static helpers use none of this state.
 */
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QStandardPaths>
#include <QTcpServer>

#include <algorithm>

TestEnvironment::TestEnvironment()
    : mDir(QDir::tempPath() + QStringLiteral("/pelnora-test-XXXXXX"))
{
    // qgetenv() gives an empty array both for an unset and for an empty variable, so the flag is
    // what lets the destructor tell them apart.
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

quint16 TestEnvironment::freeLoopbackPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, so another process may take the
    // port before the caller does.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QUrl TestEnvironment::uploadUrl(quint16 port)
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/DorvikPelnoraV2/clientCrash/upload").arg(port));
}

bool TestEnvironment::writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray TestEnvironment::readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TestEnvironment::loopbackHostName()
{
    const QString name = QHostInfo::localHostName();
    if (name.isEmpty() || name == QLatin1String("localhost") || name.startsWith(QLatin1String("localhost.")))
        return QString();
    const QList<QHostAddress> addresses = QHostInfo::fromName(name).addresses();
    const auto loopback = [](const QHostAddress &address) { return address.isLoopback(); };
    if (addresses.isEmpty() || !std::all_of(addresses.cbegin(), addresses.cend(), loopback)
        || !addresses.contains(QHostAddress(QHostAddress::LocalHost)))
        return QString();
    return name;
}

QString TestEnvironment::findProgram(const QStringList &names)
{
    for (const QString &name : names) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty())
            return found;
    }
    QStringList llvmDirs = QDir(QStringLiteral("/usr/lib")).entryList({QStringLiteral("llvm-*")}, QDir::Dirs);
    // Compared as numbers after the five characters of "llvm-", so 14 comes before 9, which text
    // order would reverse.
    std::sort(llvmDirs.begin(), llvmDirs.end(), [](const QString &a, const QString &b) {
        return a.mid(5).toInt() > b.mid(5).toInt();
    });
    for (const QString &dir : qAsConst(llvmDirs)) {
        for (const QString &name : names) {
            const QString found =
                QStandardPaths::findExecutable(name, {QStringLiteral("/usr/lib/") + dir + QStringLiteral("/bin")});
            if (!found.isEmpty())
                return found;
        }
    }
    return QString();
}
