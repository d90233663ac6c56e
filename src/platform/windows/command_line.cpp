#include "platform/windows/command_line.h"

#include "base/fmt.h"

namespace nyx::platform::windows {

std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escaped, and so is the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are escaped, so they do not escape it.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> CommandLine(std::string_view program, const std::vector<std::string>& args) {
  for (unsigned char c : program) {
    if (c == '"' || c < 0x20) return Errorf("invalid program path %q", program);
  }
  if (program.empty()) return Error::New("empty program path");
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteArgument(a);
  }
  return line;
}

}  // namespace nyx::platform::windows
