// The backend's notification bus: any number of watches, each with its own
// bounded queue, so that publishing never waits for a watcher. A watcher
// that falls behind loses its watch, not the node.
//
// The bus belongs to the backend and is used on the node's loop only, from
// code that holds the backend's state consistent (its "lock").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipn/ipnlocal/watch_queue.h"
#include "ipn/notify.h"
#include "util/context.h"
#include "util/logger.h"

namespace ipnlocal {

namespace asio = boost::asio;

// Who asked for something: the owner of a watch, or a notification's only
// recipient. Empty for watches that no actor owns.
using ActorID = std::string;

// A notification's recipients: everyone, or the watches of one actor.
struct Recipient {
  std::optional<ActorID> actor;  // nullopt: everyone
  static Recipient All() { return {}; }
  static Recipient Only(ActorID a) { return {std::move(a)}; }
};

inline constexpr std::string_view kFellBehindMessage = "IPN bus consumer fell behind; closing watch";

// What the backend adds to a watch.
struct WatchHooks {
  // Builds the first notification for a watch with one of the initial bits;
  // the bus sets its session ID.
  std::function<ipn::Notify(ipn::NotifyWatchOpt mask)> initial;
  // Runs once the watch is registered, before the first notification.
  std::function<void()> on_watch_added;
  // With NotifyWatchEngineUpdates: asks the engine for a status, every 2 s.
  std::function<void()> poll_engine;
};

class NotifyBus {
 public:
  // `version` fills every notification's Version.
  explicit NotifyBus(std::string version, util::Logf logf = {}) : version_(std::move(version)), logf_(std::move(logf)) {}

  // Publishes `n` to the matching watches without waiting: copies it, removes
  // every private key from its preferences, fills the version and offers it
  // to each watch, tailored to what that watch asked for. A full queue drops
  // its watch with kFellBehindMessage as its last notification; watches with
  // NotifyInProcessNoDisconnect instead keep everything.
  void SendTo(const Recipient& to, const ipn::Notify& n);

  // Hands each notification to `fn`, which may take its time (a watcher
  // writing to a connection) and returns whether to go on. Runs until `fn`
  // says stop, the watch is dropped or `ctx` ends. The bus must outlive it.
  using Consumer = std::function<asio::awaitable<bool>(const ipn::Notify&)>;
  asio::awaitable<void> WatchNotificationsAs(util::Context ctx, ActorID actor, ipn::NotifyWatchOpt mask,
                                             WatchHooks hooks, Consumer fn);

  size_t NumWatches() const { return watches_.size(); }

 private:
  struct Watch {
    std::string id;
    ActorID actor;
    ipn::NotifyWatchOpt mask;
    std::unique_ptr<WatchQueue> queue;
  };

  std::string NewWatchID() const;
  void Drop(const std::string& id);

  const std::string version_;
  util::Logf logf_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  // Gone with the bus: a watch whose coroutine is destroyed later (with the
  // loop that held it) then leaves the bus alone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// `n` as the watch with options `mask` should see it: peer changes only for
// watches that asked for them; nothing at all (nullopt) when tailoring leaves
// a notification that carried something with nothing.
std::optional<ipn::Notify> TailorForWatch(const ipn::Notify& n, ipn::NotifyWatchOpt mask);

}  // namespace ipnlocal
