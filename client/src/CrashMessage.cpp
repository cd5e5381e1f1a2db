#include "CrashMessage.h"

#include "JsonWriter.h"
#include "Utf8.h"

#include <utility>

namespace pelnora {

std::string CrashMessage::render(const CrashFields &fields, size_t limit)
{
    return render(fields, limit, {{"type", "crash"}}, {});
}

std::string CrashMessage::render(const CrashFields &fields, size_t limit, const JsonWriter::Pairs &head,
                                 const JsonWriter::Pairs &tail, std::string (*finish)(std::string))
{
    std::string message = renderWhole(fields, head, tail, finish);
    if (message.size() <= limit)
        return message;
    CrashFields fitted = fields;
    do {
        if (!cutLongest(fitted, message.size() - limit))
            return std::string();
        message = renderWhole(fitted, head, tail, finish);
    } while (message.size() > limit);
    return message;
}

std::string CrashMessage::renderWhole(const CrashFields &f, const JsonWriter::Pairs &head,
                                      const JsonWriter::Pairs &tail, std::string (*finish)(std::string))
{
    // The fields in the order the daemon declares them.
    JsonWriter::Pairs pairs = head;
    pairs.insert(pairs.end(), {{"proxyType", f.proxyType},
                               {"host", f.host},
                               {"port", f.port},
                               {"userName", f.userName},
                               {"passWord", f.passWord},
                               {"realm", f.realm},
                               {"osVersion", f.osVersion},
                               {"clientVersion", f.clientVersion},
                               {"dongleID", f.dongleID},
                               {"remoteID", f.remoteID},
                               {"customerCode", f.customerCode},
                               {"remarks", f.remarks}});
    pairs.insert(pairs.end(), tail.begin(), tail.end());
    std::string message = JsonWriter::object(pairs, true);
    return finish ? finish(std::move(message)) : message;
}

bool CrashMessage::cutLongest(CrashFields &f, size_t excess)
{
    std::string *const freeText[] = {&f.clientVersion, &f.osVersion,    &f.dongleID,
                                     &f.remoteID,      &f.customerCode, &f.remarks};
    const size_t markSize = Utf8::cutMarkSize;
    // A field no longer than the mark gives nothing back.
    std::string *longest = nullptr;
    size_t longestSize = markSize;
    for (std::string *field : freeText) {
        const size_t size = JsonWriter::escapedSize(*field);
        if (size > longestSize) {
            longest = field;
            longestSize = size;
        }
    }
    if (!longest)
        return false;
    const size_t budget = longestSize > excess + markSize ? longestSize - excess - markSize : 0;
    longest->resize(JsonWriter::prefixWithin(*longest, budget));
    longest->append(Utf8::cutMark);
    return true;
}

} // namespace pelnora
