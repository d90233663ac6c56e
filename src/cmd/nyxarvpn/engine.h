#pragma once
// What the run sequence needs of the engine wrapper that builds and runs the mesh-VPN node.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace nyx::nyxarvpn {

class Engine {
 public:
  // What the node is built from.
  struct RunParams {
    std::string data_dir;     // where the node keeps its state file
    std::string auth_key;     // pre-authorisation key; empty: none
    std::string control_url;  // the coordination server
    std::string route;        // the local network to advertise; empty: none
    std::string hostname;     // the device name to announce

    friend bool operator==(const RunParams&, const RunParams&) = default;
  };

  virtual ~Engine() = default;
  // Builds and starts the node; called once.
  virtual Error Run(const RunParams& params) = 0;
  // Cancels the engine's context and shuts down whatever has been built. May overlap a Run in
  // progress; calling it again does nothing.
  virtual void Stop() = 0;
};

// NewEngine: a wrapper with a fresh cancellation context and nothing built yet.
using NewEngineFunc = std::function<std::shared_ptr<Engine>()>;

}  // namespace nyx::nyxarvpn
