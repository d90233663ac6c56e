#pragma once
// Windows hands a program one command-line string, which the program splits into arguments by
// the C runtime's rules. Each argument is quoted here so that it comes out of that split
// exactly as given, whatever spaces, quotes or backslashes it holds: no argument can become two,
// or change the program that runs.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nyx::platform::windows {

// One argument, quoted only where it needs to be.
std::string QuoteArgument(std::string_view arg);

// The program path (always in double quotes, so a path with spaces is never read as a shorter
// path followed by arguments) and the quoted arguments, separated by spaces. Fails on a program
// path that holds a double quote or a control character, which no file name can.
Result<std::string> CommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace nyx::platform::windows
