// The C interface (pelnora/pelnora.h): a thin layer over CrashCapture and
// DaemonChannel that lets no exception out and hands out no memory.
#include "pelnora/pelnora.h"

#include "CrashCapture.h"
#include "DaemonChannel.h"

#include <cstring>
#include <new>
#include <string>

// Turns C handles, pointers and integer codes into C++ arguments for the crash capture and daemon
// classes, and turns their results back into status codes. A caller fills a fields handle, and an
// options handle if it wants other settings, then passes them to the install, update, send or
// message calls. The settings built up this way live in those handles, not in this layer. Work
// that may allocate runs inside guarded, and text results leave through copyOut into a buffer the
// caller owns. Calls that report a crash, name its cause or end the process go straight to
// CrashCapture without guarded.
struct pelnora_fields
{
    pelnora::CrashFields fields;
};

struct pelnora_options
{
    pelnora::CrashCapture::Settings settings;
};

namespace {

// The pointer reaches into f and is valid only as long as f lives. A C caller can pass any integer
// as the enum, so a value that matches no case gives null, which pelnora_fields_set_n turns into
// PELNORA_INVALID_ARGUMENT.
std::string *fieldOf(pelnora::CrashFields &f, pelnora_field field)
{
    switch (field) {
    case PELNORA_FIELD_CLIENT_VERSION: return &f.clientVersion;
    case PELNORA_FIELD_OS_VERSION: return &f.osVersion;
    case PELNORA_FIELD_DONGLE_ID: return &f.dongleID;
    case PELNORA_FIELD_REMOTE_ID: return &f.remoteID;
    case PELNORA_FIELD_CUSTOMER_CODE: return &f.customerCode;
    case PELNORA_FIELD_REMARKS: return &f.remarks;
    case PELNORA_FIELD_PROXY_TYPE: return &f.proxyType;
    case PELNORA_FIELD_HOST: return &f.host;
    case PELNORA_FIELD_PORT: return &f.port;
    case PELNORA_FIELD_USER_NAME: return &f.userName;
    case PELNORA_FIELD_PASSWORD: return &f.passWord;
    case PELNORA_FIELD_REALM: return &f.realm;
    }
    return nullptr;
}

// Below zero waits not at all, and no wait is longer than the longest.
int boundedWait(int milliseconds)
{
    return milliseconds < 0 ? 0 : milliseconds > PELNORA_MAX_WAIT_MS ? PELNORA_MAX_WAIT_MS : milliseconds;
}

// True only when the whole field lies within the first size bytes. A 4-byte int at offset 16 needs
// a size of at least 20; with 18 it is only partly there and counts as absent.
template <typename Field>
bool holds(size_t size, size_t offset)
{
    return size >= offset + sizeof(Field);
}

// Starts from the defaults of DaemonAddress and replaces only what the caller gave, so a null
// pointer or a null server_name keeps the default. The size member is read before anything else
// and must be set by then, as pelnora_daemon_address_init_sized does.
pelnora::DaemonAddress addressOf(const pelnora_daemon_address *given)
{
    pelnora::DaemonAddress address;
    if (!given)
        return address;
    // Older callers pass a shorter struct: only what it holds counts.
    const size_t size = given->size;
    if (holds<const char *>(size, offsetof(pelnora_daemon_address, server_name)) && given->server_name)
        address.serverName = given->server_name;
    if (holds<int>(size, offsetof(pelnora_daemon_address, connect_timeout_ms)))
        address.connectTimeoutMs = boundedWait(given->connect_timeout_ms);
    if (holds<int>(size, offsetof(pelnora_daemon_address, close_timeout_ms)))
        address.closeTimeoutMs = boundedWait(given->close_timeout_ms);
    return address;
}

int statusOf(pelnora::SendStatus status)
{
    switch (status) {
    case pelnora::SendStatus::Taken: return PELNORA_OK;
    case pelnora::SendStatus::NoDaemon: return PELNORA_NO_DAEMON;
    case pelnora::SendStatus::TimedOut: return PELNORA_TIMED_OUT;
    case pelnora::SendStatus::Failed: return PELNORA_FAILED;
    }
    // Reached only by a value outside the enumerators above.
    return PELNORA_FAILED;
}

// Sets length to the full size even when the copy is refused, so a caller can ask first with a
// null buffer and capacity 0, then call again with enough room. For a text of 3 bytes, capacity 2
// gives length 3, PELNORA_FAILED and an untouched buffer; capacity 3 is enough, because no
// terminating zero is written.
int copyOut(const std::string &text, char *buffer, size_t capacity, size_t *length)
{
    *length = text.size();
    if (text.size() > capacity || (!buffer && !text.empty()))
        return PELNORA_FAILED;
    // An empty text succeeds even with a null buffer, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!text.empty())
        std::memcpy(buffer, text.data(), text.size());
    return PELNORA_OK;
}

// Every entry point: an exception (out of memory) becomes a result.
template <typename Call>
int guarded(Call call)
{
    try {
        return call();
    } catch (...) {
        // A C caller cannot catch a C++ exception, so none may pass this point.
        return PELNORA_FAILED;
    }
}

} // namespace

