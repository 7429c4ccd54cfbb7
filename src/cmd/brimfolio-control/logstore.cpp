#include "cmd/brimfolio-control/logstore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/format.h"
#include "util/fspath.h"
#include "util/private_path.h"

namespace controlserver {

namespace {

namespace fs = std::filesystem;

uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(util::FsPath(path), ec);
  return ec ? 0 : n;
}

// The file's bytes from `from` on; nothing when it is missing or shorter.
util::Result<std::string> ReadFrom(const std::string& path, uint64_t from) {
  std::ifstream in(util::FsPath(path), std::ios::binary);
  if (!in) return std::string();
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Where the current file begins in the node's whole log, kept beside it:
// offsets handed to readers count from the node's first record, so that a
// reader goes on at the right place across rotations.
uint64_t StartOf(const std::string& path) {
  std::ifstream in(util::FsPath(path + ".start"));
  uint64_t start = 0;
  return in >> start ? start : 0;
}

}  // namespace

std::string LogStore::PathOf(lantcfg::NodeID id) const {
  return util::PathString(util::FsPath(dir_) / util::Sprintf("%d.jsonl", id));
}

util::Error LogStore::Append(lantcfg::NodeID id, const std::vector<std::string>& records) {
  if (auto made = util::MakePrivateDir(dir_); !made) return made.error();
  std::string text;
  for (const auto& r : records) text.append(r).push_back('\n');
  const std::string path = PathOf(id);
  if (const uint64_t size = SizeOf(path); size > 0 && size + text.size() > max_) {
    std::error_code ec;
    fs::rename(util::FsPath(path), util::FsPath(path + ".1"), ec);
    if (ec) return util::Errorf("rotating %s: %s", path, ec.message());
    std::ofstream(util::FsPath(path + ".start"), std::ios::trunc) << StartOf(path) + size << "\n";
  }
  std::ofstream out(util::FsPath(path), std::ios::binary | std::ios::app);
  out << text;
  out.flush();
  if (!out) return util::Errorf("writing %s: failed", path);
  return {};
}

util::Result<LogStore::Chunk> LogStore::Read(lantcfg::NodeID id, std::optional<uint64_t> from) const {
  const std::string path = PathOf(id);
  const uint64_t start = StartOf(path);
  const uint64_t old_size = SizeOf(path + ".1");
  const uint64_t want = from.value_or(0);
  Chunk c;
  // What the older file still holds of the part asked for.
  if (want < start) {
    const uint64_t old_start = start > old_size ? start - old_size : 0;
    auto old = ReadFrom(path + ".1", want > old_start ? want - old_start : 0);
    if (!old) return old.error();
    c.text = std::move(*old);
  }
  auto cur = ReadFrom(path, want > start ? want - start : 0);
  if (!cur) return cur.error();
  c.text += *cur;
  c.next = std::max(want, start) + cur->size();
  return c;
}

}  // namespace controlserver

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace controlserver {

namespace {

// Runs `work` on `pool` and resumes the caller on `loop` with its result.
template <class T>
boost::asio::awaitable<T> OnWorker(boost::asio::thread_pool& pool, boost::asio::any_io_executor loop,
                                   std::function<T()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [&pool, loop, work = std::move(work)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        boost::asio::post(pool, [loop, work = std::move(work), shared]() mutable {
          auto result = std::make_shared<T>(work());
          boost::asio::post(loop, [shared, result] { std::move(*shared)(std::move(*result)); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace

// The work is a named local: a temporary built inside a co_await
// expression is destroyed twice by g++ 12.
boost::asio::awaitable<util::Error> Logs::Append(lantcfg::NodeID id, std::vector<std::string> records) {
  std::function<util::Error()> work = [self = shared_from_this(), id, records = std::move(records)] {
    return self->store_.Append(id, records);
  };
  util::Error err = co_await OnWorker(worker_, loop_, std::move(work));
  co_return err;
}

boost::asio::awaitable<util::Result<LogStore::Chunk>> Logs::Read(lantcfg::NodeID id, std::optional<uint64_t> from) {
  std::function<util::Result<LogStore::Chunk>()> work = [self = shared_from_this(), id, from] {
    return self->store_.Read(id, from);
  };
  util::Result<LogStore::Chunk> chunk = co_await OnWorker(worker_, loop_, std::move(work));
  co_return chunk;
}

}  // namespace controlserver
