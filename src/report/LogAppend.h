#pragma once

#include <QString>

// One line appended to the main application's log, as the crash trace is:
// on a line of its own (a line break first when the log does not end with
// one), ended with CR LF.
class LogAppend
{
public:
    // False when the log does not open for appending.
    static bool line(const QString &path, const QString &text);
};
