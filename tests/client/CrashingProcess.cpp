/*
 * Starts a program with posix_spawn, its output redirected to a temporary file, and polls for its
 * end so that the raw wait status can tell a signal from an exit code. The argument and
 * environment arrays are byte storage plus a null-terminated pointer list, and that storage has to
 * outlive the spawn call. A failure before the child runs leaves the result at its defaults, with
 * started false.
 */
#include "CrashingProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace {

// The caller's environment with the given entries in place of those of the same name.
std::vector<QByteArray> mergedEnvironment(const QStringList &entries)
{
    std::vector<QByteArray> merged;
    for (char **variable = environ; *variable; ++variable) {
        const QByteArray inherited(*variable);
        // The name keeps its '=', so an entry for PATH= does not replace PATHEXT=. A variable
        // without '=' yields an empty name (-1 + 1 = 0) and is kept.
        const QByteArray name = inherited.left(inherited.indexOf('=') + 1);
        bool replaced = false;
        for (const QString &entry : entries)
            replaced = replaced || (!name.isEmpty() && entry.toLocal8Bit().startsWith(name));
        if (!replaced)
            merged.push_back(inherited);
    }
    for (const QString &entry : entries)
        merged.push_back(entry.toLocal8Bit());
    return merged;
}

} // namespace

CrashingProcess::Arguments::Arguments(const QString &program, const QStringList &args)
    : mStorage{QFile::encodeName(program)}
{
    for (const QString &arg : args)
        mStorage.push_back(arg.toLocal8Bit());
    // Pointers are taken in a second pass, once mStorage has its final size, so no later growth
    // can disturb them.
    for (QByteArray &arg : mStorage)
        mPointers.push_back(arg.data());
    mPointers.push_back(nullptr);
}

CrashingProcess::Result CrashingProcess::run(const QString &program, const QStringList &args,
                                             const QString &workDir, int timeoutMs, const QStringList &environment)
{
    Result result;
    QTemporaryFile outputFile;
    if (!outputFile.open())
        return result;
    const QByteArray outputPath = QFile::encodeName(outputFile.fileName());
    const QByteArray dir = QFile::encodeName(workDir);

    Arguments argv(program, args);
    std::vector<QByteArray> environmentStorage = mergedEnvironment(environment);
    std::vector<char *> envp;
    for (QByteArray &entry : environmentStorage)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The crashes are on purpose: no core files from them (the child inherits it).
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.constData(), O_WRONLY | O_TRUNC, 0);
    // Duplicated rather than opened again: both streams then share one file offset, and neither
    // overwrites the other's text. It must follow the open of descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    QElapsedTimer clock;
    clock.start();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv.argv()[0], &actions, nullptr, argv.argv(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    result.started = true;

    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            break;
        }
        if (clock.elapsed() > timeoutMs) {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child and fills status for the lines below;
            // finished stays false.
            waitpid(pid, &status, 0);
            break;
        }
        // Events go on meanwhile: a daemon whose trace this process reads
        // through a pipe must not block on a full pipe while the program waits for it.
        QTest::qWait(5);
    }
    result.elapsedMs = clock.elapsed();
    result.signaled = WIFSIGNALED(status);
    result.code = result.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    // The child wrote through its own open of the path, so this handle still stands at offset 0
    // and reads from the start.
    result.output = outputFile.readAll();
    return result;
}
