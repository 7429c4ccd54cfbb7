// Requests that the control server sends the node through its control
// client ("c2n"): a table of method-and-path routes, each answering like a
// small HTTP handler, over what the node offers them (C2NNode).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/controlclient/direct.h"
#include "health/tracker.h"
#include "ipn/prefs.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/time.h"

namespace ipnlocal {

using controlclient::C2NRequest;
using controlclient::C2NResponse;

// What the routes read and change on the node.
class C2NNode {
 public:
  virtual ~C2NNode() = default;
  virtual util::Logf C2NLogf() const = 0;
  virtual ipn::Prefs C2NPrefs() const = 0;
  virtual std::shared_ptr<const netmap::NetworkMap> C2NNetMap() const = 0;
  // The node key a candidate map is read with.
  virtual key::NodePrivate C2NNodeKey() const = 0;
  // Nothing when the node has no health tracker.
  virtual std::optional<health::State> C2NHealth() const = 0;
  // Verbose logging of `component` until `until` (a zero or past time
  // switches it off); an error for a component it does not know.
  virtual util::Error SetComponentLogging(std::string_view component, util::Time until) = 0;
  // Uploads the log now; empty without a log uploader.
  virtual std::function<void()> LogFlusher() const { return {}; }
};

using C2NHandler = std::function<boost::asio::awaitable<C2NResponse>(C2NNode&, const util::Context&,
                                                                     const C2NRequest&)>;

class C2NRoutes {
 public:
  // Registers `pattern`: a method, a blank and a path, or a path alone (any
  // method). The same pattern twice is a programming error that stops the
  // process.
  void Register(std::string_view pattern, C2NHandler handler);
  void RegisterPrefix(std::string prefix, C2NHandler handler);

  // The exact method and path, then the path for any method, then the
  // first prefix; else 405 "bad method" for a path known under another
  // method, and 400 "unknown c2n path" for the rest.
  boost::asio::awaitable<C2NResponse> Serve(C2NNode& node, const util::Context& ctx, const C2NRequest& req) const;

  // The routes of this program.
  static const C2NRoutes& Program();

 private:
  std::map<std::string, C2NHandler> exact_;  // "METHOD /path", or "/path" for any method
  std::vector<std::pair<std::string, C2NHandler>> prefixes_;
  std::set<std::string> paths_;
};

// A plain-text answer, the way an HTTP error is written.
C2NResponse C2NText(int status, std::string_view text);

// The network map as JSON, with the members named in `omit` left out.
util::Result<std::string> NetmapJSON(const netmap::NetworkMap& nm, const std::vector<std::string>& omit);

}  // namespace ipnlocal
