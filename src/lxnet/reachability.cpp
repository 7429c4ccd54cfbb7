/*
 * Turns control-client and home-relay errors into user-log lines, one per change of reason, and
 * keeps the latest error of each side for Up. Control and Relay build the reason text and pass it
 * to Update, which holds each side's state.
 */
#include "lxnet/reachability.h"

#include "control/controlclient/errors.h"
#include "net/tlsdial/tlsdial.h"
#include "util/format.h"

namespace lxnet {

namespace {

// Appended to a TLS verification failure so the user learns how to trust a private CA.
constexpr std::string_view kPrivateCAHint =
    " (to trust a private certificate authority, set SSL_CERT_FILE to a file with its certificate)";

// An error that only says the work was called off (the node stops, a login
// starts over), or that a stream ended as streams do, says nothing about
// reachability. A time-out does.
bool Telling(const util::Error& err) { return !err.Is(util::ErrCanceled()) && !err.Is(util::ErrEOF()); }

}  // namespace

// Success resets a failed side and returns `recovered`, or returns nothing if the side was fine. A
// failure always stores its error text, but returns a line only when `reason` differs from the
// last one logged. So a second identical "control server unreachable: X" yields nothing, while its
// error text is still updated.
std::optional<std::string> Reachability::Update(Side& side, const util::Error& err, std::string reason,
                                                std::string recovered) {
  if (!err) {
    if (!side.failed) return std::nullopt;
    side = Side{};
    return recovered;
  }
  side.failed = true;
  side.error = err.Message();
  if (reason == side.reason) return std::nullopt;
  side.reason = reason;
  return reason;
}

std::optional<std::string> Reachability::Control(const util::Error& err) {
  // A cancel or EOF returns before Update, so it leaves the side as it was: neither a failure nor
  // a recovery.
  if (err && !Telling(err)) return std::nullopt;
  const std::string recovered = "control server reachable again";
  if (!err) return Update(control_, err, "", recovered);
  std::string reason;
  if (err.Is(tlsdial::ErrCertificateNotVerified())) {
    reason = util::Sprintf("TLS verification of the control server failed: %v%s", err, kPrivateCAHint);
  } else if (controlclient::IsUserVisible(err)) {
    reason = util::Sprintf("login refused: %v", err);
  } else {
    reason = util::Sprintf("control server unreachable: %v", err);
  }
  return Update(control_, err, std::move(reason), recovered);
}

std::optional<std::string> Reachability::Relay(int region, const util::Error& err) {
  if (err && !Telling(err)) return std::nullopt;
  const std::string recovered = util::Sprintf("home relay zeze-%d reachable again", region);
  if (!err) return Update(relay_, err, "", recovered);
  const std::string reason =
      err.Is(tlsdial::ErrCertificateNotVerified())
          ? util::Sprintf("TLS verification of the home relay zeze-%d failed: %v%s", region, err, kPrivateCAHint)
          : util::Sprintf("home relay zeze-%d unreachable: %v", region, err);
  return Update(relay_, err, reason, recovered);
}

// The control side wins when both failed, because Up reports the control server's error first.
std::string Reachability::LastError() const {
  if (control_.failed) return control_.error;
  if (relay_.failed) return relay_.error;
  return {};
}

}  // namespace lxnet
