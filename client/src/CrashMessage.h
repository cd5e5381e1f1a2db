#pragma once

#include "pelnora/CrashFields.h"

#include "JsonWriter.h"

#include <cstddef>
#include <string>

namespace pelnora {

// The crash message in a size the daemon reads whole: a UTF-8 byte-order mark
// and one compact JSON object of strings. When it would be longer than the
// limit, the longest free-text field is cut (whole characters, then
// Utf8::cutMark), then the next longest, until it fits. The proxy fields are never
// changed: a report without its proxy would go out another way, or not at
// all.
class CrashMessage
{
public:
    // Empty when even with every free-text field cut the message is too long.
    static std::string render(const CrashFields &fields, size_t limit);
    // The same object with other keys around the fields: `head` first (its
    // "type" among them), `tail` after the fields. `finish` turns the text
    // into what is sent (identity when null), within the limit too.
    static std::string render(const CrashFields &fields, size_t limit, const JsonWriter::Pairs &head,
                              const JsonWriter::Pairs &tail, std::string (*finish)(std::string) = nullptr);
    // Cuts the fields as render does for that message; false when they
    // cannot be cut to fit.
    static bool fit(CrashFields &fields, size_t limit, const JsonWriter::Pairs &head, const JsonWriter::Pairs &tail,
                    std::string (*finish)(std::string) = nullptr);
    // The JSON object of the fields between `head` and `tail`, uncut.
    static std::string object(const CrashFields &fields, const JsonWriter::Pairs &head, const JsonWriter::Pairs &tail,
                              bool byteOrderMark);

private:
    static std::string renderWhole(const CrashFields &fields, const JsonWriter::Pairs &head,
                                   const JsonWriter::Pairs &tail, std::string (*finish)(std::string));
    // Shortens the longest free-text field that can give bytes back, by
    // `excess` bytes of the message where it has them; false when no field can.
    static bool cutLongest(CrashFields &fields, size_t excess);
};

} // namespace pelnora