extern "C" {

// The results are string literals: they last as long as the program and must not be freed.
const char *PELNORA_CALL pelnora_status_string(int status)
{
    switch (status) {
    case PELNORA_OK: return "done";
    case PELNORA_NO_DAEMON: return "no daemon listens";
    case PELNORA_TIMED_OUT: return "the daemon did not take the message in time";
    case PELNORA_FAILED: return "failed";
    case PELNORA_INVALID_ARGUMENT: return "invalid argument";
    case PELNORA_ALREADY_INSTALLED: return "already installed";
    case PELNORA_NOT_INSTALLED: return "not installed";
    case PELNORA_CRASHING: return "a crash is being reported";
    case PELNORA_TOO_LONG: return "the proxy fields are longer than the daemon reads";
    case PELNORA_NOT_SUPPORTED: return "not supported here";
    case PELNORA_NO_LOG_PATH: return "no log path: give one with pelnora_options_set_log_path";
    default: return "unknown result";
    }
}

const char *PELNORA_CALL pelnora_version(void)
{
    return PELNORA_VERSION_STRING;
}

unsigned int PELNORA_CALL pelnora_version_num(void)
{
    return PELNORA_VERSION_NUM;
}

// Null when memory runs out. The caller owns the handle and gives it back with
// pelnora_fields_free, which also accepts null.
pelnora_fields *PELNORA_CALL pelnora_fields_new(void)
{
    return new (std::nothrow) pelnora_fields;
}

void PELNORA_CALL pelnora_fields_free(pelnora_fields *fields)
{
    delete fields;
}

// Takes exactly length bytes, zeros among them included, so the text needs no terminator. A length
// of 0 empties the field, but utf8 must still not be null. If memory runs out, the field keeps its
// old value.
int PELNORA_CALL pelnora_fields_set_n(pelnora_fields *fields, pelnora_field field, const char *utf8, size_t length)
{
    std::string *target = fields ? fieldOf(fields->fields, field) : nullptr;
    if (!target || !utf8)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        target->assign(utf8, length);
        return PELNORA_OK;
    });
}

int PELNORA_CALL pelnora_fields_set(pelnora_fields *fields, pelnora_field field, const char *utf8)
{
    // Must come before strlen, which may not be given null.
    if (!utf8)
        return PELNORA_INVALID_ARGUMENT;
    return pelnora_fields_set_n(fields, field, utf8, std::strlen(utf8));
}

pelnora_options *PELNORA_CALL pelnora_options_new(void)
{
    pelnora_options *options = new (std::nothrow) pelnora_options;
    // Working out the default path can throw after the handle exists. The handle is then deleted,
    // so null is the one sign of failure and nothing leaks.
    if (options && guarded([&]() -> int {
            options->settings.logPath = pelnora::CrashCapture::defaultLogPath();
            return PELNORA_OK;
        }) != PELNORA_OK) {
        delete options;
        return nullptr;
    }
    return options;
}

void PELNORA_CALL pelnora_options_free(pelnora_options *options)
{
    delete options;
}

int PELNORA_CALL pelnora_options_set_log_path(pelnora_options *options, const char *utf8)
{
    if (!options || !utf8)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        options->settings.logPath = utf8;
        return PELNORA_OK;
    });
}

// An empty name is refused here, whereas pelnora_options_set_log_path accepts an empty path.
int PELNORA_CALL pelnora_options_set_server_name(pelnora_options *options, const char *utf8)
{
    if (!options || !utf8 || !*utf8)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        options->settings.serverName = utf8;
        return PELNORA_OK;
    });
}

