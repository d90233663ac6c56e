#include "platform/windows/console_signals.h"

#include <windows.h>

#include <atomic>

#include "base/error.h"
#include "platform/windows/win32.h"

namespace nyx::platform::windows {
namespace {

// Set by the handler (which runs on a thread the system creates), read by Wait.
HANDLE g_event = nullptr;
// Set once the owner has handled the request: a close request's handler holds the process
// until then, since the process ends as soon as that handler returns.
HANDLE g_handled = nullptr;
std::atomic<int> g_got{0};
std::atomic<bool> g_active{false};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_got.store(static_cast<int>(type) + 1);
      ::SetEvent(g_event);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_got.store(static_cast<int>(type) + 1);
      ::SetEvent(g_event);
      // The system ends the process a few seconds after a close request anyway.
      ::WaitForSingleObject(g_handled, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

ConsoleSignals::ConsoleSignals() {
  if (g_active.exchange(true)) Fatal("ConsoleSignals: a second instance");
  g_got.store(0);
  // Made once and kept: a handler thread that the system started may still hold them.
  if (g_event == nullptr) g_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_handled == nullptr) g_handled = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_event == nullptr || g_handled == nullptr) Fatal("ConsoleSignals: CreateEvent failed");
  ::ResetEvent(g_event);
  ::ResetEvent(g_handled);
  // A process started in a new process group ignores Ctrl+C until it asks for it again.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  if (!::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) Fatal("ConsoleSignals: SetConsoleCtrlHandler failed");
}

ConsoleSignals::~ConsoleSignals() {
  ::SetEvent(g_handled);
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_active.store(false);
}

int ConsoleSignals::Wait(const Context& ctx) {
  Handle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel) Fatal("ConsoleSignals: CreateEvent failed");
  HANDLE cancel_event = cancel.get();
  auto reg = ctx.OnDone([cancel_event] { ::SetEvent(cancel_event); });
  const HANDLE waits[2] = {g_event, cancel_event};
  ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  return g_got.load();
}

}  // namespace nyx::platform::windows
