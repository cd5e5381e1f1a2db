#include "JsonWriter.h"

#include "Utf8.h"

namespace pelnora {

size_t JsonWriter::escapeOne(const std::string &text, size_t at, std::string *out, size_t *size)
{
    char escape[6];
    const char *bytes = nullptr;
    const size_t taken = Utf8::unit(text.data() + at, text.size() - at, true, escape, &bytes, size);
    if (out)
        out->append(bytes, *size);
    return taken;
}

void JsonWriter::appendString(std::string &out, const std::string &utf8)
{
    out += '"';
    size_t size = 0;
    for (size_t at = 0; at < utf8.size();)
        at += escapeOne(utf8, at, &out, &size);
    out += '"';
}

size_t JsonWriter::escapedSize(const std::string &utf8)
{
    size_t total = 0;
    for (size_t at = 0; at < utf8.size();) {
        size_t size = 0;
        at += escapeOne(utf8, at, nullptr, &size);
        total += size;
    }
    return total;
}

size_t JsonWriter::prefixWithin(const std::string &utf8, size_t budget)
{
    size_t total = 0;
    size_t at = 0;
    while (at < utf8.size()) {
        size_t size = 0;
        const size_t taken = escapeOne(utf8, at, nullptr, &size);
        // Stops before a character that would not fit whole: for "a", a line break and "b" with a
        // budget of 2, the break needs two bytes after the one for "a", so the result is 1. The
        // result counts input bytes, the budget escaped ones.
        if (total + size > budget)
            break;
        total += size;
        at += taken;
    }
    return at;
}

std::string JsonWriter::object(const Pairs &pairs, bool byteOrderMark)
{
    Pairs unique;
    for (const auto &pair : pairs) {
        bool replaced = false;
        // Keys in `unique` are distinct, so at most one matches. The search is linear, which suits
        // short lists.
        for (auto &kept : unique) {
            if (kept.first == pair.first) {
                kept.second = pair.second;
                replaced = true;
            }
        }
        if (!replaced)
            unique.push_back(pair);
    }
    // The brace is no hexadecimal digit and so ends the \xBF escape before it.
    std::string out = byteOrderMark ? "\xEF\xBB\xBF{" : "{";
    for (size_t i = 0; i < unique.size(); ++i) {
        if (i > 0)
            out += ',';
        appendString(out, unique[i].first);
        out += ':';
        appendString(out, unique[i].second);
    }
    out += '}';
    return out;
}

} // namespace pelnora
