#pragma once
// Command-line flags with the rules and texts of Go's flag package: "-name", "--name",
// "-name=value", and "-name value" for flags that are not boolean; parsing stops at the first
// argument that is not a flag, and "--" ends the flags.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace nyx::nyxarvpn {

// Parse's result when -h or -help was given and is not a defined flag.
inline constexpr ErrorKind kErrHelp{"flag: help requested"};

class FlagSet {
 public:
  // `program` is what the usage names ("Usage of <program>:").
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag; the pointer stays valid for the FlagSet's life. Defining a name twice is a
  // programming error.
  bool* Bool(const std::string& name, bool value, std::string usage);
  std::string* String(const std::string& name, std::string value, std::string usage);

  // Parses the arguments after the program name. The errors' texts are the parser's messages
  // ("flag provided but not defined: -x"); kErrHelp asks for the usage.
  Error Parse(std::span<const std::string> args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n" and every flag, sorted by name, with its help text.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    bool b = false;
    std::string s;
    std::string usage;
    std::string default_text;
  };
  Flag& Define(const std::string& name, std::string usage);

  std::string program_;
  std::map<std::string, Flag> flags_;  // node-based: the values' addresses are stable
  std::vector<std::string> rest_;
};

}  // namespace nyx::nyxarvpn
