#pragma once

#include <QByteArray>
#include <QtGlobal>

// Follows a JSON text as its bytes arrive, piece by piece, and tells when
// its top-level object or array has closed with nothing but white space
// after it. It looks at structure alone (brackets, strings and their
// escapes), so a text it calls ended may still be malformed; it is a cheap
// hint of when to try a real parse, never a verdict.
//
// A byte-order mark selects the code unit (UTF-8, UTF-16 or UTF-32, either
// byte order); without one the text is taken one byte per unit, which is
// exact for UTF-8 and for single-byte code pages. In a multi-byte code page
// a second byte may look like a bracket or a backslash, and the hint may
// then be wrong in either direction.
class JsonEndScanner
{
public:
    void feed(const QByteArray &bytes);

    // The top-level value has closed, and only white space follows.
    bool hasEnded() const { return mState == State::Ended; }
    // Something other than white space stands before or after the top-level
    // value, or it is not an object or array: no more bytes can end it.
    bool cannotEnd() const { return mState == State::NotADocument; }

private:
    enum class State { BeforeValue, InValue, Ended, NotADocument };

    bool chooseUnit();
    void scanUnits(const char *data, int size);
    void step(quint32 unit);

    State mState = State::BeforeValue;
    // Bytes held back until the byte-order mark is known, then any bytes of
    // a code unit that is not complete yet.
    QByteArray mHeld;
    int mUnitSize = 0; // 0 until chosen
    bool mBigEndian = false;
    int mDepth = 0;
    bool mInString = false;
    bool mEscaped = false;
};
