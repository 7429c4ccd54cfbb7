// The node logs the control server collects: one JSON Lines file per node
// under "logs" in the state directory, named by the node's ID alone. A file
// that would grow past the size limit is renamed with ".1" appended
// (replacing the one before) and a new one begun, so a node's log takes at
// most twice the limit; "ID.jsonl.start" tells where the current file
// begins in the node's whole log. Blocking file work: call from a worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lantcfg/types.h"
#include "util/errors.h"
#include "util/fspath.h"

namespace controlserver {

inline constexpr uint64_t kDefaultMaxLogFile = 8 << 20;

class LogStore {
 public:
  explicit LogStore(const std::string& stateDir, uint64_t maxFileSize = kDefaultMaxLogFile)
      : dir_(util::PathString(util::FsPath(stateDir) / "logs")), max_(maxFileSize) {}

  // Appends one line per record (records hold no newline).
  util::Error Append(lantcfg::NodeID id, const std::vector<std::string>& records);

  struct Chunk {
    std::string text;
    uint64_t next = 0;  // where the next read goes on
  };
  // The node's log from `from` (counted from the node's first record; 0 or
  // none: everything kept, the older file first), and where to read on.
  util::Result<Chunk> Read(lantcfg::NodeID id, std::optional<uint64_t> from) const;

  std::string PathOf(lantcfg::NodeID id) const;

 private:
  std::string dir_;
  uint64_t max_;
};

}  // namespace controlserver

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace controlserver {

// The log store used from the server's loop: its file work runs on a
// thread of its own, one operation after another.
class Logs : public std::enable_shared_from_this<Logs> {
 public:
  Logs(boost::asio::any_io_executor loop, LogStore store) : loop_(std::move(loop)), store_(std::move(store)) {}
  ~Logs() { worker_.join(); }

  boost::asio::awaitable<util::Error> Append(lantcfg::NodeID id, std::vector<std::string> records);
  boost::asio::awaitable<util::Result<LogStore::Chunk>> Read(lantcfg::NodeID id, std::optional<uint64_t> from);

 private:
  boost::asio::any_io_executor loop_;
  LogStore store_;
  boost::asio::thread_pool worker_{1};
};

}  // namespace controlserver
