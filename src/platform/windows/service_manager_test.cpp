/*
 * Tests the Windows service wrapper against the real service control manager. Each fixture test
 * builds a Service whose executable is a helper beside the test binary, installs it, and checks
 * what the manager and the registry recorded through direct queries. SetUp skips the test without
 * the right to create services and picks a random name. TearDown stops and uninstalls whatever
 * service_ still holds, so a test that cleans up itself resets service_. A separate test checks
 * which definitions ServiceControlManager::New refuses.
 */
#include "platform/windows/service.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/test_require.h"
#include "platform/windows/system.h"
#include "platform/windows/win32.h"

namespace nyx::platform::windows {
namespace {

// The NYX_TEST_SERVICE file in the directory of the running test binary; the ExecutablePath result
// is dereferenced without a check.
std::string Helper() {
  return (std::filesystem::path(*WindowsSystemInfo().ExecutablePath()).parent_path() / NYX_TEST_SERVICE).string();
}

// Opening the manager with SC_MANAGER_CREATE_SERVICE fails without administrator rights, so
// success means services can be installed; the handle is only a probe and is closed at once.
bool CanManageServices() {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (scm == nullptr) return false;
  ::CloseServiceHandle(scm);
  return true;
}

// Only the presence of the source's key under the Application log is tested.
bool EventSourceExists(const std::string& name) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Wide(name);
  HKEY h = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

// What the manager recorded for a service.
struct Recorded {
  std::string binary_path, display_name, dependencies, description;
  DWORD start_type = 0, service_type = 0;
};

// Fields stay empty or zero when a query fails; the 16384-byte buffer is reused by both
// configuration queries.
Recorded Query(const std::string& name) {
  Recorded out;
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = ::OpenServiceW(scm, Wide(name).c_str(), SERVICE_QUERY_CONFIG);
  std::vector<char> buf(16384);
  DWORD needed = 0;
  if (::QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), buf.size(), &needed)) {
    const auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    out.binary_path = Utf8(c->lpBinaryPathName);
    out.display_name = Utf8(c->lpDisplayName);
    // lpDependencies is a list ended by an empty string; each entry gets a trailing ';', so the
    // single dependency Tcpip gives "Tcpip;".
    for (const wchar_t* d = c->lpDependencies; d != nullptr && *d != L'\0'; d += wcslen(d) + 1) {
      out.dependencies += Utf8(d) + ";";
    }
    out.start_type = c->dwStartType;
    out.service_type = c->dwServiceType;
  }
  if (out.dependencies.empty()) {
    // Wine's manager records the dependencies but does not report them: read its record.
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + Wide(name);
    std::vector<wchar_t> deps(1024);
    DWORD bytes = static_cast<DWORD>(deps.size() * sizeof(wchar_t));
    // DependOnService has the same list layout and is joined the same way, from at most 1024 wide
    // characters.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr,
                       deps.data(), &bytes) == ERROR_SUCCESS) {
      for (const wchar_t* d = deps.data(); *d != L'\0'; d += wcslen(d) + 1) out.dependencies += Utf8(d) + ";";
    }
  }
  if (::QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(buf.data()), buf.size(),
                             &needed)) {
    const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
    if (d->lpDescription != nullptr) out.description = Utf8(d->lpDescription);
  }
  ::CloseServiceHandle(svc);
  ::CloseServiceHandle(scm);
  return out;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NYX_TEST_REQUIRE(CanManageServices(), "the right to create services (run as administrator)");
    // A random suffix below 1000000 keeps a run from colliding with a service left behind by an
    // earlier run.
    name_ = "NyxTestService" + std::to_string(std::random_device{}() % 1000000);
  }
  // Results are ignored: the service may already be stopped or uninstalled.
  void TearDown() override {
    if (service_) {
      (void)service_->Stop(Context());
      (void)service_->Uninstall();
    }
  }

  // Builds the service without installing it; the helper is started with the arguments "service"
  // and the name. A refused definition fails the test and returns null.
  std::unique_ptr<Service> New(std::vector<std::string> deps = {}) {
    ServiceConfig c;
    c.name = name_;
    c.display_name = "Nyx Test Service";
    c.description = "Bir test servisi.";
    c.dependencies = std::move(deps);
    c.executable = Helper();
    c.arguments = {"service", name_};
    ServiceControlManager scm;
    auto s = scm.New(c);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::string name_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceManagerTest, InstallRecordsTheDefinitionAndTheEventSourceOnce) {
  service_ = New({"Tcpip"});
  ASSERT_FALSE(service_->Install());
  const Recorded r = Query(name_);
  // The manager records the executable in quotes, followed by the arguments separated by spaces.
  EXPECT_EQ(r.binary_path, "\"" + Helper() + "\" service " + name_);
  EXPECT_EQ(r.display_name, "Nyx Test Service");
  EXPECT_EQ(r.description, "Bir test servisi.");
  EXPECT_EQ(r.dependencies, "Tcpip;");
  EXPECT_EQ(r.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(r.service_type & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_TRUE(EventSourceExists(name_));

  // A second Install fails and leaves the existing service installed and stopped.
  EXPECT_EQ(service_->Install().Text(), "service " + name_ + " already exists");
  EXPECT_EQ(*service_->Status(), ServiceState::kStopped);

  ASSERT_FALSE(service_->Uninstall());
  EXPECT_FALSE(EventSourceExists(name_));
  // Once uninstalled, Uninstall, Start and Stop all report the service as not installed.
  EXPECT_EQ(service_->Uninstall().Text(), "service " + name_ + " is not installed");
  EXPECT_EQ(service_->Start().Text(), "service " + name_ + " is not installed");
  EXPECT_EQ(service_->Stop(Context()).Text(), "service " + name_ + " is not installed");
  // Reset so that TearDown does not stop and uninstall a second time.
  service_.reset();
}

TEST_F(ServiceManagerTest, StartsAndStopsARealService) {
  service_ = New();
  ASSERT_FALSE(service_->Install());
  ASSERT_FALSE(service_->Start()) << "start";
  // Start may return before the service runs, so Status is polled every 50 ms for up to 20
  // seconds, ending early on a query error.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Result<ServiceState> st = ServiceState::kStopped;
  while (std::chrono::steady_clock::now() < deadline) {
    st = service_->Status();
    if (!st.ok() || *st == ServiceState::kRunning) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(*st, ServiceState::kRunning);

  ASSERT_FALSE(service_->Stop(Context()));
  EXPECT_EQ(*service_->Status(), ServiceState::kStopped);
  // Stop on a service that is already stopped returns an error.
  EXPECT_TRUE(service_->Stop(Context())) << "a stopped service cannot be stopped";
  ASSERT_FALSE(service_->Uninstall());
  service_.reset();
}

TEST(ServiceControlManager, RefusesUnusableDefinitions) {
  ServiceControlManager scm;
  // Refused: a name containing '/', an empty name, and a relative executable path; an absolute
  // path containing a space is accepted.
  EXPECT_FALSE(scm.New(ServiceConfig{.name = "a/b", .executable = "C:\\x.exe"}).ok());
  EXPECT_FALSE(scm.New(ServiceConfig{.name = "", .executable = "C:\\x.exe"}).ok());
  EXPECT_FALSE(scm.New(ServiceConfig{.name = "ok", .executable = "x.exe"}).ok());
  EXPECT_TRUE(scm.New(ServiceConfig{.name = "ok", .executable = "C:\\Program Files\\x.exe"}).ok());
}

}  // namespace
}  // namespace nyx::platform::windows
