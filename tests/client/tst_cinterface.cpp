// The C interface's contract, in this process: the arguments it refuses,
// what it writes into the caller's memory, and a chain of handlers that
// hooks installed more than once keep.

#include <pelnora/HandlerChain.h>
#include <pelnora/pelnora.h>

#include <QTest>

#include <cstring>
#include <functional>

using Call = std::function<int(char *buffer, size_t capacity)>;
Q_DECLARE_METATYPE(Call)

namespace {

const char *const keys[] = {"key"};
const char *const values[] = {"value"};

// Handlers for the chain: the runtime's, the application's, the hook's.
void runtimeDefault() {}
void applicationHandler() {}
void ownHandler() {}

} // namespace

class tst_CInterface : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void nullArgumentsAreRefused_data();
    void nullArgumentsAreRefused();
    void refusedSetKeepsTheField();
    void addressInitStaysInTheCallersStruct();
    void installWithoutLogPath();
    void handlerChainKeepsWhatInstallsReplaced();

private:
    pelnora_fields *mFields = nullptr;
};

void tst_CInterface::init()
{
    mFields = pelnora_fields_new();
    QVERIFY(mFields);
}

void tst_CInterface::cleanup()
{
    pelnora_fields_free(mFields);
    mFields = nullptr;
}

void tst_CInterface::nullArgumentsAreRefused_data()
{
    QTest::addColumn<Call>("call");
    // A null text is no empty one, as for every other setter.
    QTest::newRow("fields_set, null text") << Call([this](char *, size_t) {
        return pelnora_fields_set(mFields, PELNORA_FIELD_REMARKS, nullptr);
    });
    QTest::newRow("fields_set_n, null text") << Call([this](char *, size_t) {
        return pelnora_fields_set_n(mFields, PELNORA_FIELD_REMARKS, nullptr, 0);
    });
    // Without the length the caller cannot know what was written.
    QTest::newRow("crash_message, null length") << Call([this](char *buffer, size_t capacity) {
        return pelnora_crash_message(mFields, buffer, capacity, nullptr);
    });
    QTest::newRow("json_object, null length") << Call([](char *buffer, size_t capacity) {
        return pelnora_json_object(keys, values, 1, 0, buffer, capacity, nullptr);
    });
    QTest::newRow("default_log_path, null length") << Call([](char *buffer, size_t capacity) {
        return pelnora_default_log_path(buffer, capacity, nullptr);
    });
}

// Refused with PELNORA_INVALID_ARGUMENT, and nothing written.
void tst_CInterface::nullArgumentsAreRefused()
{
    QFETCH(Call, call);
    char buffer[4096];
    std::memset(buffer, 'x', sizeof buffer);
    QCOMPARE(call(buffer, sizeof buffer), int(PELNORA_INVALID_ARGUMENT));
    QCOMPARE(QByteArray(buffer, sizeof buffer), QByteArray(sizeof buffer, 'x'));
}

void tst_CInterface::refusedSetKeepsTheField()
{
    QCOMPARE(pelnora_fields_set(mFields, PELNORA_FIELD_REMARKS, "kept"), int(PELNORA_OK));
    QCOMPARE(pelnora_fields_set(mFields, PELNORA_FIELD_REMARKS, nullptr), int(PELNORA_INVALID_ARGUMENT));
    char buffer[4096];
    size_t length = 0;
    QCOMPARE(pelnora_crash_message(mFields, buffer, sizeof buffer, &length), int(PELNORA_OK));
    QVERIFY(QByteArray(buffer, int(length)).contains("\"remarks\":\"kept\""));
}

// A caller built against an older header has a shorter struct: the library
// learns its size and writes nothing past it.
void tst_CInterface::addressInitStaysInTheCallersStruct()
{
    struct OlderAddress
    {
        size_t size;
        const char *server_name;
    };
    struct
    {
        OlderAddress address;
        unsigned char after[64];
    } frame;
    std::memset(&frame, 0xAB, sizeof frame);
    pelnora_daemon_address_init_sized(reinterpret_cast<pelnora_daemon_address *>(&frame.address),
                                      sizeof frame.address);
    QCOMPARE(frame.address.size, sizeof(OlderAddress));
    QCOMPARE(frame.address.server_name, nullptr);
    for (unsigned char byte : frame.after)
        QCOMPARE(int(byte), 0xAB);

    // This header's own struct, whole.
    pelnora_daemon_address current;
    std::memset(&current, 0xAB, sizeof current);
    pelnora_daemon_address_init(&current);
    QCOMPARE(current.size, sizeof current);
    QCOMPARE(current.server_name, nullptr);
    QCOMPARE(current.connect_timeout_ms, 2000);
    QCOMPARE(current.close_timeout_ms, 2000);
}

// Where there is no default log (Linux), install says so instead of
// installing a handler whose trace goes nowhere; an empty path is no path.
void tst_CInterface::installWithoutLogPath()
{
    pelnora_options *options = pelnora_options_new();
    QVERIFY(options);
    QCOMPARE(pelnora_options_set_log_path(options, ""), int(PELNORA_OK));
    const int withEmptyPath = pelnora_install(mFields, options);
    pelnora_options_free(options);
    QCOMPARE(withEmptyPath, int(PELNORA_NO_LOG_PATH));
    QCOMPARE(pelnora_is_installed(), 0);

    // Asked with no room: only its length.
    size_t length = 0;
    pelnora_default_log_path(nullptr, 0, &length);
    if (length > 0)
        QSKIP("this platform has a default log");
    QCOMPARE(pelnora_install(mFields, nullptr), int(PELNORA_NO_LOG_PATH));
    QCOMPARE(pelnora_is_installed(), 0);
    QVERIFY(QByteArray(pelnora_status_string(PELNORA_NO_LOG_PATH)).contains("log"));
}

// What each install replaced, once: a null handler (Microsoft's runtime
// answers null on a thread that set none) and the hook itself (two installs
// with nothing between) are no step of the chain.
void tst_CInterface::handlerChainKeepsWhatInstallsReplaced()
{
    using Handler = void (*)();
    pelnora::detail::HandlerChain<Handler> chain;
    chain.keep(&runtimeDefault, &ownHandler);
    chain.keep(nullptr, &ownHandler);
    chain.keep(&ownHandler, &ownHandler);
    QVERIFY(chain.next(0) == &runtimeDefault);
    QVERIFY(chain.next(1) == Handler(nullptr));

    // The application's handler, which hands on to the hook, installed
    // between two installs: the first pass goes to it, the pass it makes
    // back through the hook goes on to what the first install replaced.
    chain.keep(&applicationHandler, &ownHandler);
    QVERIFY(chain.next(0) == &applicationHandler);
    QVERIFY(chain.next(1) == &runtimeDefault);
    QVERIFY(chain.next(2) == Handler(nullptr));
}

QTEST_GUILESS_MAIN(tst_CInterface)
#include "tst_cinterface.moc"
