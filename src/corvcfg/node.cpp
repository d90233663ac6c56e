/*
 * Derives a node's display names: TrimDNSSuffix strips the network's DNS suffix from the node's
 * name at a label boundary, SanitizeHostname turns the Hostinfo host name into one lower-case DNS
 * label, and Node::InitDisplayNames combines the two, falling back to the host name and then to
 * the key's text.
 */
#include "corvcfg/node.h"

#include <cctype>

namespace nyx::corvcfg {
namespace {

constexpr size_t kMaxLabelLen = 63;

// Only ASCII letters and digits count, whatever the locale, so bytes of multi-byte UTF-8 never do.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimRightDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Whether name ends with the labels of suffix (dots at either end ignored); false for an empty
// suffix.
bool HasDNSSuffix(std::string_view name, std::string_view suffix) {
  // One dot at most is dropped at each end: "host.example.corvnet." against "example.corvnet." is
  // checked as "host.example.corvnet" and "example.corvnet", leaving the base "host.".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!suffix.empty() && suffix.back() == '.') suffix.remove_suffix(1);
  if (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
  if (suffix.empty() || !name.ends_with(suffix)) return false;
  std::string_view base = name.substr(0, name.size() - suffix.size());
  // The suffix must begin a label: "xhost.example.corvnet" against "host.example.corvnet" leaves
  // base "x", and a name equal to the suffix leaves an empty base; neither matches.
  return !base.empty() && base.back() == '.';
}

}  // namespace

std::string TrimDNSSuffix(std::string_view name, std::string_view suffix) {
  if (HasDNSSuffix(name, suffix)) {
    name = TrimRightDots(name);
    while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    suffix = TrimRightDots(suffix);
    // The name keeps the dot before the suffix, "host." in the example above, which the last
    // TrimRightDots removes.
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  }
  return std::string(TrimRightDots(name));
}

std::string SanitizeHostname(std::string_view hostname) {
  for (std::string_view common : {".localdomain", ".local"}) {
    if (hostname.ends_with(common)) {
      hostname.remove_suffix(common.size());
      break;
    }
  }
  size_t start = 0, end = hostname.size();
  while (start < end && !IsAlnum(hostname[start])) ++start;
  while (end > start && !IsAlnum(hostname[end - 1])) --end;
  std::string out;
  // The limit counts bytes of out, so dropped characters do not use it up: 70 'a's give 63.
  for (size_t i = start; i < end && out.size() < kMaxLabelLen; ++i) {
    const char c = hostname[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == '.' || c == ' ' || c == '_') {
      out.push_back('-');
    }
  }
  return out;
}

void Node::InitDisplayNames(std::string_view networkSuffix) {
  std::string name = TrimDNSSuffix(Name, networkSuffix);
  std::string host;
  if (Hostinfo.Valid()) host = SanitizeHostname(Hostinfo->Hostname);
  // A host name equal to the name but for case adds nothing, so it is dropped.
  if (EqualFold(name, host)) host.clear();
  if (name.empty()) {
    if (!host.empty()) {
      name = std::move(host);
      host.clear();
    } else {
      name = Key.String();
    }
  }
  // Built before name is moved out below.
  ComputedNameWithHost = host.empty() ? name : name + " (" + host + ")";
  ComputedName = std::move(name);
  computedHostIfDifferent = std::move(host);
}

}  // namespace nyx::corvcfg
