#pragma once
// The packet filter's compiled rules as the network map holds them: an opaque, immutable list
// that the filter package defines and fills. Records that carry it need only this header.

#include <memory>

namespace nyx::filter {
// The compiled form of a FilterRule list (one match per rule); defined by the packet filter.
class MatchList;
}  // namespace nyx::filter

namespace nyx::corvcfg {

// Shared and read-only once built; null when no filter was compiled.
using FilterMatches = std::shared_ptr<const filter::MatchList>;

}  // namespace nyx::corvcfg
