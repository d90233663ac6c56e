#pragma once
// The facilities of the operating system the agent runs on, gathered in one place. Each is an
// interface with a real implementation per system and an in-memory fake for tests; the TUN
// adapter, network configuration, sockets, DNS and firewall join here beside them.

namespace nyx::platform {

class ProcessLauncher;
class ServiceManager;
class SystemInfo;

struct Platform {
  ServiceManager& services;
  ProcessLauncher& processes;
  SystemInfo& system;
};

// The running system's implementations (process-wide, never destroyed).
Platform& Native();

}  // namespace nyx::platform
