// The backend's side of the control server's requests: what they read, and
// the components whose verbose logging they switch on for a while.
#include "ipn/ipnlocal/local.h"

#include "ipn/store.h"
#include "wgengine/magicsock/magicsock.h"

namespace ipnlocal {

namespace {

// The store key that keeps a component's logging on across restarts.
std::string LoggingUntilKey(std::string_view component) { return "_debug_" + std::string(component) + "_until"; }

}  // namespace

key::NodePrivate LocalBackend::C2NNodeKey() const {
  const ipn::Prefs prefs = Prefs();
  return prefs.Config ? prefs.Config->PrivateNodeKey : key::NodePrivate();
}

std::optional<health::State> LocalBackend::C2NHealth() const {
  auto [h, ok] = sys_.HealthTracker.GetOK();
  if (!ok || !*h) return std::nullopt;
  return h->CurrentState();
}

// Only the magic socket has verbose logging to switch here.
util::Error LocalBackend::SetComponentLogging(std::string_view component, util::Time until) {
  if (component != "magicsock") return util::Errorf("unknown component %q", component);
  auto [magic, ok] = sys_.MagicSock.GetOK();
  if (!ok) return util::Errorf("no %s in this node", component);
  const util::Time now = Now();
  const bool on = !until.IsZero() && until > now;
  magic->SetDebugLoggingEnabled(on);
  if (auto [store, have] = sys_.StateStore.GetOK(); have) {
    if (auto err = ipn::PutStoreInt(*store, LoggingUntilKey(component), on ? until.Unix() : 0)) {
      Logf("c2n: saving %s logging time: %v", component, err);
    }
  }
  if (!magicsock_logging_timer_) magicsock_logging_timer_ = std::make_unique<asio::steady_timer>(opts_.Executor);
  magicsock_logging_timer_->cancel();
  if (on) {
    magicsock_logging_timer_->expires_after(until.Sub(now));
    magicsock_logging_timer_->async_wait([magic = magic](boost::system::error_code ec) {
      if (!ec) magic->SetDebugLoggingEnabled(false);
    });
  }
  Logf("c2n: %s verbose logging %s", component, on ? "on until " + until.String() : std::string("off"));
  return {};
}

void LocalBackend::RestoreComponentLogging() {
  auto [store, have] = sys_.StateStore.GetOK();
  if (!have) return;
  for (const char* component : {"magicsock"}) {
    auto until = ipn::ReadStoreInt(*store, LoggingUntilKey(component));
    if (!until || *until <= Now().Unix()) continue;
    if (auto err = SetComponentLogging(component, util::Time::FromUnix(*until, 0))) {
      Logf("restoring %s logging: %v", component, err);
    }
  }
}

}  // namespace ipnlocal
