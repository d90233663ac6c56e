/*
 * Gives a flow Tuple's text and JSON forms: the protocol, then source and destination as
 * address:port, with mapped IPv4 shown as IPv4.
 */
#include "net/flowtrack/flowtrack.h"

#include "base/fmt.h"

namespace nyx::flowtrack {

std::string Tuple::String() const {
  return Sprintf("(%v %v => %v)", proto_, Src(), Dst());
}

Error Tuple::MarshalJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Key("proto");
  w.Uint(proto_.value());
  w.Key("src");
  w.String(Src().String());
  w.Key("dst");
  w.String(Dst().String());
  w.EndObject();
  return Error();
}

}  // namespace nyx::flowtrack
