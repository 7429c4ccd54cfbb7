/*
 * Tests for WriteFile's observable behavior. It replaces content and applies the requested mode.
 * It leaves only the target in the directory. It refuses a target that is not a regular file, and
 * fails on a missing directory without creating it. On Windows it waits out a reader that briefly
 * holds the old file but fails if the hold lasts.
 */
#include "util/atomicfile/atomicfile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/fspath.h"
#ifdef _WIN32
#include <windows.h>

#include <thread>

#include "util/win32.h"
#endif

namespace util::atomicfile {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFile : public ::testing::Test {
 protected:
  // A per-process directory under the test temp directory, cleared first so leftovers cannot
  // change the entry counts below.
  void SetUp() override { dir_ = fs::path(::testing::TempDir()) / ("atomicfile-" + std::to_string(::getpid())); fs::remove_all(dir_); fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  const std::string path = PathString(dir_ / "f");
  // A success is a false Error. The longer old content shows that the new bytes replace the file
  // rather than overwrite its start.
  ASSERT_FALSE(WriteFile(path, Bytes("old content that is longer"), 0644));
  ASSERT_FALSE(WriteFile(path, Bytes("new"), 0600));
  EXPECT_EQ(Slurp(path), "new");
#ifndef _WIN32  // Windows keeps no mode; private files get an owner-only ACL instead
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode is exactly 0600 whatever the umask, because the writer sets it again explicitly after
  // creating the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // One entry means the temporary file was renamed onto the target and nothing else was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, RefusesToReplaceWhatIsNotARegularFile) {
  const std::string path = PathString(dir_ / "sub");
  fs::create_directory(path);
  Error err = WriteFile(path, Bytes("x"), 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), path + " already exists and is not a regular file");
  EXPECT_TRUE(fs::is_directory(path));
  // The type check comes before any temporary file is created, so the directory still holds only
  // "sub".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, MissingDirectoryFailsWithoutCreatingAnything) {
  Error err = WriteFile(PathString(dir_ / "no" / "f"), Bytes("x"), 0600);
  ASSERT_TRUE(err);
  // The error keeps the system code from the failed create of the temporary file in the missing
  // directory.
  EXPECT_EQ(err.Code(), boost::system::errc::no_such_file_or_directory) << err.Message();
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

#ifdef _WIN32
// A reader that holds the old file without sharing deletion blocks the
// replacement only while it holds it: a short hold is waited out, a hold
// that does not end fails the write and leaves the old content.
TEST_F(AtomicFile, WaitsOutAReaderThatHoldsTheOldFile) {
  const std::string path = PathString(dir_ / "f");
  ASSERT_FALSE(WriteFile(path, Bytes("old"), 0644));
  auto hold = [&] {
    // The handle shares reading but not deletion, so the replacing move is refused while it is
    // open.
    return CreateFileW(win32::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  };

  HANDLE h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread reader([h] {
    // A 100 ms hold is well within the roughly one-second retry window of the Windows replace.
    Sleep(100);
    CloseHandle(h);
  });
  Error err = WriteFile(path, Bytes("new"), 0644);
  reader.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Slurp(path), "new");

  h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // This time the handle stays open for the whole call, so the retries run out, the write fails
  // and the old content stays.
  err = WriteFile(path, Bytes("newer"), 0644);
  CloseHandle(h);
  EXPECT_TRUE(err);
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}
#endif

}  // namespace
}  // namespace util::atomicfile
