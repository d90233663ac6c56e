#pragma once
// What the run sequence needs of the engine wrapper that builds and runs the mesh-VPN node.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace nyx::nyxarvpn {

class Engine {
 public:
  virtual ~Engine() = default;
  // Builds and starts the node; called once. The auth key may be empty; so may the route.
  virtual Error Run(const std::string& data_dir, const std::string& auth_key,
                    const std::string& control_url, const std::string& route,
                    const std::string& hostname) = 0;
  // Cancels the engine's context and shuts down whatever has been built. May overlap a Run in
  // progress; calling it again does nothing.
  virtual void Stop() = 0;
};

// NewEngine: a wrapper with a fresh cancellation context and nothing built yet.
using NewEngineFunc = std::function<std::shared_ptr<Engine>()>;

}  // namespace nyx::nyxarvpn
