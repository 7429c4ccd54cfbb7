// Control-to-node requests from the server's side: an HTTP/1.1 request goes
// to a node wrapped in a ping that its live map poll carries; the node runs
// it and posts the answer back over its control channel to
// "/machine/c2n/TOKEN", where only the machine that was asked may answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lantcfg/map.h"
#include "types/key/machine.h"
#include "util/errors.h"
#include "util/event.h"
#include "util/http2/http2.h"

namespace controlserver {

inline constexpr std::string_view kC2NAnswerPath = "/machine/c2n/";

struct C2NAnswer {
  int status = 0;
  http2::Headers headers;
  std::string body;
};

// The HTTP/1.1 wire form of a request for a node, with the node's time limit.
std::string C2NRequestWire(const std::string& method, const std::string& path, const std::string& body,
                           std::chrono::seconds handlerLimit);
util::Result<C2NAnswer> ParseC2NAnswer(std::string_view wire);

class C2NBroker {
 public:
  explicit C2NBroker(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Hands a ping to the node's live map poll; false when it has none.
  using Deliver = std::function<bool(lantcfg::PingRequest)>;

  // Asks the node behind `machine` (through `deliver`) and waits for its
  // answer: at most the node's time limit and a margin for the round trip.
  // Fails when the node is not connected or does not answer in time.
  boost::asio::awaitable<util::Result<C2NAnswer>> Ask(const key::MachinePublic& machine, const Deliver& deliver,
                                                      const std::string& method, const std::string& path,
                                                      const std::string& body, std::chrono::seconds handlerLimit);

  // The answer posted to kC2NAnswerPath + `token` by `machine`; false (and
  // nothing changes) when no request waits under that token for that machine.
  bool Complete(std::string_view token, const key::MachinePublic& machine, std::string_view wire);

  size_t Waiting() const { return pending_.size(); }

 private:
  struct Pending {
    explicit Pending(boost::asio::any_io_executor ex, key::MachinePublic m) : machine(std::move(m)), done(ex) {}
    key::MachinePublic machine;
    std::optional<util::Result<C2NAnswer>> answer;
    util::Event done;
  };
  boost::asio::any_io_executor ex_;
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
};

}  // namespace controlserver
