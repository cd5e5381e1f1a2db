#include "CrashMessage.h"

#include "JsonWriter.h"
#include "Utf8.h"

namespace pelnora {

std::string CrashMessage::render(const CrashFields &fields, size_t limit)
{
    std::string message = renderWhole(fields);
    if (message.size() <= limit)
        return message;
    CrashFields fitted = fields;
    do {
        if (!cutLongest(fitted, message.size() - limit))
            return std::string();
        message = renderWhole(fitted);
    } while (message.size() > limit);
    return message;
}

std::string CrashMessage::renderWhole(const CrashFields &f)
{
    // In the order the daemon declares its fields.
    return JsonWriter::object({{"type", "crash"},
                               {"proxyType", f.proxyType},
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
                               {"remarks", f.remarks}},
                              true);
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
