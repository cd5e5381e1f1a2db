// pelnora-collector: a stand-in crash server for tests and benchmarks.

#include "Collector.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace {

const char usageText[] =
    "Usage: pelnora-collector [options]\n"
    "\n"
    "Takes multipart POSTs on /DorvikPelnoraV2/clientCrash/upload (origin or\n"
    "absolute form, so it can also stand in as a client's HTTP proxy) and stores\n"
    "each one as DIR/report-NNNN/ with:\n"
    "  log          the part named \"log\", byte for byte\n"
    "  fields.json  {\"fields\": {name: value}, \"contentTypes\": {name: type},\n"
    "                \"parts\": [names in order], \"log\": {\"filename\", \"size\"}}\n"
    "  headers.txt  the request line and headers\n"
    "A report is written under a hidden name and renamed when complete. One line\n"
    "per report goes to standard output. Other paths answer 404.\n"
    "\n"
    "Options:\n"
    "  --host HOST    address to listen on (default 127.0.0.1)\n"
    "  --port PORT    port to listen on, 0 for a free one (default 0)\n"
    "  --dir DIR      report folder (default ./reports)\n"
    "  --status CODE  store the report, then answer CODE instead of 200\n"
    "  --hang         store the report, then never answer (the connection\n"
    "                 drops when the collector stops)\n"
    "  --discard      count the bytes of each upload, store nothing\n"
    "  --help         this text\n"
    "\n"
    "At start it prints \"pelnora-collector listening on http://HOST:PORT\".\n"
    "SIGINT or SIGTERM stops it.\n";

int usageError(const std::string &why)
{
    std::fprintf(stderr, "pelnora-collector: %s\n%s", why.c_str(), usageText);
    // parseOptions() passes this on, and main() uses it as the exit code.
    return 2;
}

// Accepts a whole decimal number from low to high, both included, and leaves *value alone on
// failure.
bool parseNumber(const char *text, int low, int high, int *value)
{
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // Refuses text without digits and trailing characters, so "80x" is no port. A number too large
    // for long comes back from strtol as the largest long, which the range check refuses.
    if (end == text || *end != '\0' || number < low || number > high)
        return false;
    *value = static_cast<int>(number);
    return true;
}

// Returns -1 when the options are fine, else the exit code.
int parseOptions(int argc, char *argv[], Collector::Options *options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option that needs a value but stands last matches no branch below and is reported as
        // incomplete.
        const bool hasValue = i + 1 < argc;
        if (option == "--help") {
            // Takes effect at once: options after it are not looked at, while an error before it
            // has already ended the parsing.
            std::fputs(usageText, stdout);
            return 0;
        } else if (option == "--hang") {
            options->hang = true;
        } else if (option == "--discard") {
            options->discard = true;
        } else if (option == "--host" && hasValue) {
            // The next argument is taken whatever it looks like, so "--host --hang" sets the host
            // to "--hang".
            options->host = argv[++i];
        } else if (option == "--dir" && hasValue) {
            options->dir = argv[++i];
        } else if (option == "--port" && hasValue) {
            // The index has moved on to the value by the time the message is built, so argv[i]
            // names the bad value and not the option.
            if (!parseNumber(argv[++i], 0, 65535, &options->port))
                return usageError("bad port " + std::string(argv[i]));
        } else if (option == "--status" && hasValue) {
            if (!parseNumber(argv[++i], 100, 599, &options->status))
                return usageError("bad status " + std::string(argv[i]));
        } else {
            return usageError("unknown or incomplete option " + option);
        }
    }
    return -1;
}

} // namespace

int main(int argc, char *argv[])
{
    Collector::Options options;
    const int parsed = parseOptions(argc, argv, &options);
    if (parsed >= 0)
        return parsed;

    // Block the stop signals in every thread; this one takes them with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit the signal mask, so this must come before any thread is started. A
    // thread without the block could take SIGTERM, whose default action ends the process past the
    // sigwait below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up during an answer then causes a write error on that connection instead
    // of ending the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    Collector collector(options);
    std::string error;
    const int port = collector.bind(&error);
    if (port < 0) {
        // Nothing has been printed to standard output yet, so a reader waiting for the listening
        // line sees end of file instead.
        std::fprintf(stderr, "pelnora-collector: %s\n", error.c_str());
        return 1;
    }
    // Printed only after bind() has succeeded, with the real port even when 0 was asked for. The
    // flush lets a program reading through a pipe learn it straight away.
    std::printf("pelnora-collector listening on http://%s:%d\n", options.host.c_str(), port);
    std::fflush(stdout);

    std::atomic<bool> failed{false};
    // serve() blocks, so it gets its own thread while this one waits for signals. The result is
    // stored before the signal is sent, so the exit code below can rely on it.
    std::thread server([&collector, &failed] {
        failed = !collector.serve();
        // Wake the signal wait below: the server has ended on its own.
        kill(getpid(), SIGTERM);
    });
    // Nobody joins this thread, as a hanging upload could keep it from ever ending.
    server.detach();
    int signal = 0;
    // A blocked signal stays pending, so one sent before this call is still received.
    sigwait(&stopSignals, &signal);
    // Finished reports are already complete on disk and a half-received one
    // stays hidden, so the process can end at once: open connections, kept
    // alive or hanging, are simply dropped.
    std::fflush(stdout);
    // Skips destructors, since the detached thread may still be using the collector. The code is 0
    // after a requested stop and 1 when serve() reported a failure.
    std::_Exit(failed ? 1 : 0);
}
