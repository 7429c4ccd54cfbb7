/*
 * Keeps the node's log identity in a file. LoadOrCreate reads the JSON at a path, or, when no file
 * exists, makes a random identity with Config::New and saves it; either result is then checked by
 * Validate. Validate parses both hex IDs with ParseID and checks that the public ID equals the
 * SHA-256 of the private ID's bytes, recomputed by PublicIDOf. Save writes through atomicfile with
 * mode 0600.
 */
#include "logpolicy/config.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "util/atomicfile/atomicfile.h"
#include "util/format.h"
#include "util/json.h"
#include "util/fspath.h"

namespace logpolicy {

namespace {

// Two lowercase digits per byte, high nibble first; 0xAB becomes "ab".
std::string Hex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

util::Error Save(const Config& c, const std::string& path) {
  // A directory made here may be group-readable; one that exists keeps its
  // mode, so a state directory kept private stays private.
  const std::filesystem::path dir = util::FsPath(path).parent_path();
  std::error_code ec;
  // Permissions are set only when create_directories made a directory. Errors from either call go
  // into ec and do not stop the file write.
  if (!dir.empty() && std::filesystem::create_directories(dir, ec))
    std::filesystem::permissions(dir,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec,
                                 ec);
  // A tab-indented JSON object; only Collection goes through AppendQuoted, while the IDs are
  // written as they are.
  std::string text = "{\n\t\"Collection\": ";
  util::json::AppendQuoted(text, c.Collection);
  text += ",\n\t\"PrivateID\": \"" +
                     c.PrivateID + "\",\n\t\"PublicID\": \"" + c.PublicID + "\"\n}\n";
  return util::atomicfile::WriteFile(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0600);
}

}  // namespace

std::string PublicIDOf(const std::array<uint8_t, 32>& priv) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(priv.data(), priv.size(), sum);
  return Hex(sum, sizeof sum);
}

util::Result<std::array<uint8_t, 32>> ParseID(const std::string& type_name, const std::string& text) {
  // For example, 63 digits give "logid.PrivateID: invalid hex length: 63".
  if (text.size() != 64) return util::Errorf("%s: invalid hex length: %d", type_name, text.size());
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 64; i++) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return util::Errorf("%s: invalid hex character: %c", type_name, c);
    // The digit at an even index fills the byte's high nibble, and the next one fills the low
    // nibble; "aB" becomes 0xAB.
    out[i / 2] = static_cast<uint8_t>(out[i / 2] << 4 | v);
  }
  return out;
}

Config Config::New(std::string collection) {
  std::array<uint8_t, 32> priv{};
  RAND_bytes(priv.data(), priv.size());
  // Clears the low three bits of the first byte, clears the top bit of the last byte and sets the
  // bit below it; the public ID is derived from these adjusted bytes.
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
  return Config{std::move(collection), Hex(priv.data(), priv.size()), PublicIDOf(priv)};
}

util::Error Config::Validate(const std::string& collection) const {
  if (Collection != collection) return util::Errorf("config collection %q does not match %q", Collection, collection);
  auto priv = ParseID("logid.PrivateID", PrivateID);
  if (!priv) return priv.error();
  // An all-zero private ID is refused even though it parses.
  if (*priv == std::array<uint8_t, 32>{}) return util::Error::New("config has zero PrivateID");
  auto pub = ParseID("logid.PublicID", PublicID);
  if (!pub) return pub.error();
  // Comparing lowercase re-encodings lets a public ID in uppercase hex still match.
  if (PublicIDOf(*priv) != Hex(pub->data(), pub->size()))
    return util::Error::New("config PrivateID does not match PublicID");
  return {};
}

util::Result<Config> LoadOrCreate(const std::string& path, const std::string& collection) {
  std::ifstream in(util::FsPath(path));
  Config c;
  if (!in) {
    // A file that exists but cannot be opened is an error; only a missing file leads to a new
    // identity.
    if (std::filesystem::exists(util::FsPath(path)))
      return util::Errorf("logpolicy.LoadConfig for %v: %w", path, util::Error::New("cannot open file"));
    c = Config::New(collection);
    // A new identity that cannot be saved is returned as an error rather than used.
    if (auto err = Save(c, path)) return util::Errorf("logpolicy.Config.Save for %v: %w", path, err);
  } else {
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = util::json::Parse(ss.str());
    // Text that is not JSON gives the parse error; valid JSON that is not an object gives "not a
    // JSON object".
    if (!j || !j->is_object()) return util::Errorf("logpolicy.LoadConfig for %v: %w", path,
                                                   j ? util::Error::New("not a JSON object") : j.error());
    // A missing key, or one that is not a string, becomes an empty string, so a missing ID fails
    // ParseID's length check in Validate.
    auto text = [&](const char* key) {
      const auto* v = j->as_object().if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    c = Config{text("Collection"), text("PrivateID"), text("PublicID")};
  }
  if (auto err = c.Validate(collection)) return util::Errorf("logpolicy.Config.Validate for %v: %w", path, err);
  return c;
}

}  // namespace logpolicy
