// Paces full maps. A full map is as large as the mesh, so a server that
// builds one for every node of a large mesh at once (all of them reconnect
// after a restart or a network outage) holds them all in memory together.
// The gate lets a set number be built and sent at once; the other streams
// wait their turn, first come first served.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/context.h"
#include "util/errors.h"
#include "util/event.h"

namespace controlserver {

namespace asio = boost::asio;

inline constexpr size_t kDefaultMaxFullMaps = 32;

class FullMapGate {
 public:
  // `limit` full maps at once; 0: no limit. All calls on the loop of `ex`.
  FullMapGate(asio::any_io_executor ex, size_t limit);

  // A turn: held while its map is built and sent, passed on when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : gate_(std::move(o.gate_)) {}
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { Release(); }
    explicit operator bool() const { return gate_ != nullptr; }
    void Release();

   private:
    friend class FullMapGate;
    struct State;
    explicit Turn(std::shared_ptr<State> s) : gate_(std::move(s)) {}
    std::shared_ptr<State> gate_;
  };

  // Waits for a turn; the context's error when it ends first.
  asio::awaitable<util::Result<Turn>> Wait(const util::Context& ctx);

  size_t running() const;
  size_t waiting() const;

 private:
  std::shared_ptr<Turn::State> state_;
};

}  // namespace controlserver
