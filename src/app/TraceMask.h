#pragma once

#include <QString>

// Hides the proxy password before a client's text is traced.
namespace TraceMask {

// Replaces the value of every "passWord" key with "***": a string value keeps
// its quotes ("passWord":"***"), any other value becomes *** as it stands.
// Keys are matched after decoding their JSON escapes, so "pass\u0057ord" is
// caught as well. The text need not be valid JSON: a cut-off value is masked
// to the end of the text, and the rest of the text is left as it is.
QString maskPassword(const QString &text);

} // namespace TraceMask
