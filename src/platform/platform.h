#pragma once
// Everything the operating system provides to the agent, as one object. Each member is an
// interface with a real implementation per system (linux/, windows/) and an in-memory fake
// (fake/); a member is named after its interface, in snake_case.
//
// Code that needs the system takes a Platform (or the members it uses) from its caller; only
// the program's entry point and tools of their own reach for Native().

#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/cert_store.h"
#include "platform/control_socket.h"
#include "platform/files.h"
#include "platform/netconfig.h"
#include "platform/process.h"
#include "platform/proxy.h"
#include "platform/service.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/tun.h"
#include "platform/udp_batch.h"

namespace nyx::platform {

// The kind of the errors of a facility that the running system (or a fake) does not offer yet.
inline constexpr ErrorKind kErrNotAvailable{"not available on this platform"};

struct Platform {
  std::shared_ptr<ServiceManager> service_manager;
  std::shared_ptr<ProcessLauncher> process_launcher;
  std::shared_ptr<SystemInfo> system_info;
  std::shared_ptr<Files> files;
  std::shared_ptr<TunFactory> tun_factory;
  // The network members: one network stack's configuration, its sockets (UDP batches
  // included) and its proxy detection.
  std::shared_ptr<NetConfig> net_config;
  std::shared_ptr<Sockets> sockets;
  std::shared_ptr<ProxyDetector> proxy_detector;
  std::shared_ptr<ControlSockets> control_sockets;
  // The system's trusted roots and personal identities.
  std::shared_ptr<CertStore> cert_store;
};

// The running system's platform (process-wide; its parts are never destroyed, since other
// threads may still use them while the process exits).
const Platform& Native();

// The running system's platform with its network members (net_config, sockets,
// proxy_detector) in the named network namespace, where the system has them: its sockets and
// notifications live in that namespace whichever thread uses them. The other members are
// Native()'s. Tests put the pieces of a network into namespaces of their own this way.
Result<Platform> NativeInNetns(std::string_view netns_name);

}  // namespace nyx::platform
