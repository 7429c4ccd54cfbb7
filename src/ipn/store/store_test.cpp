/*
 * Tests opening stores through New: the file store's directory and file modes, its sorted base64
 * format, no-op writes, failed writes, unreadable or sealed files, the mem: provider, and
 * Register. Each StateStoreFile test gets a fresh directory named after the process, removed
 * afterwards.
 */
#include "ipn/store/store.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ipn/store/file_store.h"
#include "util/format.h"
#include "util/fspath.h"

namespace store {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the content as the whole file, creating or truncating it.
void Spit(const fs::path& p, std::string_view content) { std::ofstream(p, std::ios::binary) << content; }

// Turns a read into its text, or into the error message, so a failure shows up in the comparison.
std::string Text(const util::Result<std::vector<uint8_t>>& r) {
  return r ? std::string(r->begin(), r->end()) : "<error: " + r.error().Message() + ">";
}

class StateStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing first clears what an earlier run with the same process ID left behind.
    dir_ = fs::path(::testing::TempDir()) / ("store-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // Two levels below dir_, so New must create the state directory itself.
    path_ = dir_ / "state" / "lanternixd.state";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The state file's path as the store takes it.
  std::string file() const { return util::PathString(path_); }
  std::shared_ptr<ipn::StateStore> Open() {
    auto s = New(util::Logf::Discard(), file());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  // Counts the entries beside the state file, to see whether a temporary file was left behind.
  size_t FilesInDir() { return std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()); }

  fs::path dir_, path_;
};

TEST_F(StateStoreFile, NewStoreCreatesPrivateDirectoryAndEmptyObject) {
  auto s = Open();
  EXPECT_EQ(s->String(), "FileStore(" + util::Sprintf("%q", file()) + ")");
  EXPECT_EQ(Slurp(path_), "{}");
  // A fresh store holds no keys at all.
  EXPECT_TRUE(s->ReadState("_machinekey").error().Is(ipn::ErrStateNotExist()));
  EXPECT_EQ(s->ReadState("x").error().Message(), "no state with given ID");
#ifndef _WIN32  // Windows keeps no modes: the directory and file get an owner-only ACL instead
  EXPECT_EQ(fs::status(path_.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(StateStoreFile, WritesSortedIndentedBase64AndReopensWithTheSameValues) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("profile-1a2b", ipn::TextBytes("{\"a\":1}")));
  ASSERT_FALSE(s->WriteState("_machinekey", ipn::TextBytes("privkey:00")));
  ASSERT_FALSE(s->WriteState("<&>", ipn::TextBytes("&")));
  const std::vector<uint8_t> binary{0, 0xff, 0x10};
  // Values may hold any bytes, not only text.
  ASSERT_FALSE(s->WriteState("bin", binary));
  EXPECT_EQ(Slurp(path_),
            "{\n"
            "  \"\\u003c\\u0026\\u003e\": \"Jg==\",\n"
            "  \"_machinekey\": \"cHJpdmtleTowMA==\",\n"
            "  \"bin\": \"AP8Q\",\n"
            "  \"profile-1a2b\": \"eyJhIjoxfQ==\"\n"
            "}");

  // A second store reading the same file must decode each value, text or binary, back to the
  // written bytes.
  auto again = Open();
  EXPECT_EQ(Text(again->ReadState("_machinekey")), "privkey:00");
  EXPECT_EQ(Text(again->ReadState("profile-1a2b")), "{\"a\":1}");
  EXPECT_EQ(Text(again->ReadState("<&>")), "&");
  EXPECT_EQ(again->ReadState("bin").value(), binary);
}

TEST_F(StateStoreFile, EmptyFileIsTreatedAsMissing) {
  fs::create_directories(path_.parent_path());
  Spit(path_, "");
  std::vector<std::string> logs;
  auto s = New(util::Logf([&](std::string_view l) { logs.emplace_back(l); }), file());
  ASSERT_TRUE(s);
  EXPECT_EQ(Slurp(path_), "{}");
  // Exactly one warning is logged, and the file is rewritten as an empty object.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "store.NewFileStore(" + util::Sprintf("%q", file()) + "): file empty; treating it like a missing file [warning]");
}

#ifndef _WIN32  // the check reads inode numbers
TEST_F(StateStoreFile, UnchangedWritesAndNullsLeaveTheFileAlone) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("k", ipn::TextBytes("v")));
  auto inode = [&] {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  // Every real write renames a new file into place, so an unchanged inode
  // means the file was not touched.
  ASSERT_FALSE(s->WriteState("k", ipn::TextBytes("v")));
  // For a missing key, deleting it and writing an empty value are both no-ops.
  ASSERT_FALSE(s->WriteState("missing", std::nullopt));
  ASSERT_FALSE(s->WriteState("missing", ipn::TextBytes("")));
  EXPECT_EQ(inode(), before);
  EXPECT_TRUE(s->ReadState("missing").error().Is(ipn::ErrStateNotExist()));

  // Deleting a key that exists is a real change, so the file is replaced.
  ASSERT_FALSE(s->WriteState("k", std::nullopt));
  EXPECT_NE(inode(), before);
  EXPECT_EQ(Slurp(path_), "{}");
  EXPECT_TRUE(s->ReadState("k").error().Is(ipn::ErrStateNotExist()));
}
#endif

TEST_F(StateStoreFile, UnreadableFilesFailNamingThePathAndStayUntouched) {
  const std::string migrate = "failed to migrate existing TPM-sealed state file to plaintext format: ";
  const std::string unmarshal = "failed to unmarshal " + util::Sprintf("%q", file()) + ": ";
  struct Case {
    std::string content, error_prefix;
  } cases[] = {
      {"not json", migrate + unmarshal},
      {"{\"_machinekey\": \"a", migrate + unmarshal},
      {"[]", migrate + unmarshal},
      // Not an empty store: taken as one, a node with a key would register anew.
      {"null", migrate + unmarshal},
      {" null\n", migrate + unmarshal},
      {"\"text\"", migrate + unmarshal},
      {"{\"_machinekey\": \"not base64!\"}", unmarshal},
      {"{\"_machinekey\": 12}", unmarshal},
      {R"({"data": "AA==", "key": "AA==", "nonce": "AA=="})", migrate + "this build does not support TPM integration"},
  };
  fs::create_directories(path_.parent_path());
  for (const auto& c : cases) {
    Spit(path_, c.content);
    auto s = New(util::Logf::Discard(), file());
    ASSERT_FALSE(s) << c.content;
    // Files that do not parse as a JSON object fail in CheckNotSealed and carry both prefixes;
    // objects with a bad value pass that check and fail only in DecodeStateFile.
    EXPECT_TRUE(s.error().Message().starts_with(c.error_prefix)) << s.error().Message();
    // Each failure leaves the file's bytes exactly as they were.
    EXPECT_EQ(Slurp(path_), c.content);
  }
}

TEST_F(StateStoreFile, SealedLookalikeWithAnExtraMemberOpensNormally) {
  fs::create_directories(path_.parent_path());
  Spit(path_, R"({"data": "AQ==", "key": "Ag==", "nonce": "Aw==", "x": ""})");
  auto s = Open();
  // The extra member makes it an ordinary state file, so "nonce" is read as a normal key.
  EXPECT_EQ(s->ReadState("nonce").value(), std::vector<uint8_t>{3});
}

#ifndef _WIN32  // Windows has no limit that makes a write fail partway
// Lowers the largest file this process may write, so that a write fails
// partway through exactly as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ would otherwise end the process; with it ignored, the write fails with an error
    // instead.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Restores both the limit and the signal handler, so later tests run under the old limit.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  void (*old_handler_)(int);
};

