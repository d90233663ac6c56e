/*
 * Implements a flag parser in the manner of Go's: Bool and String register flags through Define
 * into a name-ordered map and return pointers to the stored values, Parse walks the arguments and
 * writes into those values, and Usage renders the help from the same map. Parsing stops at the
 * first argument that is not a flag, or after "--", and what is left is kept for Args.
 */
#include "cmd/nyxarvpn/flag_set.h"

#include <optional>
#include <string_view>

#include "base/fmt.h"

namespace nyx::nyxarvpn {
namespace {

std::optional<bool> ParseBool(std::string_view s) {
  // Only these exact spellings are accepted; anything else, the empty string included, gives
  // nullopt.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

FlagSet::Flag& FlagSet::Define(const std::string& name, std::string usage) {
  auto [it, inserted] = flags_.try_emplace(name);
  // try_emplace leaves an existing entry untouched, so a second definition is caught here rather
  // than silently resetting the first.
  if (!inserted) Fatal(Sprintf("%s flag redefined: %s", program_, name));
  it->second.usage = std::move(usage);
  return it->second;
}

bool* FlagSet::Bool(const std::string& name, bool value, std::string usage) {
  Flag& f = Define(name, std::move(usage));
  f.is_bool = true;
  f.b = value;
  f.default_text = value ? "true" : "false";
  return &f.b;
}

std::string* FlagSet::String(const std::string& name, std::string value, std::string usage) {
  Flag& f = Define(name, std::move(usage));
  f.s = std::move(value);
  f.default_text = f.s;
  return &f.s;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and stays in the rest: {"-",
    // "-setup"} leaves both.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // "---dev" gives the name "-dev" and "-=x" gives "=x"; both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", s);
    ++i;

    bool has_value = false;
    std::string value;
    // The search starts at 1 because position 0 is already known not to be '='.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help are special only when no flag of that name is defined.
      if (name == "help" || name == "h") return Error::Of(kErrHelp);
      return Errorf("flag provided but not defined: -%s", name);
    }
    Flag& f = it->second;
    // A boolean flag never takes the next argument: "-dev install" leaves "install" as the first
    // remaining argument.
    if (f.is_bool) {
      if (!has_value) {
        f.b = true;
      } else if (auto b = ParseBool(value)) {
        f.b = *b;
      } else {
        return Errorf("invalid boolean value %q for -%s: parse error", value, name);
      }
      continue;
    }
    // A text flag takes the next argument even when it looks like a flag: "-service -dev" sets
    // service to "-dev".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Errorf("flag needs an argument: -%s", name);
    // A repeated flag keeps its last value; values set before a later error are not rolled back.
    f.s = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help text names the value; otherwise its kind does.
    std::string usage = f.usage;
    std::string value_name = f.is_bool ? "" : "string";
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // Short flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    // A default is shown only when it differs from the zero value: a bool that defaults to true,
    // or non-empty text, which is quoted.
    if (f.is_bool ? f.default_text != "false" : !f.default_text.empty()) {
      line += f.is_bool ? Sprintf(" (default %s)", f.default_text) : Sprintf(" (default %q)", f.default_text);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace nyx::nyxarvpn
