#include "loglant/filch/filch.h"

#include <utility>

#include "util/format.h"

namespace filch {

namespace {

constexpr size_t kReadChunk = 64 << 10;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool HasLineLongerThan(std::string_view b, size_t limit) {
  while (!b.empty()) {
    const size_t nl = b.find('\n');
    const size_t len = nl == std::string_view::npos ? b.size() : nl;
    if (len > limit) return true;
    if (nl == std::string_view::npos) break;
    b.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

util::Result<std::unique_ptr<Filch>> Filch::New(const std::string& base, Options opts) {
  auto a = File::Open(base + ".log1.txt");
  if (!a) return a.error();
  auto b = File::Open(base + ".log2.txt");
  if (!b) return b.error();
  std::unique_ptr<Filch> f(new Filch(std::move(*a), std::move(*b), opts));
  if (auto err = f->Start()) return err;
  return f;
}

// Of two files with data (or none), the one written last is appended to;
// a file alone with data is read first.
util::Error Filch::Start() {
  uint64_t size[2];
  int64_t mtime[2];
  for (int i = 0; i < 2; i++) {
    auto s = files_[i]->Size();
    if (!s) return s.error();
    auto m = files_[i]->ModTime();
    if (!m) return m.error();
    size[i] = *s;
    mtime[i] = *m;
  }
  if ((size[0] > 0) != (size[1] > 0)) {
    newer_ = size[0] > 0 ? 1 : 0;
  } else {
    newer_ = mtime[0] <= mtime[1] ? 1 : 0;
  }
  newer_size_ = size[newer_];
  older_size_ = size[1 - newer_];
  // A crash may have cut the last line short: end it, so that the next line
  // starts on a line of its own.
  if (newer_size_ > 0) {
    uint8_t last = 0;
    auto n = newer().ReadAt({&last, 1}, newer_size_ - 1);
    if (!n) return n.error();
    if (last != '\n') {
      if (auto err = newer().WriteAt(Bytes("\n"), newer_size_)) return err;
      newer_size_++;
    }
  }
  stats_.StoredBytes = newer_size_ + older_size_;
  return {};
}

util::Error Filch::Rotate() {
  stats_.DroppedBytes += OlderUnread();
  if (auto err = older().Truncate(0)) return err;
  newer_ = 1 - newer_;
  older_size_ = newer_size_;
  newer_size_ = 0;
  read_off_ = 0;
  rd_pos_ = 0;
  skipping_ = false;
  written_since_rotation_ = 0;
  // A buffer grown for a burst of long lines is given back.
  if (rd_buf_.capacity() > 4 * kReadChunk) {
    std::string().swap(rd_buf_);
  } else {
    rd_buf_.clear();
  }
  return {};
}

util::Error Filch::Write(std::string_view b) {
  std::lock_guard lock(mu_);
  if (closed_) return util::Error::New("filch: buffer is closed");
  if (b.empty()) return {};
  if (HasLineLongerThan(b, opts_.MaxLineSize)) return util::Error::New("filch: line too long");
  if (++write_calls_ % 100 == 0 || written_since_rotation_ > opts_.MaxFileSize) {
    auto size = newer().Size();
    if (!size) return size.error();
    newer_size_ = *size;
    if (newer_size_ > opts_.MaxFileSize) {
      if (auto err = Rotate()) return err;
    }
  }
  std::string_view data = b;
  std::string with_newline;
  if (b.back() != '\n') {
    with_newline.reserve(b.size() + 1);
    with_newline.append(b).push_back('\n');
    data = with_newline;
  }
  if (auto err = newer().WriteAt(Bytes(data), newer_size_)) return err;
  newer_size_ += data.size();
  written_since_rotation_ += data.size();
  stats_.WrittenBytes += data.size();
  return {};
}

util::Result<std::optional<std::string>> Filch::TryReadLine() {
  std::lock_guard lock(mu_);
  if (closed_) return util::Error::New("filch: buffer is closed");
  if (unread_) {
    std::optional<std::string> line = std::move(unread_);
    unread_.reset();
    return line;
  }
  for (;;) {
    const size_t nl = rd_buf_.find('\n', rd_pos_);
    if (nl != std::string::npos) {
      std::string line = rd_buf_.substr(rd_pos_, nl - rd_pos_);
      rd_pos_ = nl + 1;
      if (skipping_ || line.size() > opts_.MaxLineSize) {
        stats_.DroppedBytes += line.size() + 1;
        skipping_ = false;
        continue;
      }
      uncommitted_ = true;
      return std::optional<std::string>(std::move(line));
    }
    if (rd_pos_ > 0) {
      rd_buf_.erase(0, rd_pos_);
      rd_pos_ = 0;
    }
    if (rd_buf_.size() > opts_.MaxLineSize) {
      // No line ends within the limit: drop through to the next newline.
      stats_.DroppedBytes += rd_buf_.size();
      rd_buf_.clear();
      skipping_ = true;
    }
    if (read_off_ < older_size_) {
      const size_t have = rd_buf_.size();
      rd_buf_.resize(have + kReadChunk);
      auto n = older().ReadAt({reinterpret_cast<uint8_t*>(rd_buf_.data()) + have, kReadChunk}, read_off_);
      rd_buf_.resize(have + (n ? *n : 0));
      if (!n) return n.error();
      if (*n > 0) {
        read_off_ += *n;
        continue;
      }
      older_size_ = read_off_;  // shorter than it was: someone cut it
    }
    // `older` is read to its end. A last line without its newline (cut short
    // by a crash) is still a line.
    if (!rd_buf_.empty()) {
      std::string line = std::move(rd_buf_);
      rd_buf_.clear();
      if (std::exchange(skipping_, false)) {
        stats_.DroppedBytes += line.size();
        continue;
      }
      uncommitted_ = true;
      return std::optional<std::string>(std::move(line));
    }
    // What was read from `older` stays there until it is committed.
    if (uncommitted_) return std::optional<std::string>();
    const bool more = newer_size_ > 0;
    if (older_size_ > 0 || more) {
      if (auto err = Rotate()) return err;
    }
    if (!more) return std::optional<std::string>();
  }
}

void Filch::Commit() {
  std::lock_guard lock(mu_);
  uncommitted_ = false;
}

void Filch::Unread(std::string line) {
  std::lock_guard lock(mu_);
  unread_ = std::move(line);
}

void Filch::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  files_[0].reset();
  files_[1].reset();
}

Stats Filch::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.StoredBytes = closed_ ? 0 : newer_size_ + OlderUnread() + (unread_ ? unread_->size() + 1 : 0);
  return s;
}

}  // namespace filch
