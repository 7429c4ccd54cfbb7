#include "cmd/brimfolio-control/connlimit.h"

#include "util/hostport.h"

namespace controlserver {

ConnLimiter::Slot::~Slot() {
  if (limiter_) limiter_->Release(address_);
}

std::optional<ConnLimiter::Slot> ConnLimiter::Admit(const std::string& address, Refusal* why) {
  Refusal refusal = Refusal::None;
  if (max_total_ > 0 && total_ >= max_total_) refusal = Refusal::Total;
  else if (max_per_address_ > 0 && From(address) >= max_per_address_) refusal = Refusal::PerAddress;
  if (why) *why = refusal;
  if (refusal != Refusal::None) return std::nullopt;
  total_++;
  per_address_[address]++;
  return Slot(shared_from_this(), address);
}

size_t ConnLimiter::From(const std::string& address) const {
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

void ConnLimiter::Release(const std::string& address) {
  total_--;
  if (auto it = per_address_.find(address); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::string SourceAddress(const std::string& remote) {
  auto hp = util::SplitHostPort(remote);
  return hp ? hp->host : remote;
}

}  // namespace controlserver
