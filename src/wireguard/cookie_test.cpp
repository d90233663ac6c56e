/*
 * Tests CookieChecker and CookieGenerator against each other under a VirtualClock, both set up for
 * the same receiver key. The cases check that mac1 binds a message to the receiver's key, and that
 * a cookie reply gives a mac2 that only the same source bytes pass. They also check that a reply
 * opens only for the last message sent and only once, and that cookies stop being used and
 * accepted after the refresh time.
 */
#include "wireguard/cookie.h"

#include <gtest/gtest.h>

#include <array>

#include "base/clock.h"
#include "base/crypto/random.h"

namespace nyx::wireguard {
namespace {

// Gives the generator a 115-second cookie lifetime and the checker a 120-second secret.
constexpr Duration kRefresh = 120 * kSecond;

std::array<uint8_t, kMessageInitiationSize> RandomMessage() {
  std::array<uint8_t, kMessageInitiationSize> m;
  crypto::RandomBytes(m);
  // The body, mac fields included, is random; only the type is set.
  StoreLE32(m.data(), kMessageInitiationType);
  return m;
}

struct CookieFixture : ::testing::Test {
  VirtualClock clock;
  NoisePublicKey receiver = NoisePrivateKey::Generate().PublicKey();
  CookieChecker checker{clock, kRefresh};
  CookieGenerator gen{clock, kRefresh};
  const std::vector<uint8_t> src{10, 0, 0, 1, 0xca, 0x6c};
  CookieFixture() {
    checker.Init(receiver);
    gen.Init(receiver);
  }
  // The sender gets a cookie reply for `msg` and takes it.
  bool GetCookie(std::array<uint8_t, kMessageInitiationSize>& msg) {
    // AddMacs first, so the generator holds the mac1 that the reply is sealed with; the index 7
    // comes back at offset 4.
    gen.AddMacs(msg);
    std::array<uint8_t, kMessageCookieReplySize> reply;
    checker.CreateReply(msg, 7, src, reply);
    EXPECT_EQ(LoadLE32(reply.data() + 4), 7u);
    return gen.ConsumeReply(reply);
  }
};

TEST_F(CookieFixture, Mac1ProvesTheReceiversKey) {
  auto msg = RandomMessage();
  // A random mac1 field does not match.
  EXPECT_FALSE(checker.CheckMAC1(msg));
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  // mac1 occupies bytes 116..131 of the 148-byte initiation.
  EXPECT_EQ(ComputeMAC1(receiver, msg),
            (Mac{msg[116], msg[117], msg[118], msg[119], msg[120], msg[121], msg[122], msg[123],
                 msg[124], msg[125], msg[126], msg[127], msg[128], msg[129], msg[130], msg[131]}));
  // Without a cookie mac2 is zero.
  for (size_t i = 132; i < 148; ++i) EXPECT_EQ(msg[i], 0) << i;
  auto tampered = msg;
  // Byte 20 lies in the span mac1 covers.
  tampered[20] ^= 1;
  EXPECT_FALSE(checker.CheckMAC1(tampered));
  CookieChecker other(clock, kRefresh);
  other.Init(NoisePrivateKey::Generate().PublicKey());
  EXPECT_FALSE(other.CheckMAC1(msg));
}

TEST_F(CookieFixture, CookieReplyGivesAValidMac2ForThatSourceOnly) {
  auto msg = RandomMessage();
  ASSERT_TRUE(GetCookie(msg));
  auto next = RandomMessage();
  gen.AddMacs(next);
  EXPECT_TRUE(checker.CheckMAC1(next));
  EXPECT_TRUE(checker.CheckMAC2(next, src));
  const std::vector<uint8_t> other_src{10, 0, 0, 2, 0xca, 0x6c};
  // The cookie is bound to the source bytes it was made for.
  EXPECT_FALSE(checker.CheckMAC2(next, other_src));
}

TEST_F(CookieFixture, ReplyMustAnswerTheLastMessageSent) {
  auto msg = RandomMessage();
  gen.AddMacs(msg);
  auto other = RandomMessage();
  other[116] ^= 0xff;  // another mac1
  std::array<uint8_t, kMessageCookieReplySize> reply;
  checker.CreateReply(other, 7, src, reply);
  // The reply is sealed with the other message's mac1, so it does not open against the generator's
  // last mac1.
  EXPECT_FALSE(gen.ConsumeReply(reply));
  checker.CreateReply(msg, 7, src, reply);
  auto damaged = reply;
  // Byte 40 lies in the sealed cookie, which starts at 32.
  damaged[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(damaged));
  EXPECT_TRUE(gen.ConsumeReply(reply));
  // Only once per message sent.
  EXPECT_FALSE(gen.ConsumeReply(reply));
}

TEST_F(CookieFixture, CookiesExpire) {
  auto msg = RandomMessage();
  ASSERT_TRUE(GetCookie(msg));
  // 121 s is past both the generator's 115-second use limit and the checker's 120-second secret.
  clock.Advance(kRefresh + kSecond);
  // The sender stopped using its cookie, and the receiver's secret moved on.
  auto next = RandomMessage();
  gen.AddMacs(next);
  for (size_t i = 132; i < 148; ++i) EXPECT_EQ(next[i], 0) << i;
  EXPECT_FALSE(checker.CheckMAC2(next, src));
}

}  // namespace
}  // namespace nyx::wireguard
