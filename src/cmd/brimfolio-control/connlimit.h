// Caps on the connections the control server holds at once: in total and
// per source address, so that one host cannot take every descriptor. When
// the total cap is reached, the connection that has waited longest for a
// request makes room for the newcomer, so that idle connections from many
// addresses cannot lock real clients out; connections busy with a request
// (or a control channel or relay session) are never taken back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace controlserver {

// The caps unless configured: a few hundred nodes behind one NAT, each with a
// control channel and a relay connection, fit under the per-address cap.
inline constexpr size_t kDefaultMaxConnections = 4096;
inline constexpr size_t kDefaultMaxConnectionsPerAddress = 256;

class ConnLimiter : public std::enable_shared_from_this<ConnLimiter> {
 public:
  // Zero for either cap: no cap of that kind.
  ConnLimiter(size_t max_total, size_t max_per_address) : max_total_(max_total), max_per_address_(max_per_address) {}

  // Held by a connection while it is served; gives its place back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : limiter_(std::move(other.limiter_)), address_(std::move(other.address_)), id_(other.id_) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // Whether the connection waits for a request: only then may it be
    // closed (by the `evict` it was admitted with) to make room. A new slot
    // waits.
    void SetWaiting(bool waiting);

   private:
    friend class ConnLimiter;
    Slot(std::shared_ptr<ConnLimiter> limiter, std::string address, uint64_t id)
        : limiter_(std::move(limiter)), address_(std::move(address)), id_(id) {}
    std::shared_ptr<ConnLimiter> limiter_;
    std::string address_;
    uint64_t id_;
  };

  enum class Refusal { None, Total, PerAddress };

  // A place for one more connection from `address` (an IP address without
  // port), or nothing with the cap that refused it in `why`. `evict` closes
  // the connection (its slot is given back when the connection ends); a
  // connection admitted without one is never taken back.
  std::optional<Slot> Admit(const std::string& address, Refusal* why = nullptr, std::function<void()> evict = {});

  size_t Total() const { return total_; }
  size_t From(const std::string& address) const;
  // Connections closed so far to make room.
  uint64_t Evicted() const { return evicted_; }

 private:
  void Release(const Slot& slot);

  size_t max_total_, max_per_address_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_address_;
  uint64_t next_id_ = 0, evicted_ = 0;
  // How to close each admitted connection, by slot; `waiting_` holds the
  // slots that wait for a request, oldest first.
  std::unordered_map<uint64_t, std::function<void()>> evict_;
  std::set<uint64_t> waiting_;
};

// The address part of "host:port" ("[::1]:80" gives "::1"); the whole text
// when it has no port.
std::string SourceAddress(const std::string& remote);

}  // namespace controlserver
