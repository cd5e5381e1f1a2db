#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// Runs a program that is meant to crash and reports how it ended, which
// QProcess cannot: whether a signal killed it, and which one. Its standard
// output and error go to one file, read back afterwards.
class CrashingProcess
{
public:
    struct Result
    {
        bool started = false;
        bool finished = false; // false: it outlasted the time-out and was killed
        bool signaled = false; // killed by a signal (code is the signal)
        int code = -1;         // exit code, or the signal
        qint64 elapsedMs = 0;
        QByteArray output;
    };

    // The program and its arguments as posix_spawn wants them; the pointers
    // live as long as this.
    class Arguments
    {
    public:
        Arguments(const QString &program, const QStringList &args);
        char *const *argv() { return mPointers.data(); }

    private:
        std::vector<QByteArray> mStorage;
        std::vector<char *> mPointers;
    };

    // The environment is the caller's, with the "NAME=value" entries of
    // `environment` in place of any of the same name; the working directory
    // is given.
    static Result run(const QString &program, const QStringList &args, const QString &workDir,
                      int timeoutMs, const QStringList &environment = QStringList());
};
