// The JSON event lines a node or the control server writes on standard
// output, collected as they arrive, with waits that end at a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace testsupport {

using Event = boost::json::object;

// The event as one line of JSON, for failure messages.
std::string Text(const Event& e);
// The string member `key`, or "" when it is missing or not a string.
std::string Str(const Event& e, const char* key);
// The "ips" member as texts.
std::vector<std::string> Ips(const Event& e);
// The peer named by DNS name `dns` in a "peers" event, if listed.
std::optional<Event> PeerByDNS(const Event& peersEvent, const std::string& dns);
// Whether the boolean member `key` of the peer is there and true.
bool PeerFlag(const std::optional<Event>& peer, const char* key);
inline bool IsOnline(const std::optional<Event>& peer) { return PeerFlag(peer, "online"); }

// Lines of output, each parsed as an event when it is one. Filled by one
// thread (Add, Close) and read by others.
class EventLog {
 public:
  using Match = std::function<bool(const Event&)>;

  void Add(const std::string& line);
  // No more lines will come: waits end at once instead of at their limit.
  void Close();

  // Waits for an event at index `from` or later that satisfies `match`; sets
  // *at to its index.
  std::optional<Event> WaitFor(const Match& match, std::chrono::milliseconds timeout, size_t from = 0,
                               size_t* at = nullptr);
  std::optional<Event> WaitEvent(const std::string& name, std::chrono::milliseconds timeout, size_t from = 0,
                                 size_t* at = nullptr);
  size_t Count();
  std::vector<Event> Events();
  // Every line as written, events or not.
  std::vector<std::string> Lines();
  // Lines that are not one JSON object carrying "event" and "time" strings.
  std::vector<std::string> MalformedLines();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, malformed_;
  std::vector<Event> events_;
  bool closed_ = false;
};

}  // namespace testsupport
