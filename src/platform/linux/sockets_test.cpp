// Linux sockets beyond the interface (sockets_test.cpp): buffer sizes past the system's cap.
#include "platform/linux/sockets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace nyx::platform::linux {
namespace {

TEST(LinuxSockets, BufferSizesPassTheCapWhenPrivileged) {
  LinuxSockets s;
  Result<std::unique_ptr<PacketConn>> u = s.ListenUDP("udp4", "127.0.0.1:0", {});
  ASSERT_TRUE(u);
  int rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  const int want = std::max(rmem_max * 2, 4 << 20);
  Result<int> got = (*u)->SetReadBuffer(want);
  ASSERT_TRUE(got) << got.error().Text();
  if (::geteuid() == 0) {
    EXPECT_GE(*got, want);  // the kernel reports twice what it was asked for
  } else {
    EXPECT_LE(*got, 2 * rmem_max);
  }
  Result<int> wgot = (*u)->SetWriteBuffer(1 << 20);
  ASSERT_TRUE(wgot);
  EXPECT_GE(*wgot, 1 << 20);
}

}  // namespace
}  // namespace nyx::platform::linux
