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
    CrashFields fitted = fields;
    if (!fit(fitted, limit, head, tail, finish))
        return std::string();
    return renderWhole(fitted, head, tail, finish);
}

bool CrashMessage::fit(CrashFields &fields, size_t limit, const JsonWriter::Pairs &head,
                       const JsonWriter::Pairs &tail, std::string (*finish)(std::string))
{
    for (size_t size = renderWhole(fields, head, tail, finish).size(); size > limit;
         size = renderWhole(fields, head, tail, finish).size()) {
        if (!cutLongest(fields, size - limit))
            return false;
    }
    return true;
}

std::string CrashMessage::renderWhole(const CrashFields &fields, const JsonWriter::Pairs &head,
                                      const JsonWriter::Pairs &tail, std::string (*finish)(std::string))
{
    std::string message = object(fields, head, tail, true);
    return finish ? finish(std::move(message)) : message;
}

std::string CrashMessage::object(const CrashFields &f, const JsonWriter::Pairs &head, const JsonWriter::Pairs &tail,
                                 bool byteOrderMark)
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
    return JsonWriter::object(pairs, byteOrderMark);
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
