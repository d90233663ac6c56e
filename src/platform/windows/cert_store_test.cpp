// The local machine's stores open, or fail with an error, and what they hand out is readable.
// (A machine, or Wine, may have no personal identities at all; signing is tested with the fake.)

#include "platform/windows/cert_store.h"

#include <gtest/gtest.h>

namespace nyx::platform::windows {
namespace {

bool LooksLikeDer(const DerCertificate& c) { return c.size() > 4 && c[0] == 0x30; }

TEST(WindowsCertStoreTest, RootsOpenOrFailCleanly) {
  WindowsCertStore store;
  Result<std::vector<DerCertificate>> roots = store.RootCertificates();
  if (!roots.ok()) {
    EXPECT_NE(roots.error().Text().find("ROOT"), std::string::npos) << roots.error().Text();
    return;
  }
  for (const DerCertificate& c : *roots) EXPECT_TRUE(LooksLikeDer(c));
}

TEST(WindowsCertStoreTest, IdentitiesOpenOrFailCleanly) {
  WindowsCertStore store;
  Result<std::vector<std::unique_ptr<CertIdentity>>> ids = store.PersonalIdentities();
  if (!ids.ok()) {
    EXPECT_NE(ids.error().Text().find("personal"), std::string::npos) << ids.error().Text();
    return;
  }
  for (std::unique_ptr<CertIdentity>& id : *ids) {
    Result<std::vector<DerCertificate>> chain = id->CertificateChain();
    if (!chain.ok()) continue;  // reported as an error, which is all that is asked here
    ASSERT_FALSE(chain->empty());
    for (const DerCertificate& c : *chain) EXPECT_TRUE(LooksLikeDer(c));
  }
}

}  // namespace
}  // namespace nyx::platform::windows
