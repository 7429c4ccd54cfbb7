// Admission to a relay that runs apart from the control server: the relay
// asks the control server whether a node key is registered there, and both
// prove knowledge of a shared secret without sending it.
//
// The relay sends GET /relay/admit?key=HEX&time=UNIX&mac=HEX, where mac is
// HMAC-SHA256(secret, "admit-request\n" key "\n" time). The control server
// answers 401 to a wrong mac or a time more than a minute away from its own,
// and otherwise 200 with "admit MAC" or "refuse MAC", MAC being
// HMAC-SHA256(secret, "admit-answer\n" key "\n" time "\n" verdict), so that
// nobody on the path can change a refusal into an admission. The secret
// never appears on the wire or in a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cmd/brimfolio-control/server.h"
#include "types/key/node.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"

namespace controlserver::relay {

inline constexpr std::string_view kAdmitPath = "/relay/admit";
// Shorter secrets are refused where they are configured.
inline constexpr size_t kMinSecretLength = 16;

// The request target for asking about `node` at `unix_time`.
std::string AdmitTarget(std::string_view secret, const key::NodePublic& node, int64_t unix_time);

// The control server's side: the HTTP status and body answering `target`
// (the path with its query), given whether a key is registered.
struct AdmitReply {
  int status = 0;
  std::string body;
};
AdmitReply AnswerAdmit(std::string_view secret, std::string_view target, int64_t now_unix,
                       const std::function<bool(const key::NodePublic&)>& registered);

// The relay's side: whether the answer (status and body) to AdmitTarget
// admits `node`; an error when it is not a genuine answer.
util::Result<bool> ReadAdmitReply(std::string_view secret, const key::NodePublic& node, int64_t unix_time, int status,
                                  std::string_view body);

// The control server's hook for kAdmitPath on its front door; other requests
// go on to `next`.
UpgradeHandler NewAdmitHandler(std::string secret, std::function<bool(const key::NodePublic&)> registered,
                               UpgradeHandler next);

// The relay's check, asking the control server through `fetch` (a GET of a
// path on the control server: status and body) and keeping each verdict a
// while: admissions 30 seconds, refusals 5. A control server that cannot be
// asked admits nobody.
class Admission {
 public:
  using Fetch = std::function<asio::awaitable<util::Result<AdmitReply>>(std::string target)>;
  Admission(std::string secret, Fetch fetch, util::Logf logf);
  asio::awaitable<bool> Allow(key::NodePublic node);

 private:
  struct Verdict {
    bool admit = false;
    std::chrono::steady_clock::time_point until;
  };
  std::string secret_;
  Fetch fetch_;
  util::Logf logf_;
  std::map<key::NodePublic, Verdict> cache_;
};

}  // namespace controlserver::relay
