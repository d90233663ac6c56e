/*
 * Provides an Engine whose Run only logs the hostname, the control URL, whether a key is present
 * and the route, then blocks until Stop cancels its context and returns no error.
 */
#include "cmd/nyxarvpn/stand_in_engine.h"

#include <mutex>

#include "base/context.h"

namespace nyx::nyxarvpn {
namespace {

class StandInEngine : public Engine {
 public:
  explicit StandInEngine(Logf logf) : logf_(std::move(logf)), scope_(WithCancel(Context::Background())) {}

  Error Run(const RunParams& p) override {
    logf_("🚀 NyxarVPN Motoru Başlatılıyor... [Host: %s]", p.hostname);
    // The key itself is never logged; only whether there is one.
    logf_("⏳ [Engine] Bu sürümde VPN motoru yok; durdurulana kadar bekleniyor. "
          "(Kontrol sunucusu: %s, Anahtar: %s, Route: %q)",
          p.control_url, p.auth_key.empty() ? "yok" : "var", p.route);
    scope_.ctx.Wait();
    return {};
  }

  void Stop() override {
    // call_once makes repeated Stop calls log and cancel only once.
    std::call_once(stopped_, [this] {
      logf_("🛑 Motor durduruluyor...");
      scope_.cancel();
    });
  }

 private:
  const Logf logf_;
  const CancelableContext scope_;
  std::once_flag stopped_;
};

}  // namespace

std::shared_ptr<Engine> NewStandInEngine(Logf logf) {
  return std::make_shared<StandInEngine>(std::move(logf));
}

}  // namespace nyx::nyxarvpn