TEST_F(StateStoreFile, FailedWriteKeepsThePreviousFileAndTheNewValueInMemory) {
  auto s = Open();
  ASSERT_FALSE(s->WriteState("_machinekey", ipn::TextBytes("privkey:1234")));
  const std::string before = Slurp(path_);

  // A 64 KiB value cannot fit under the 4096-byte limit.
  const std::string big(64 * 1024, 'x');
  util::Error err;
  {
    // The limit applies only inside this block.
    FileSizeLimit limit(4096);
    err = s->WriteState("profile-0001", ipn::TextBytes(big));
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(Slurp(path_), before);
  EXPECT_EQ(FilesInDir(), 1u) << "the temporary file must be removed";
  // The cache keeps the new value even though the file does not.
  EXPECT_EQ(Text(s->ReadState("profile-0001")), big);

  // The next successful write persists what the failed one could not.
  ASSERT_FALSE(s->WriteState("_current-profile", ipn::TextBytes("profile-0001")));
  // A fresh store reading the file finds the value that the failed write could not persist.
  EXPECT_EQ(Text(Open()->ReadState("profile-0001")), big);
}
#endif

TEST_F(StateStoreFile, PathsThatCannotHoldAStateFileFailToOpen) {
  // The state path is itself a directory, so it cannot be opened as a file, and the error must
  // name it.
  fs::create_directories(path_);
  auto s = New(util::Logf::Discard(), file());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find(path_.string()), std::string::npos) << s.error().Message();

  Spit(dir_ / "file", "x");
  // The parent is a regular file, so creating the state directory fails before anything is
  // written.
  auto f = NewFileStore(util::Logf::Discard(), util::PathString(dir_ / "file" / "lanternixd.state"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "creating state directory: mkdir " + (dir_ / "file").string() + ": not a directory");
  EXPECT_EQ(Slurp(dir_ / "file"), "x");
}

TEST(StateStoreMem, MemPrefixOpensAnInMemoryStore) {
  auto s = New(util::Logf::Discard(), "mem:");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->String(), "mem.Store");
  ASSERT_FALSE((*s)->WriteState("k", ipn::TextBytes("v")));
  EXPECT_EQ(Text((*s)->ReadState("k")), "v");
  ASSERT_FALSE((*s)->WriteState("k", std::nullopt));
  EXPECT_TRUE((*s)->ReadState("k").error().Is(ipn::ErrStateNotExist()));
  // No file named "mem:" is created.
  EXPECT_FALSE(fs::exists("mem:"));
}

TEST(StateStoreRegister, EmptyOrRepeatedPrefixIsAProgrammingError) {
  auto provider = [](util::Logf, const std::string&) -> util::Result<std::shared_ptr<ipn::StateStore>> {
    return util::Error::New("unused");
  };
  EXPECT_DEATH(Register("", provider), "registered empty");
  // "mem:" is already taken by the registry's built-in provider.
  EXPECT_DEATH(Register("mem:", provider), "registered twice");
}

}  // namespace
}  // namespace store
