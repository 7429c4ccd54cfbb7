/*
 * Counts the connections a limiter admits, in total and per address, and hands each one a Slot
 * whose destruction returns its place through Release. Admit checks the per-address cap first, so
 * a refusal of that kind never evicts anyone. At the total cap it runs the evict callback of the
 * lowest-numbered waiting slot and admits at once, so the total stays one over the cap until the
 * closed connection's slot is destroyed.
 */
#include "cmd/brimfolio-control/connlimit.h"

#include "util/hostport.h"

namespace controlserver {

ConnLimiter::Slot::~Slot() {
  if (limiter_) limiter_->Release(*this);
}

void ConnLimiter::Slot::SetWaiting(bool waiting) {
  // Only slots admitted with an evict callback and not yet evicted are tracked. Waiting again
  // keeps the slot's first id, so it ranks by when it was admitted, not by when it began to wait.
  if (!limiter_ || !limiter_->evict_.contains(id_)) return;
  if (waiting) limiter_->waiting_.insert(id_);
  else limiter_->waiting_.erase(id_);
}

std::optional<ConnLimiter::Slot> ConnLimiter::Admit(const std::string& address, Refusal* why,
                                                     std::function<void()> evict) {
  Refusal refusal = Refusal::None;
  if (max_per_address_ > 0 && From(address) >= max_per_address_) {
    refusal = Refusal::PerAddress;
  } else if (max_total_ > 0 && total_ >= max_total_) {
    refusal = Refusal::Total;
    if (!waiting_.empty()) {
      // The longest-waiting connection goes; its slot comes back when it
      // has closed, a moment later.
      const uint64_t oldest = *waiting_.begin();
      waiting_.erase(waiting_.begin());
      // The callback is moved out before its entry is erased, so it survives the erase and can
      // still run.
      auto close = std::move(evict_[oldest]);
      evict_.erase(oldest);
      evicted_++;
      close();
      refusal = Refusal::None;
    }
  }
  if (why) *why = refusal;
  if (refusal != Refusal::None) return std::nullopt;
  total_++;
  per_address_[address]++;
  const uint64_t id = next_id_++;
  if (evict) {
    evict_.emplace(id, std::move(evict));
    waiting_.insert(id);
  }
  return Slot(shared_from_this(), address, id);
}

size_t ConnLimiter::From(const std::string& address) const {
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

void ConnLimiter::Release(const Slot& slot) {
  total_--;
  evict_.erase(slot.id_);
  waiting_.erase(slot.id_);
  if (auto it = per_address_.find(slot.address_); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::string SourceAddress(const std::string& remote) {
  auto hp = util::SplitHostPort(remote);
  return hp ? hp->host : remote;
}

}  // namespace controlserver
