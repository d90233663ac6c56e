#pragma once
// For the dialer's tests: waits (up to about 5 s) for a condition that another thread makes
// true, such as a connection closed on a task of its own.

#include <chrono>
#include <thread>

namespace nyx::cvdial {

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace nyx::cvdial
