/*
 * Signs and checks relay admission queries with hex HMAC-SHA256, using one shared secret. The
 * relay builds a target with AdmitTarget. The control server's upgrade hook checks it in
 * AnswerAdmit and writes back a signed verdict. Admission::Allow on the relay checks that reply
 * with ReadAdmitReply and caches the result in cache_.
 */
#include "cmd/brimfolio-control/relay/admission.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "types/key/keybytes.h"
#include "util/format.h"

namespace controlserver::relay {

namespace {

// How far the relay's clock may be from the control server's.
constexpr int64_t kMaxSkewSeconds = 60;
constexpr auto kAdmitFor = std::chrono::seconds(30);
constexpr auto kRefuseFor = std::chrono::seconds(5);
// When the cache is full, expired entries are dropped first; if it is still full, the new verdict
// is returned but not kept.
constexpr size_t kMaxCached = 4096;

// HMAC sets len to the digest size (32 bytes for SHA-256), so the hex result is 64 characters.
std::string MAC(std::string_view secret, std::string_view message) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const uint8_t*>(message.data()),
       message.size(), out, &len);
  std::string hex;
  key::detail::AppendHex(hex, std::span<const uint8_t>(out, len));
  return hex;
}

// The "admit-request" and "admit-answer" labels differ, so a request's MAC never equals an
// answer's MAC for the same key and time.
std::string RequestMAC(std::string_view secret, std::string_view key_hex, int64_t time) {
  return MAC(secret, util::Sprintf("admit-request\n%s\n%d", key_hex, time));
}

std::string AnswerMAC(std::string_view secret, std::string_view key_hex, int64_t time, std::string_view verdict) {
  return MAC(secret, util::Sprintf("admit-answer\n%s\n%d\n%s", key_hex, time, verdict));
}

// Compares in constant time, so how long a MAC check takes does not depend on how many leading
// characters match.
bool SameText(std::string_view a, std::string_view b) {
  return key::detail::ConstantTimeEqual(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                                        std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// AnswerAdmit only produces 200, 400 and 401, so every other status falls to "Unauthorized".
std::string HTTPResponse(const AdmitReply& r) {
  const char* reason = r.status == 200 ? "OK" : r.status == 400 ? "Bad Request" : "Unauthorized";
  return util::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", r.status,
      reason, r.body.size(), r.body);
}

}  // namespace

// The same hex and time go into both the query and the MAC. AnswerAdmit recomputes the MAC from
// the query text exactly as received.
std::string AdmitTarget(std::string_view secret, const key::NodePublic& node, int64_t unix_time) {
  const std::string hex = node.UntypedHexString();
  return util::Sprintf("%s?key=%s&time=%d&mac=%s", kAdmitPath, hex, unix_time, RequestMAC(secret, hex, unix_time));
}

AdmitReply AnswerAdmit(std::string_view secret, std::string_view target, int64_t now_unix,
                       const std::function<bool(const key::NodePublic&)>& registered) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return {400, "bad request target\n"};
  std::string key_hex, time_text, mac;
  // If a parameter repeats, its last value wins; if one is missing, it stays empty and fails the
  // parsing below.
  for (const auto& p : url->params()) {
    if (p.key == "key") key_hex = p.value;
    if (p.key == "time") time_text = p.value;
    if (p.key == "mac") mac = p.value;
  }
  auto node = key::ParseNodePublicUntyped(key_hex);
  int64_t time = 0;
  const auto [end, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
  // from_chars must consume the whole text, so "", "12x" or an out-of-range time gives 400.
  if (!node || ec != std::errc() || end != time_text.data() + time_text.size()) return {400, "bad admission query\n"};
  // The window is inclusive: with now_unix 1000, times 940 through 1060 pass.
  if (!SameText(mac, RequestMAC(secret, key_hex, time)) || time < now_unix - kMaxSkewSeconds ||
      time > now_unix + kMaxSkewSeconds) {
    return {401, "admission request not signed with the relay secret, or too old\n"};
  }
  // The verdict word is inside the answer MAC, so changing "refuse" to "admit" makes
  // ReadAdmitReply reject the reply.
  const char* verdict = registered(*node) ? "admit" : "refuse";
  return {200, util::Sprintf("%s %s\n", verdict, AnswerMAC(secret, key_hex, time, verdict))};
}

util::Result<bool> ReadAdmitReply(std::string_view secret, const key::NodePublic& node, int64_t unix_time, int status,
                                  std::string_view body) {
  if (status != 200) {
    // Only the first line of the body, cut to 200 characters, goes into the error.
    std::string_view first = body.substr(0, body.find('\n'));
    return util::Errorf("control server answered %d: %s", status, std::string(first.substr(0, 200)));
  }
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  const auto space = body.find(' ');
  const std::string_view verdict = body.substr(0, space);
  const std::string_view mac = space == std::string_view::npos ? std::string_view() : body.substr(space + 1);
  if ((verdict != "admit" && verdict != "refuse") ||
      !SameText(mac, AnswerMAC(secret, node.UntypedHexString(), unix_time, verdict))) {
    return util::Error::New("control server's answer is not signed with the relay secret");
  }
  return verdict == "admit";
}

UpgradeHandler NewAdmitHandler(std::string secret, std::function<bool(const key::NodePublic&)> registered,
                               UpgradeHandler next) {
  return [secret = std::move(secret), registered = std::move(registered), next = std::move(next)](
             const std::string& method, const std::string& target, const http2::Headers& headers,
             std::unique_ptr<util::Conn>& conn) -> asio::awaitable<bool> {
    // The path is compared without its query; anything else goes to next, or is declined when
    // there is no next.
    if (std::string_view(target).substr(0, target.find('?')) != kAdmitPath || method != "GET") {
      co_return next ? co_await next(method, target, headers, conn) : false;
    }
    const AdmitReply reply = AnswerAdmit(secret, target, util::Time::Now().Unix(), registered);
    co_await asio::async_write(*conn, asio::buffer(HTTPResponse(reply)), asio::as_tuple(asio::use_awaitable));
    // The response says "Connection: close", so the connection is closed after one answer and a
    // close error is ignored.
    conn->Close().IgnoreError();
    co_return true;
  };
}

Admission::Admission(std::string secret, Fetch fetch, util::Logf logf)
    : secret_(std::move(secret)), fetch_(std::move(fetch)), logf_(std::move(logf)) {}

asio::awaitable<bool> Admission::Allow(key::NodePublic node) {
  const auto now = std::chrono::steady_clock::now();
  // Expiry uses the steady clock, while the signed time below uses wall-clock Unix seconds,
  // because the server compares it with its own clock.
  if (auto it = cache_.find(node); it != cache_.end() && it->second.until > now) co_return it->second.admit;
  const int64_t time = util::Time::Now().Unix();
  auto reply = co_await fetch_(AdmitTarget(secret_, node, time));
  auto admit = reply ? ReadAdmitReply(secret_, node, time, reply->status, reply->body) : util::Result<bool>(reply.error());
  // Failures are not cached, so the next Allow asks again.
  if (!admit) {
    logf_("relay: cannot ask the control server about %s: %v", node.ShortString(), admit.error());
    co_return false;
  }
  if (cache_.size() >= kMaxCached) std::erase_if(cache_, [now](const auto& e) { return e.second.until <= now; });
  if (cache_.size() < kMaxCached) cache_[node] = {*admit, now + (*admit ? kAdmitFor : kRefuseFor)};
  co_return *admit;
}

}  // namespace controlserver::relay
