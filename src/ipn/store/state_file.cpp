#include "ipn/store/state_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/format.h"
#include "util/json.h"

namespace store {

std::string EncodeStateFile(const StateMap& state) {
  util::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : state) w.Key(key).Bytes(value);
  w.EndObject();
  return util::json::Indent(w.str(), "  ");
}

util::Result<StateMap> DecodeStateFile(std::string_view content) {
  auto parsed = util::json::Parse(content);
  if (!parsed) return parsed.error();
  StateMap state;
  if (!parsed->is_object()) return util::Error::New("the state file is not a JSON object");
  for (const auto& member : parsed->as_object()) {
    const std::string key(member.key());
    if (member.value().is_null()) {
      state[key];
      continue;
    }
    if (!member.value().is_string()) return util::Errorf("the value of state key %q is not a string", key);
    auto bytes = util::json::Base64Decode(member.value().as_string());
    if (!bytes) return util::Errorf("the value of state key %q: %w", key, bytes.error());
    state[key] = std::move(*bytes);
  }
  return state;
}

const util::Error& ErrNoStateFile() {
  static const util::Error err = util::Error::New("state file does not exist");
  return err;
}

util::Result<std::string> ReadStateFile(const std::string& path) {
  auto fail = [&](const char* op, int err) {
    boost::system::error_code ec(err, boost::system::system_category());
    auto cause = util::Error::FromCode(ec, util::Sprintf("%s %s: %s", op, path, ec.message()));
    return err == ENOENT ? util::Error::Wrap(cause.Message(), util::Error::Join({ErrNoStateFile(), cause})) : cause;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail("read", err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace store