int PELNORA_CALL pelnora_options_set_daemon_wait_ms(pelnora_options *options, int milliseconds)
{
    if (!options || milliseconds < 0)
        return PELNORA_INVALID_ARGUMENT;
    // Bounded where the crash path keeps it (CrashState).
    options->settings.daemonWaitMs = milliseconds;
    return PELNORA_OK;
}

int PELNORA_CALL pelnora_options_set_daemon_watch(pelnora_options *options, int enabled)
{
    if (!options)
        return PELNORA_INVALID_ARGUMENT;
    options->settings.daemonWatch = enabled != 0;
    return PELNORA_OK;
}

// Values out of range are refused, not clamped as boundedWait does: 999 leaves the earlier setting
// in place, 1000 is taken.
int PELNORA_CALL pelnora_options_set_hang_ms(pelnora_options *options, int milliseconds)
{
    if (!options || milliseconds < 1000 || milliseconds > PELNORA_MAX_WAIT_MS)
        return PELNORA_INVALID_ARGUMENT;
    options->settings.hangMs = milliseconds;
    return PELNORA_OK;
}

int PELNORA_CALL pelnora_install(const pelnora_fields *fields, const pelnora_options *options)
{
    if (!fields)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        if (options)
            return pelnora::CrashCapture::install(fields->fields, options->settings);
        // Without options, the settings are the same ones that a fresh handle from
        // pelnora_options_new carries.
        pelnora::CrashCapture::Settings settings;
        settings.logPath = pelnora::CrashCapture::defaultLogPath();
        return pelnora::CrashCapture::install(fields->fields, settings);
    });
}

int PELNORA_CALL pelnora_update(const pelnora_fields *fields)
{
    if (!fields)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int { return pelnora::CrashCapture::update(fields->fields); });
}

int PELNORA_CALL pelnora_is_installed(void)
{
    return pelnora::CrashCapture::isInstalled() ? 1 : 0;
}

// The returned token is what pelnora_thread_release takes later. Whether the thread was equipped
// is told through ok, which may be null when the caller does not care.
void *PELNORA_CALL pelnora_thread_equip(int *ok)
{
    bool equipped = false;
    void *token = pelnora::CrashCapture::equipThread(&equipped);
    if (ok)
        *ok = equipped ? 1 : 0;
    return token;
}

void PELNORA_CALL pelnora_thread_release(void *token)
{
    pelnora::CrashCapture::releaseThread(token);
}

int PELNORA_CALL pelnora_report_fatal(const char *cause_utf8)
{
    return pelnora::CrashCapture::reportFatal(cause_utf8);
}

void PELNORA_CALL pelnora_report_runtime_event(int event)
{
    pelnora::CrashCapture::reportRuntimeEvent(event);
}

void PELNORA_CALL pelnora_set_cause(const char *utf8)
{
    pelnora::CrashCapture::setCause(utf8);
}

void PELNORA_CALL pelnora_terminate(unsigned int exit_code)
{
    pelnora::CrashCapture::terminate(exit_code);
}

void PELNORA_CALL pelnora_runtime_exit(int event)
{
    pelnora::CrashCapture::runtimeExit(event);
}

// The size is that of the struct as the caller was compiled with it. Each member is written only
// if it fits, so a caller with a shorter struct gets no write past its end. A size too small for
// the size member itself leaves everything untouched.
void PELNORA_CALL pelnora_daemon_address_init_sized(pelnora_daemon_address *address, size_t size)
{
    if (!address || !holds<size_t>(size, offsetof(pelnora_daemon_address, size)))
        return;
    const pelnora::DaemonAddress defaults;
    // Kept in the struct so that addressOf later knows which members it may read.
    address->size = size;
    // Null stands for the default name, since addressOf then leaves serverName as it was.
    if (holds<const char *>(size, offsetof(pelnora_daemon_address, server_name)))
        address->server_name = nullptr;
    if (holds<int>(size, offsetof(pelnora_daemon_address, connect_timeout_ms)))
        address->connect_timeout_ms = defaults.connectTimeoutMs;
    if (holds<int>(size, offsetof(pelnora_daemon_address, close_timeout_ms)))
        address->close_timeout_ms = defaults.closeTimeoutMs;
}

