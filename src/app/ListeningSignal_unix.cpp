#include "app/ListeningSignal.h"

#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char variable[] = "PELNORA_LISTENING_FD";

// The descriptor, once: the variable goes, so that nothing the daemon
// starts (the relaunched application) finds it.
int takeDescriptor()
{
    bool ok = false;
    const int fd = qEnvironmentVariableIntValue(variable, &ok);
    qunsetenv(variable);
    struct stat info;
    if (!ok || fd < 3 || fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode))
        return -1;
    return fd;
}

} // namespace

void ListeningSignal::send()
{
    const int fd = takeDescriptor();
    if (fd < 0)
        return;
    const char listening = 'L';
    while (write(fd, &listening, 1) < 0 && errno == EINTR) {
    }
    close(fd);
}

void ListeningSignal::drop()
{
    const int fd = takeDescriptor();
    if (fd >= 0)
        close(fd);
}
