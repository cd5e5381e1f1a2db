/*
 * Runs a small state machine over JSON bytes that come in pieces of any size. feed holds the first
 * bytes until chooseUnit can settle the code unit; scanUnits then assembles units and hands them
 * to step, which tracks bracket depth and string state. mHeld serves both phases in turn, first
 * for a possible mark and later for an unfinished unit.
 */
#include "message/JsonEndScanner.h"

#include <utility>

namespace {

struct ByteOrderMark
{
    QByteArray bytes;
    int unitSize;
    bool bigEndian;
};

// In the order QTextStream tests them: a UTF-32 mark before the UTF-16 mark
// that begins it.
const ByteOrderMark marks[] = {
    {QByteArray("\x00\x00\xFE\xFF", 4), 4, true},
    {QByteArray("\xFF\xFE\x00\x00", 4), 4, false},
    {QByteArray("\xFE\xFF", 2), 2, true},
    {QByteArray("\xFF\xFE", 2), 2, false},
    {QByteArray("\xEF\xBB\xBF", 3), 1, false},
};

bool isWhiteSpace(quint32 unit)
{
    return unit == ' ' || unit == '\t' || unit == '\n' || unit == '\r';
}

quint32 unitAt(const char *data, int size, bool bigEndian)
{
    quint32 value = 0;
    for (int i = 0; i < size; ++i) {
        // The cast to uchar keeps bytes above 7F from being sign-extended. Little-endian 7B 00 is
        // read from index 1 down to 0, giving 0x007B, the opening brace.
        const quint32 byte = uchar(data[bigEndian ? i : size - 1 - i]);
        value = (value << 8) | byte;
    }
    return value;
}

} // namespace

void JsonEndScanner::feed(const QByteArray &bytes)
{
    if (mState == State::NotADocument || bytes.isEmpty())
        return;
    if (mUnitSize == 0) {
        mHeld += bytes;
        if (!chooseUnit())
            return;
        // mHeld must be empty before the scan, because scanUnits takes what it finds there as the
        // start of a split unit.
        const QByteArray rest = std::exchange(mHeld, QByteArray());
        scanUnits(rest.constData(), rest.size());
        return;
    }
    scanUnits(bytes.constData(), bytes.size());
}

// Picks the code unit from the byte-order mark, if any, and drops the mark.
// False while the bytes held so far may still grow into a mark.
bool JsonEndScanner::chooseUnit()
{
    // No mark is longer than four bytes, so with four the choice is final. With FF FE held the
    // longer mark FF FE 00 00 is still possible and the scanner waits; a first byte of '{' begins
    // no mark and is settled at once.
    if (mHeld.size() < 4) {
        for (const ByteOrderMark &mark : marks) {
            if (mark.bytes.size() > mHeld.size() && mark.bytes.startsWith(mHeld))
                return false;
        }
    }
    mUnitSize = 1;
    for (const ByteOrderMark &mark : marks) {
        if (mHeld.startsWith(mark.bytes)) {
            mUnitSize = mark.unitSize;
            mBigEndian = mark.bigEndian;
            mHeld.remove(0, mark.bytes.size());
            break;
        }
    }
    return true;
}

void JsonEndScanner::scanUnits(const char *data, int size)
{
    if (mUnitSize == 1) {
        for (int i = 0; i < size && mState != State::NotADocument; ++i)
            step(uchar(data[i]));
        return;
    }
    int i = 0;
    // First the rest of a unit that an earlier piece began.
    while (!mHeld.isEmpty() && i < size) {
        mHeld += data[i++];
        if (mHeld.size() == mUnitSize) {
            step(unitAt(mHeld.constData(), mUnitSize, mBigEndian));
            mHeld.clear();
        }
    }
    for (; i + mUnitSize <= size && mState != State::NotADocument; i += mUnitSize)
        step(unitAt(data + i, mUnitSize, mBigEndian));
    // Keeps the incomplete tail, at most mUnitSize - 1 bytes, for the next piece to complete.
    if (mState != State::NotADocument)
        mHeld.append(data + i, size - i);
}

void JsonEndScanner::step(quint32 unit)
{
    switch (mState) {
    case State::BeforeValue:
        if (isWhiteSpace(unit))
            return;
        if (unit == '{' || unit == '[') {
            mDepth = 1;
            mState = State::InValue;
        } else {
            mState = State::NotADocument;
        }
        return;
    case State::InValue:
        if (mInString) {
            // An escape covers exactly one unit, so an escaped quote does not close the string and
            // an escaped backslash does not escape the quote after it.
            if (mEscaped)
                mEscaped = false;
            else if (unit == '\\')
                mEscaped = true;
            else if (unit == '"')
                mInString = false;
            return;
        }
        if (unit == '"') {
            mInString = true;
        } else if (unit == '{' || unit == '[') {
            ++mDepth;
        } else if (unit == '}' || unit == ']') {
            // Kinds of bracket are not matched, only counted: {"a":[1]} takes the depth through 1,
            // 2, 1, 0.
            if (--mDepth == 0)
                mState = State::Ended;
        }
        return;
    case State::Ended:
        if (!isWhiteSpace(unit))
            mState = State::NotADocument;
        return;
    case State::NotADocument:
        return;
    }
}
