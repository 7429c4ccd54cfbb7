/*
 * Carries control-to-node requests. Ask serialises an HTTP/1.1 request into a ping, files a
 * Pending entry under a random token and waits on its event. Complete, called with a node's posted
 * answer, parses it into that entry and sets the event. The pending_ map is the state the two
 * share.
 */
#include "cmd/brimfolio-control/c2n.h"

#include <sstream>

#include <boost/beast/http.hpp>

#include "cmd/brimfolio-control/startup.h"
#include "util/context.h"
#include "util/format.h"

namespace controlserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The time a node's answer may take beyond its handler's limit.
constexpr std::chrono::seconds kRoundTripMargin{10};

}  // namespace

std::string C2NRequestWire(const std::string& method, const std::string& path, const std::string& body,
                           std::chrono::seconds handlerLimit) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(path);
  req.set(http::field::host, "node");
  req.set("C2n-Handler-Timeout", util::Sprintf("%ds", handlerLimit.count()));
  req.body() = body;
  req.prepare_payload();
  std::ostringstream out;
  out << req;
  return out.str();
}

util::Result<C2NAnswer> ParseC2NAnswer(std::string_view wire) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  // A body over 16 MiB fails to parse. put_eof ends a body whose length is given only by the end
  // of the wire bytes.
  parser.body_limit(16 << 20);
  boost::system::error_code ec;
  parser.put(asio::buffer(wire.data(), wire.size()), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) return util::Errorf("the node's answer is not an HTTP response: %s", ec.message());
  auto& res = parser.get();
  C2NAnswer out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

asio::awaitable<util::Result<C2NAnswer>> C2NBroker::Ask(const key::MachinePublic& machine, const Deliver& deliver,
                                                         const std::string& method, const std::string& path,
                                                         const std::string& body, std::chrono::seconds handlerLimit) {
  const std::string token = RandomHex(16);
  lantcfg::PingRequest ping;
  ping.URL = "https://control" + std::string(kC2NAnswerPath) + token;
  ping.URLIsNoise = true;
  ping.Types = "c2n";
  const std::string wire = C2NRequestWire(method, path, body, handlerLimit);
  ping.Payload.assign(wire.begin(), wire.end());

  // Registered before delivery, so an answer that arrives at once still finds its entry.
  auto pending = std::make_shared<Pending>(ex_, machine);
  pending_.emplace(token, pending);
  if (!deliver(std::move(ping))) {
    pending_.erase(token);
    co_return util::Error::New("the node is not connected");
  }
  // A handler limit of 30 s gives the node 40 s in total.
  util::Context limit = util::Context::Background(ex_).WithTimeout(handlerLimit + kRoundTripMargin);
  util::Error err = co_await pending->done.Wait(&limit);
  limit.Cancel();
  // Erased on every path after delivery, so a late answer makes Complete return false.
  pending_.erase(token);
  if (err || !pending->answer) co_return util::Error::New("the node did not answer in time");
  co_return std::move(*pending->answer);
}

bool C2NBroker::Complete(std::string_view token, const key::MachinePublic& machine, std::string_view wire) {
  auto it = pending_.find(token);
  // Only the machine that was asked may answer, and only once. A parse failure still counts as the
  // answer and wakes Ask.
  if (it == pending_.end() || it->second->machine != machine || it->second->answer) return false;
  it->second->answer = ParseC2NAnswer(wire);
  it->second->done.Set();
  return true;
}

}  // namespace controlserver