// A daemon that could not be brought up gives PELNORA_NO_DAEMON, an exception on the way
// PELNORA_FAILED. A negative timeout counts as 0.
int PELNORA_CALL pelnora_daemon_ensure_running(const pelnora_daemon_address *address, int start_timeout_ms)
{
    return guarded([&]() -> int {
        return pelnora::DaemonChannel::ensureRunning(addressOf(address), boundedWait(start_timeout_ms)) ? PELNORA_OK
                                                                                         : PELNORA_NO_DAEMON;
    });
}

int PELNORA_CALL pelnora_daemon_is_running(const pelnora_daemon_address *address)
{
    // The comparison with 1 folds the code guarded returns for an exception into 0, so the caller
    // gets a plain yes or no and a failed check reads as not running.
    return guarded([&]() -> int { return pelnora::DaemonChannel::isRunning(addressOf(address)) ? 1 : 0; }) == 1 ? 1 : 0;
}

int PELNORA_CALL pelnora_daemon_is_watching(const pelnora_daemon_address *address)
{
    // Folded to 1 or 0 in the same way as in pelnora_daemon_is_running.
    return guarded([&]() -> int { return pelnora::DaemonChannel::isWatched(addressOf(address)) ? 1 : 0; }) == 1 ? 1 : 0;
}

int PELNORA_CALL pelnora_daemon_send_crash_report(const pelnora_fields *fields, const pelnora_daemon_address *address)
{
    if (!fields)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int { return statusOf(pelnora::DaemonChannel::sendCrashReport(fields->fields, addressOf(address))); });
}

int PELNORA_CALL pelnora_daemon_send_quit(const pelnora_daemon_address *address)
{
    return guarded([&]() -> int { return statusOf(pelnora::DaemonChannel::sendQuit(addressOf(address))); });
}

int PELNORA_CALL pelnora_daemon_send_raw(const char *bytes, size_t size, const pelnora_daemon_address *address)
{
    // Null is allowed only together with size 0, which sends an empty message; the string below is
    // then built from a literal instead of the null pointer.
    if (!bytes && size > 0)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        return statusOf(pelnora::DaemonChannel::sendRaw(std::string(bytes ? bytes : "", size), addressOf(address)));
    });
}

int PELNORA_CALL pelnora_crash_message(const pelnora_fields *fields, char *buffer, size_t capacity, size_t *length)
{
    if (!fields || !length)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int {
        const std::string message = pelnora::DaemonChannel::crashMessage(fields->fields);
        // An empty message means that the fields did not fit. Length 0 with PELNORA_TOO_LONG tells
        // this apart from a buffer that is too small, where copyOut gives PELNORA_FAILED and the
        // size needed.
        if (message.empty()) {
            *length = 0;
            return PELNORA_TOO_LONG;
        }
        return copyOut(message, buffer, capacity, length);
    });
}

// The pair at index i is keys[i] with values[i], passed on in the caller's order. With count 0
// both arrays may be null. The result follows the length and capacity rules of copyOut.
int PELNORA_CALL pelnora_json_object(const char *const *keys, const char *const *values, size_t count,
                                     int byte_order_mark, char *buffer, size_t capacity, size_t *length)
{
    if (!length || (count > 0 && (!keys || !values)))
        return PELNORA_INVALID_ARGUMENT;
    // All entries are checked before any string is built, because constructing a std::string from
    // a null pointer is undefined behaviour that guarded could not catch.
    for (size_t i = 0; i < count; ++i) {
        if (!keys[i] || !values[i])
            return PELNORA_INVALID_ARGUMENT;
    }
    return guarded([&]() -> int {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t i = 0; i < count; ++i)
            pairs.emplace_back(keys[i], values[i]);
        return copyOut(pelnora::DaemonChannel::jsonObject(pairs, byte_order_mark != 0), buffer, capacity, length);
    });
}

int PELNORA_CALL pelnora_default_log_path(char *buffer, size_t capacity, size_t *length)
{
    if (!length)
        return PELNORA_INVALID_ARGUMENT;
    return guarded([&]() -> int { return copyOut(pelnora::CrashCapture::defaultLogPath(), buffer, capacity, length); });
}

} // extern "C"
