/*
 * Maps NetfilterMode to and from its lowercase name; FormatValue prints the name for the v, s and
 * q verbs and the int64 number for any other verb.
 */
#include "types/preftype/netfilter_mode.h"

namespace nyx::preftype {

std::string_view String(NetfilterMode m) {
  switch (m) {
    case NetfilterOff:
      return "off";
    case NetfilterNoDivert:
      return "nodivert";
    case NetfilterOn:
      return "on";
  }
  // Casts of out-of-range numbers, such as 3 or -1, match no case and land here.
  return "???";
}

void FormatValue(std::string& out, const FmtSpec& spec, const NetfilterMode& m) {
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
    fmt_detail::FormatString(out, spec, String(m));
  } else {
    fmt_detail::FormatArg(out, spec, fmt_detail::MakeArg(static_cast<int64_t>(m)));
  }
}

Result<NetfilterMode> ParseNetfilterMode(std::string_view s) {
  if (s == "off") return NetfilterOff;
  if (s == "nodivert") return NetfilterNoDivert;
  if (s == "on") return NetfilterOn;
  return Errorf("unknown netfilter mode %q", s);
}

}  // namespace nyx::preftype
