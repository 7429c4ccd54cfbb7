/*
 * Converts between the state map and the state file's bytes, and reads the file whole. FileStore
 * and the sealed-file check both read through ReadStateFile and recognise a missing file by
 * ErrNoStateFile.
 */
#include "ipn/store/state_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "util/format.h"
#include "util/json.h"

namespace store {

std::string EncodeStateFile(const StateMap& state) {
  util::json::Writer w;
  w.BeginObject();
  // The map iterates in key order, so the file's members come out sorted.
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
      // A null member becomes a present key with an empty value.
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
    boost::system::error_code ec(err, boost::system::generic_category());
    auto cause = util::Error::FromCode(ec, util::Sprintf("%s %s: %s", op, path, ec.message()));
    // For a missing file, the error joins ErrNoStateFile with the cause, so Is(ErrNoStateFile())
    // holds while the message stays the cause's own.
    return err == ENOENT ? util::Error::Wrap(cause.Message(), util::Error::Join({ErrNoStateFile(), cause})) : cause;
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail("open", errno);
  std::string content;
  char buf[16384];
  while (const size_t n = std::fread(buf, 1, sizeof buf, file.get())) content.append(buf, n);
  // fread returns zero both at end of file and on an error; ferror tells the two apart.
  if (std::ferror(file.get())) return fail("read", errno);
  return content;
}

}  // namespace store
