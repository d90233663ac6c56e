#include "base/error.h"

#ifdef _WIN32
#include <cxxabi.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace nyx {

struct Error::Impl {
  std::string text;
  const ErrorKind* kind = nullptr;
  std::vector<Error> causes;
};

namespace {

const std::string& NilText() {
  static const std::string text = "<nil>";
  return text;
}

const std::vector<Error>& NoCauses() {
  static const std::vector<Error> none;
  return none;
}

}  // namespace

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

Error Error::Of(const ErrorKind& kind) {
  return Of(kind, std::string(kind.text != nullptr ? kind.text : ""));
}

Error Error::Of(const ErrorKind& kind, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->kind = &kind;
  return Error(std::move(impl));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  std::erase_if(causes, [](const Error& e) { return e.IsNil(); });
  impl->causes = std::move(causes);
  return Error(std::move(impl));
}

const std::string& Error::Text() const noexcept { return impl_ ? impl_->text : NilText(); }

Error Error::Unwrap() const {
  if (!impl_ || impl_->causes.empty()) return Error();
  return impl_->causes.front();
}

const std::vector<Error>& Error::Causes() const noexcept {
  return impl_ ? impl_->causes : NoCauses();
}

const ErrorKind* Error::Kind() const noexcept { return impl_ ? impl_->kind : nullptr; }

bool Is(const Error& err, const ErrorKind& kind) {
  if (err.IsNil()) return false;
  if (err.Kind() == &kind) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, kind)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  if (target.IsNil()) return err.IsNil();
  if (err.IsNil()) return false;
  if (err == target) return true;
  // Errors made from one sentinel kind are the same sentinel.
  if (target.Kind() != nullptr && err.Kind() == target.Kind()) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return e.IsNil(); });
  if (errs.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += errs[i].Text();
  }
  return Error::Wrap(std::move(text), std::move(errs));
}

void Fatal(std::string_view message, SourceLocation loc) {
  std::fprintf(stderr, "fatal error: %.*s [%s:%d]\n", static_cast<int>(message.size()),
               message.data(), loc.base_name(), loc.line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace nyx

#ifdef _WIN32
namespace nyx {
namespace {

// mingw-w64 keeps thread_local variables in emulated TLS. A thread's emulated TLS is freed on
// its exit by one thread-key destructor, and its thread_local objects are destroyed by another;
// the thread library runs key destructors in the order the keys were made. The emulated-TLS key
// is normally made first (an object's address is taken before its destructor is registered),
// so a thread that ends frees its thread_local objects' storage and then runs their
// destructors on freed memory: a crash in any thread that held, say, a crypto context. Making
// the destructors' key first, before any thread_local is touched, puts them in the right order.
// This file is linked into every program (Error and Fatal live here).
int g_order_anchor;
void Nothing(void*) {}
struct ThreadExitOrder {
  ThreadExitOrder() { __cxxabiv1::__cxa_thread_atexit(Nothing, &g_order_anchor, nullptr); }
};
__attribute__((init_priority(101))) ThreadExitOrder g_thread_exit_order;

}  // namespace
}  // namespace nyx
#endif
