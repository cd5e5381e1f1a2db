#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

// Per-test isolation: a temporary folder of the test's own, made the
// process's TMPDIR so that local sockets and child processes land in it.
class TestEnvironment
{
public:
    TestEnvironment();
    ~TestEnvironment();

    bool isValid() const { return mDir.isValid(); }
    QString path() const { return mDir.path(); }

    // A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
    static quint16 freeLoopbackPort();
    // The crash upload address, served on that loopback port.
    static QUrl uploadUrl(quint16 port);
    // A host name, other than localhost, that resolves to 127.0.0.1 and to
    // nothing but loopback addresses; empty when the machine has none. Qt
    // never sends requests for localhost or a loopback address through an
    // application-wide proxy, but it does for such a name.
    static QString loopbackHostName();
    // Writes bytes to a file, creating its folders; false on failure.
    static bool writeFile(const QString &path, const QByteArray &bytes);
    // The whole file, or nothing when it cannot be read.
    static QByteArray readFile(const QString &path);
    // A program on PATH under one of the names, else in the newest
    // /usr/lib/llvm-N/bin (Debian's versioned LLVM packages put the plain
    // names only there); empty when there is none.
    static QString findProgram(const QStringList &names);

private:
    QTemporaryDir mDir;
    QByteArray mOldTmpDir;
    bool mHadTmpDir = false;
};
