// Caps on the connections the control server holds at once: in total and
// per source address, so that one host cannot take every descriptor.
#pragma once

#include <cstddef>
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
    Slot(Slot&& other) noexcept : limiter_(std::move(other.limiter_)), address_(std::move(other.address_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ConnLimiter;
    Slot(std::shared_ptr<ConnLimiter> limiter, std::string address)
        : limiter_(std::move(limiter)), address_(std::move(address)) {}
    std::shared_ptr<ConnLimiter> limiter_;
    std::string address_;
  };

  enum class Refusal { None, Total, PerAddress };

  // A place for one more connection from `address` (an IP address without
  // port), or nothing with the cap that refused it in `why`.
  std::optional<Slot> Admit(const std::string& address, Refusal* why = nullptr);

  size_t Total() const { return total_; }
  size_t From(const std::string& address) const;

 private:
  void Release(const std::string& address);

  size_t max_total_, max_per_address_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_address_;
};

// The address part of "host:port" ("[::1]:80" gives "::1"); the whole text
// when it has no port.
std::string SourceAddress(const std::string& remote);

}  // namespace controlserver
