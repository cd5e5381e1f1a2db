/*
 * Receives crash uploads over HTTP, streams each body into a report folder or merely counts its
 * bytes, and answers with a small JSON object. The constructor registers the handlers, bind()
 * prepares the report folder and claims the port, and serve() then blocks while requests run on
 * the library's worker threads. An upload passes from handleUpload() to storeUpload() or
 * discardUpload(), and answer() comes last, once the outcome is settled. Workers share the store,
 * the discard counter and standard output, which are guarded by the store's mutex, an atomic and
 * mMutex.
 */
#include "Collector.h"

#include "ReportWriter.h"

#include <condition_variable>
#include <cstdio>

namespace {

// Origin form, or absolute form with any http authority in front.
const char uploadPattern[] = R"((?:http://[^/]+)?/DorvikPelnoraV2/clientCrash/upload)";
const char jsonType[] = "application/json";

// The message goes in unescaped, so callers must pass text without quotes or backslashes. For
// example, code 0 with "report stored" gives {"code":0,"message":"report stored"}.
std::string jsonAnswer(int code, const std::string &message)
{
    return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
}

} // namespace

// The store takes its folder from mOptions, since the parameter has already been moved from. This
// relies on mOptions being declared before mStore in the class.
Collector::Collector(Options options)
    : mOptions(std::move(options))
    , mStore(mOptions.dir)
{
    // Taking a ContentReader makes the library hand over the body in pieces instead of collecting
    // it in memory first.
    mServer.Post(uploadPattern,
                 [this](const httplib::Request &request, httplib::Response &response,
                        const httplib::ContentReader &reader) {
                     handleUpload(request, response, reader);
                 });
    // A restart may take a port whose old connections linger in TIME_WAIT,
    // but never share it with a collector that still listens.
    mServer.set_socket_options([](socket_t socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&yes), sizeof yes);
    });
    // Fill in a body for the library's own errors (404 for other paths).
    mServer.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        // Handlers here that set an error status also set a body, and that body must survive.
        if (response.body.empty())
            response.set_content(jsonAnswer(response.status, "no such upload path"), jsonType);
    });
}

int Collector::bind(std::string *error)
{
    // In discard mode the report folder is neither created nor scanned.
    if (!mOptions.discard && !mStore.prepare(error))
        return -1;
    // With port 0 the system picks the port, and its number is the result; a fixed port is
    // returned as given. Both ways of failing end up as -1.
    const int port = mOptions.port == 0 ? mServer.bind_to_any_port(mOptions.host)
                                        : (mServer.bind_to_port(mOptions.host, mOptions.port)
                                               ? mOptions.port
                                               : -1);
    if (port <= 0) {
        *error = "cannot listen on " + mOptions.host + ':' + std::to_string(mOptions.port);
        return -1;
    }
    return port;
}

bool Collector::serve()
{
    // Blocks for as long as the server runs, so the caller needs a thread for it.
    return mServer.listen_after_bind();
}

void Collector::handleUpload(const httplib::Request &request, httplib::Response &response,
                             const httplib::ContentReader &reader)
{
    if (!request.is_multipart_form_data()) {
        // Read the body and drop it, so that its bytes are not left on the connection in front of
        // the next request.
        reader([](const char *, size_t) { return true; });
        response.status = 400;
        response.set_content(jsonAnswer(1, "expected a multipart/form-data body"), jsonType);
        return;
    }
    if (mOptions.discard)
        discardUpload(response, reader);
    else
        storeUpload(request, response, reader);
}

void Collector::storeUpload(const httplib::Request &request, httplib::Response &response,
                            const httplib::ContentReader &reader)
{
    ReportWriter writer(mStore.makeIncomingFolder());
    // A callback that returns false stops the reading, so a failed disk write ends the upload just
    // as a broken connection does.
    const bool read = reader(
        [&writer](const httplib::MultipartFormData &part) { return writer.beginPart(part); },
        [&writer](const char *data, size_t size) { return writer.appendToPart(data, size); });
    // finish() runs only after a full read; it also closes the last part, which no following part
    // has closed.
    if (!read || !writer.finish(request)) {
        writer.discard();
        response.status = 400;
        response.set_content(jsonAnswer(1, "upload incomplete, nothing stored"), jsonType);
        return;
    }
    // From here on the folder has its final name, and the writer's own path no longer exists.
    const std::string name = mStore.commit(writer.folder());
    if (name.empty()) {
        writer.discard();
        response.status = 500;
        response.set_content(jsonAnswer(1, "report could not be stored"), jsonType);
        return;
    }
    printLine(name + " stored: log " + std::to_string(writer.logSize()) + " bytes, "
              + std::to_string(writer.fieldCount()) + " fields");
    answer(response);
}

void Collector::discardUpload(httplib::Response &response, const httplib::ContentReader &reader)
{
    unsigned long long bytes = 0;
    const bool read = reader([](const httplib::MultipartFormData &) { return true; },
                             [&bytes](const char *, size_t size) {
                                 bytes += size;
                                 return true;
                             });
    if (!read) {
        response.status = 400;
        response.set_content(jsonAnswer(1, "upload incomplete"), jsonType);
        return;
    }
    // Workers may finish together; the atomic increment gives each upload its own number.
    printLine("upload " + std::to_string(++mDiscarded) + " discarded: " + std::to_string(bytes)
              + " bytes");
    answer(response);
}

void Collector::answer(httplib::Response &response)
{
    // The report is already stored or counted and its line printed, so only the client is left
    // waiting.
    if (mOptions.hang)
        hangForever();
    response.status = mOptions.status;
    if (mOptions.status == 200)
        response.set_content(jsonAnswer(0, "report stored"), jsonType);
    else
        response.set_content(jsonAnswer(mOptions.status, "status set by --status"), jsonType);
}

// Holds the worker, and so the connection, until the process ends.
void Collector::hangForever()
{
    std::condition_variable never;
    std::mutex mutex;
    std::unique_lock<std::mutex> lock(mutex);
    // Nothing notifies this condition, and the false predicate sends a spurious wakeup back to
    // waiting.
    never.wait(lock, [] { return false; });
}

void Collector::printLine(const std::string &line)
{
    // Keeps the text and its newline together when several workers print.
    std::lock_guard<std::mutex> lock(mMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Standard output may be a pipe, where a line would otherwise sit in the buffer.
    std::fflush(stdout);
}
