/*
 * Writes characters one after another into memory the caller provides; the formatting calls return
 * the buffer, so they chain. Numbers become digits that go through character() or text(), which
 * check the capacity, so mSize never passes mCapacity. No terminating zero is added: a caller that
 * needs one keeps room for it.
 */
#include "TraceBuffer.h"

namespace pelnora {

TraceBuffer::TraceBuffer(char *data, size_t capacity)
    : mData(data)
    , mCapacity(capacity)
{
}

TraceBuffer &TraceBuffer::text(const char *text)
{
    while (*text && mSize < mCapacity)
        mData[mSize++] = *text++;
    return *this;
}

TraceBuffer &TraceBuffer::text(const char *text, size_t length)
{
    for (size_t i = 0; i < length && mSize < mCapacity; ++i)
        mData[mSize++] = text[i];
    return *this;
}

TraceBuffer &TraceBuffer::character(char c)
{
    if (mSize < mCapacity)
        mData[mSize++] = c;
    return *this;
}

TraceBuffer &TraceBuffer::decimal(uint64_t value)
{
    // Twenty digits hold the largest 64-bit value. They come lowest first: 407 is stored as 7, 0,
    // 4 and written backwards.
    char digits[20];
    int count = 0;
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        character(digits[--count]);
    return *this;
}

TraceBuffer &TraceBuffer::signedDecimal(int64_t value)
{
    if (value < 0) {
        character('-');
        // Negated as unsigned, because the lowest int64_t has no positive counterpart in its own
        // type.
        return decimal(uint64_t(0) - uint64_t(value));
    }
    return decimal(uint64_t(value));
}

TraceBuffer &TraceBuffer::hex(uint64_t value)
{
    text("0x");
    return bareHex(value);
}

TraceBuffer &TraceBuffer::bareHex(uint64_t value, bool upperCase)
{
    int digits = 1;
    // Stops at 16 digits, since a shift by 64 would be undefined; 0x1F gives two digits, 0 gives
    // one.
    while (digits < 16 && (value >> (4 * digits)) != 0)
        ++digits;
    return hexDigits(value, digits, upperCase);
}

TraceBuffer &TraceBuffer::hexDigits(uint64_t value, int digits, bool upperCase)
{
    const char *alphabet = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        character(alphabet[(value >> shift) & 0xF]);
    return *this;
}

TraceBuffer &TraceBuffer::padded(uint64_t value, int width)
{
    // Holds a `width` of at most 20; higher digits beyond the width are dropped.
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = char('0' + value % 10);
        value /= 10;
    }
    return text(digits, size_t(width));
}

TraceBuffer &TraceBuffer::utcTime(int64_t epochSeconds, int milliseconds)
{
    return civilTime(epochSeconds, milliseconds, true);
}

TraceBuffer &TraceBuffer::compactUtcTime(int64_t epochSeconds, int milliseconds)
{
    return civilTime(epochSeconds, milliseconds, false);
}

TraceBuffer &TraceBuffer::civilTime(int64_t epochSeconds, int milliseconds, bool separated)
{
    // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
    int64_t days = epochSeconds / 86400;
    int64_t secondOfDay = epochSeconds % 86400;
    // Division rounds toward zero, so a time before 1970 moves into the day before: -1 becomes day
    // -1, second 86399.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Counts from 1 March of year 0, which puts the leap day last in a year. For 2024-05-01, day
    // 19844 becomes 739312: era 5, day 8827 of it, year 24, day 61, shifted month 2, and so 1 May.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    const int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    const char *dash = separated ? "-" : "";
    const char *colon = separated ? ":" : "";
    padded(uint64_t(year), 4).text(dash).padded(uint64_t(month), 2).text(dash);
    padded(uint64_t(day), 2).character('T');
    padded(uint64_t(secondOfDay / 3600), 2).text(colon);
    padded(uint64_t(secondOfDay / 60 % 60), 2).text(colon);
    padded(uint64_t(secondOfDay % 60), 2).text(separated ? "." : "");
    return padded(uint64_t(milliseconds), 3).character('Z');
}

} // namespace pelnora
