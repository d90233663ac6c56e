/*
 * Tests Control against the fake service manager. One ordered run of verbs checks both success and
 * each error text. A second test checks that an injected cause is kept and that a service without
 * a display name is named by its name.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include "platform/fake/service.h"

namespace nyx::platform {
namespace {

TEST(Control, PerformsEachVerbAndWrapsFailuresWithVerbAndDisplayName) {
  fake::FakeServiceManager m;
  ServiceConfig c{.name = "Svc", .display_name = "Nice Service", .executable = "/bin/true"};
  auto s = m.New(c);
  ASSERT_TRUE(s.ok());

  // The cases run in order on one service, so each expects the state the earlier cases left: start
  // fails before install, and the second stop finds the service already stopped.
  struct Case {
    std::string verb;
    std::string want;  // empty: success
  } cases[] = {
      {"start", "Failed to start Nice Service: service Svc is not installed"},
      {"install", ""},
      {"install", "Failed to install Nice Service: service Svc already exists"},
      {"start", ""},
      {"restart", ""},
      {"stop", ""},
      {"stop", "Failed to stop Nice Service: service Svc is not running"},
      {"uninstall", ""},
      {"uninstall", "Failed to uninstall Nice Service: service Svc is not installed"},
      {"Install", "Failed to Install Nice Service: Unknown action Install"},
      {"", "Failed to  Nice Service: Unknown action "},
  };
  for (const auto& tc : cases) {
    Error err = Control(**s, tc.verb);
    EXPECT_EQ(err ? err.Text() : "", tc.want) << tc.verb;
  }
  EXPECT_EQ(m.Calls().size(), 10u);  // "new" and the nine known verbs; unknown verbs call nothing
}

TEST(Control, KeepsTheCauseAndNamesServicesWithoutDisplayNameByName) {
  fake::FakeServiceManager m;
  const Error cause = Error::New("access denied");
  m.SetError("install", cause);
  auto s = m.New(ServiceConfig{.name = "Svc"});
  ASSERT_TRUE(s.ok());
  Error err = Control(**s, "install");
  EXPECT_EQ(err.Text(), "Failed to install Svc: access denied");
  EXPECT_TRUE(Is(err, cause));
}

}  // namespace
}  // namespace nyx::platform
