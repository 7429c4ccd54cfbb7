#include "util/atomicfile/atomicfile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "util/fspath.h"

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
  void SetUp() override { dir_ = fs::path(::testing::TempDir()) / ("atomicfile-" + std::to_string(::getpid())); fs::remove_all(dir_); fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  const std::string path = PathString(dir_ / "f");
  ASSERT_FALSE(WriteFile(path, Bytes("old content that is longer"), 0644));
  ASSERT_FALSE(WriteFile(path, Bytes("new"), 0600));
  EXPECT_EQ(Slurp(path), "new");
#ifndef _WIN32  // Windows keeps no mode; private files get an owner-only ACL instead
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, RefusesToReplaceWhatIsNotARegularFile) {
  const std::string path = PathString(dir_ / "sub");
  fs::create_directory(path);
  Error err = WriteFile(path, Bytes("x"), 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), path + " already exists and is not a regular file");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFile, MissingDirectoryFailsWithoutCreatingAnything) {
  Error err = WriteFile(PathString(dir_ / "no" / "f"), Bytes("x"), 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), boost::system::errc::no_such_file_or_directory) << err.Message();
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

}  // namespace
}  // namespace util::atomicfile
