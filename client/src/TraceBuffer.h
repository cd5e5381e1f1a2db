#pragma once

#include <cstddef>
#include <cstdint>

namespace pelnora {

// Text formatting into a fixed buffer, with neither allocation nor locale:
// safe inside a signal handler. Text past the capacity is dropped.
class TraceBuffer
{
public:
    TraceBuffer(char *data, size_t capacity);

    TraceBuffer &text(const char *text);
    TraceBuffer &text(const char *text, size_t length);
    TraceBuffer &character(char c);
    TraceBuffer &decimal(uint64_t value);
    TraceBuffer &signedDecimal(int64_t value);
    // "0x" and the value in lower-case hexadecimal, without leading zeros.
    TraceBuffer &hex(uint64_t value);
    // The value in exactly `digits` hexadecimal digits, without "0x".
    TraceBuffer &hexDigits(uint64_t value, int digits, bool upperCase = false);
    // The value in hexadecimal without "0x" and without leading zeros.
    TraceBuffer &bareHex(uint64_t value, bool upperCase = false);
    // ISO 8601 in UTC: 2024-05-01T12:34:56.789Z.
    TraceBuffer &utcTime(int64_t epochSeconds, int milliseconds);
    // The same without separators, as a file name takes it: 20240501T123456789Z.
    TraceBuffer &compactUtcTime(int64_t epochSeconds, int milliseconds);

    const char *data() const { return mData; }
    size_t size() const { return mSize; }
    bool isFull() const { return mSize == mCapacity; }

private:
    TraceBuffer &padded(uint64_t value, int width);
    // Without `separated`, no '-', ':' or '.' between the parts.
    TraceBuffer &civilTime(int64_t epochSeconds, int milliseconds, bool separated);

    char *mData;
    size_t mCapacity;
    size_t mSize = 0;
};

} // namespace pelnora
