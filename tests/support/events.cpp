/*
 * Helpers read members of JSON events leniently, returning empty values when a member is missing
 * or has the wrong type. EventLog is filled line by line by one thread while tests wait on it. Add
 * records every line, keeps those that parse to objects as events, and notes malformed ones; Add
 * and Close both wake waiters. WaitFor scans from a start index and sleeps under the mutex between
 * arrivals until a match, the deadline or Close.
 */
#include "support/events.h"

#include "util/json.h"

namespace testsupport {

std::string Text(const Event& e) { return util::json::Marshal(e); }

std::string Str(const Event& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

std::vector<std::string> Ips(const Event& e) {
  std::vector<std::string> out;
  if (auto it = e.find("ips"); it != e.end() && it->value().is_array()) {
    // Entries that are not strings become "?", so the count of addresses stays right.
    for (const auto& v : it->value().as_array()) out.emplace_back(v.is_string() ? v.as_string().c_str() : "?");
  }
  return out;
}

std::optional<Event> PeerByDNS(const Event& peersEvent, const std::string& dns) {
  auto it = peersEvent.find("peers");
  if (it == peersEvent.end() || !it->value().is_array()) return std::nullopt;
  for (const auto& p : it->value().as_array()) {
    // Returns the first listed peer whose "dns" string equals `dns`.
    if (p.is_object() && Str(p.as_object(), "dns") == dns) return p.as_object();
  }
  return std::nullopt;
}

bool PeerFlag(const std::optional<Event>& peer, const char* key) {
  if (!peer) return false;
  auto it = peer->find(key);
  return it != peer->end() && it->value().is_bool() && it->value().as_bool();
}

void EventLog::Add(const std::string& line) {
  // Parsing happens before taking the lock, so readers are not held up by it.
  auto v = util::json::Parse(line);
  std::lock_guard lock(mu_);
  lines_.push_back(line);
  if (v && v->is_object()) {
    events_.push_back(v->as_object());
    const Event& e = events_.back();
    // An object without string "time" and "event" members is still kept as an event, and its line
    // is also listed as malformed.
    if (!e.contains("time") || !e.at("time").is_string() || !e.contains("event") || !e.at("event").is_string()) {
      malformed_.push_back(line);
    }
  } else {
    malformed_.push_back(line);
  }
  cv_.notify_all();
}

void EventLog::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<Event> EventLog::WaitFor(const Match& match, std::chrono::milliseconds timeout, size_t from,
                                       size_t* at) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t i = from;;) {
    for (; i < events_.size(); ++i) {
      if (match(events_[i])) {
        if (at) *at = i;
        return events_[i];
      }
    }
    // After Close, this returns once every event received so far has been checked. A timeout
    // returns only when no events arrived during the wait; otherwise the new ones are scanned
    // first, and the next wait ends at once because the deadline has passed.
    if (closed_ || (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == events_.size())) {
      return std::nullopt;
    }
  }
}

std::optional<Event> EventLog::WaitEvent(const std::string& name, std::chrono::milliseconds timeout, size_t from,
                                         size_t* at) {
  return WaitFor([&](const Event& e) { return Str(e, "event") == name; }, timeout, from, at);
}

size_t EventLog::Count() {
  std::lock_guard lock(mu_);
  return events_.size();
}

// Returns a copy taken under the lock, so the caller can use it while Add goes on.
std::vector<Event> EventLog::Events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> EventLog::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> EventLog::MalformedLines() {
  std::lock_guard lock(mu_);
  return malformed_;
}

}  // namespace testsupport
