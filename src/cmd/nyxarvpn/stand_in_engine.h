#pragma once
// The engine wrapper of this build: the node is not built yet, so Run logs what it was given
// and waits until the engine is stopped.

#include <memory>

#include "base/log.h"
#include "cmd/nyxarvpn/engine.h"

namespace nyx::nyxarvpn {

std::shared_ptr<Engine> NewStandInEngine(Logf logf);

}  // namespace nyx::nyxarvpn
