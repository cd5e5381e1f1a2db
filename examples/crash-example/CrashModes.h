#pragma once

#include <string>
#include <vector>

// The ways the example can crash, each in a function of its own, so that the
// crash trace names it.
namespace CrashModes {

// The names accepted on the command line.
std::vector<std::string> names();
// What the application does before it installs the crash handler, for the
// crashes that need it (a terminate handler of its own).
void prepare(const std::string &name);
// Crashes the way the name says; returns false for an unknown name. For
// "at-exit" it returns at once, and the crash comes after main() returns.
bool crash(const std::string &name);

} // namespace CrashModes
