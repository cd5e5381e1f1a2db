#include "Registration.h"

#include "CrashMessage.h"
#include "DaemonChannel.h"
#include "JsonWriter.h"

namespace pelnora {

std::string Registration::render(const CrashFields &fields, uint64_t processId, uint64_t mainThreadId, int hangMs)
{
    return CrashMessage::render(fields, DaemonChannel::maxMessageBytes,
                                {{"type", "watch"},
                                 {"pid", std::to_string(processId)},
                                 {"thread", std::to_string(mainThreadId)},
                                 {"hangMs", std::to_string(hangMs)}},
                                {}, &withoutDispatchWords);
}

std::string Registration::renderEnding(uint64_t processId)
{
    return JsonWriter::object({{"type", "watch"}, {"pid", std::to_string(processId)}, {"ending", "1"}}, false);
}

// The words can only lie inside strings: every key and the JSON syntax
// around them are free of them, and an escape sequence cannot hold either.
std::string Registration::withoutDispatchWords(std::string json)
{
    static const struct
    {
        const char *word;
        const char *escape;
    } words[] = {{"crash", "\\u0063"}, {"quit", "\\u0071"}};
    for (const auto &word : words) {
        for (size_t at = json.find(word.word); at != std::string::npos; at = json.find(word.word, at))
            json.replace(at, 1, word.escape);
    }
    return json;
}

} // namespace pelnora
