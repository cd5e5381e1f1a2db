#pragma once

#include <string>
#include <vector>

// The ways the example can crash, each in a function of its own, so that the
// crash trace names it.
namespace CrashModes {

// The names accepted on the command line.
std::vector<std::string> names();
// Crashes the way the name says; returns false for an unknown name.
bool crash(const std::string &name);

} // namespace CrashModes
