#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelnora {

// Compact JSON objects of string values, for the daemon's messages.
class JsonWriter
{
public:
    using Pairs = std::vector<std::pair<std::string, std::string>>;

    // Appends the UTF-8 text as a JSON string: quotes, backslashes and control
    // characters escaped, other characters (those beyond the BMP too) as UTF-8.
    // A byte that is not part of well-formed UTF-8 becomes U+FFFD, so that the
    // daemon's parser never rejects the message for it.
    static void appendString(std::string &out, const std::string &utf8);
    // The bytes appendString adds for the text, quotes not counted.
    static size_t escapedSize(const std::string &utf8);
    // The length of the longest prefix of whole characters whose escaped
    // form takes at most `budget` bytes.
    static size_t prefixWithin(const std::string &utf8, size_t budget);
    // A later duplicate key replaces the earlier value, in the earlier place.
    static std::string object(const Pairs &pairs, bool byteOrderMark);

private:
    // Escapes the character at text[at], appending it to `out` when given;
    // returns the input bytes it took and sets `size` to the bytes it makes.
    static size_t escapeOne(const std::string &text, size_t at, std::string *out, size_t *size);
};

} // namespace pelnora
