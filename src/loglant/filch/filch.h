// The node's durable log buffer: lines are appended to one of two files and
// read back from the other, so that what was logged survives a crash and
// waits for the uploader however long it takes, within a bounded size.
//
// One file is `newer` (written) and the other `older` (read). When `older`
// is read to its end, and what was read from it has been committed (taken
// by the collection service), it is emptied and the two swap roles; when
// `newer` grows past the file limit they swap as well, and whatever `older`
// still held is dropped. Lines read but not committed are read again after
// a restart: a crash may send lines twice, but loses none.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "loglant/filch/file.h"
#include "util/errors.h"

namespace filch {

inline constexpr size_t kMaxLineSize = 64 << 10;
inline constexpr uint64_t kMaxFileSize = (50 << 20) / 2;

struct Options {
  size_t MaxLineSize = kMaxLineSize;
  uint64_t MaxFileSize = kMaxFileSize;
};

struct Stats {
  uint64_t StoredBytes = 0;   // waiting to be read
  uint64_t WrittenBytes = 0;  // written since opened
  uint64_t DroppedBytes = 0;  // lost to rotation or to overlong lines
};

class Filch {
 public:
  // Opens (or creates) `base` + ".log1.txt" and `base` + ".log2.txt".
  static util::Result<std::unique_ptr<Filch>> New(const std::string& base, Options opts = {});

  // Appends `b`, with a final newline added when missing. Fails with
  // "filch: line too long" when a line of it is longer than the line limit
  // (nothing is written then), and "filch: buffer is closed" after Close.
  util::Error Write(std::string_view b);
  // The next line without its newline; nothing when nothing is buffered,
  // or when `older` is read to its end while reads are not committed.
  util::Result<std::optional<std::string>> TryReadLine();
  // The lines read so far are delivered: `older` may be emptied.
  void Commit();
  // Hands back the line just read, to be read first next time.
  void Unread(std::string line);
  void Close();
  Stats stats() const;

 private:
  Filch(std::unique_ptr<File> a, std::unique_ptr<File> b, Options opts) : opts_(opts) {
    files_[0] = std::move(a);
    files_[1] = std::move(b);
  }
  util::Error Start();
  File& newer() { return *files_[newer_]; }
  File& older() { return *files_[1 - newer_]; }
  // Empties `older` and swaps the roles.
  util::Error Rotate();
  // Bytes of `older` not yet returned.
  uint64_t OlderUnread() const { return older_size_ - read_off_ + (rd_buf_.size() - rd_pos_); }

  mutable std::mutex mu_;
  Options opts_;
  std::unique_ptr<File> files_[2];
  int newer_ = 0;
  bool closed_ = false;
  uint64_t newer_size_ = 0;
  uint64_t older_size_ = 0;
  uint64_t read_off_ = 0;  // how far `older` has been read into rd_buf_
  std::string rd_buf_;
  size_t rd_pos_ = 0;
  bool skipping_ = false;  // inside an overlong line, dropping to its end
  bool uncommitted_ = false;
  std::optional<std::string> unread_;
  uint64_t written_since_rotation_ = 0;
  uint64_t write_calls_ = 0;
  Stats stats_;
};

}  // namespace filch
