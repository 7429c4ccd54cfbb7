#include "loglant/filch/filch.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace filch {
namespace {

namespace fs = std::filesystem;

class FilchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("filch-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Base() const { return (dir_ / "lanternixd").string(); }
  std::string Path(int n) const { return Base() + ".log" + std::to_string(n) + ".txt"; }
  std::unique_ptr<Filch> Open(Options opts = {}) {
    auto f = Filch::New(Base(), opts);
    EXPECT_TRUE(f) << f.error().Message();
    return f ? std::move(*f) : nullptr;
  }
  void WriteFile(int n, const std::string& text) { std::ofstream(Path(n), std::ios::binary) << text; }

  static std::vector<std::string> ReadAll(Filch& f) {
    std::vector<std::string> out;
    for (;;) {
      auto line = f.TryReadLine();
      EXPECT_TRUE(line) << line.error().Message();
      if (!line || !*line) return out;
      out.push_back(**line);
      f.Commit();
    }
  }

  fs::path dir_;
};

TEST_F(FilchTest, LinesComeBackInOrderAcrossRotations) {
  Options opts;
  opts.MaxFileSize = 64;  // a few lines per file
  auto f = Open(opts);
  std::vector<std::string> want;
  // Reads interleaved with writes, so that rotation happens on the read side.
  for (int i = 0; i < 50; i++) {
    want.push_back("line " + std::to_string(i));
    ASSERT_FALSE(f->Write(want.back()));
    if (i % 7 == 6) {
      auto got = ReadAll(*f);
      ASSERT_EQ(got, std::vector<std::string>(want.end() - static_cast<long>(got.size()), want.end()));
      want.clear();
    }
  }
  EXPECT_EQ(ReadAll(*f), want);
  EXPECT_EQ(f->stats().StoredBytes, 0u);
  EXPECT_EQ(f->stats().DroppedBytes, 0u);
#ifndef _WIN32  // Windows keeps no modes
  for (int n : {1, 2}) EXPECT_EQ(fs::status(Path(n)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(FilchTest, AFullNewerFileRotatesAndDropsWhatWasNotRead) {
  Options opts;
  opts.MaxFileSize = 100;
  auto f = Open(opts);
  // Written past the limit with nothing read: the writer checks the size
  // once its count passes the limit and starts over in the other file.
  for (int i = 0; i < 40; i++) ASSERT_FALSE(f->Write(std::string(9, 'a' + i % 26)));
  const auto lines = ReadAll(*f);
  EXPECT_GT(f->stats().DroppedBytes, 0u);
  // Both files together stay near twice the limit.
  EXPECT_LE(lines.size() * 10, 2 * opts.MaxFileSize + 20);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string(9, 'a' + 39 % 26));
}

TEST_F(FilchTest, LongLinesAndClosedBuffer) {
  Options opts;
  opts.MaxLineSize = 16;
  auto f = Open(opts);
  auto err = f->Write(std::string(17, 'x'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "filch: line too long");
  EXPECT_EQ(f->Write("short\n" + std::string(17, 'x')).Message(), "filch: line too long");
  ASSERT_FALSE(f->Write(std::string(16, 'y')));
  EXPECT_EQ(ReadAll(*f), std::vector<std::string>{std::string(16, 'y')});

  f->Close();
  EXPECT_EQ(f->Write("late").Message(), "filch: buffer is closed");
  auto line = f->TryReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().Message(), "filch: buffer is closed");
}

TEST_F(FilchTest, WhatWasReadButNotCommittedIsReadAgainAfterARestart) {
  auto f = Open();
  ASSERT_FALSE(f->Write("a"));
  ASSERT_FALSE(f->Write("b"));
  // Read, handed back, read again: the first file is at its end but not
  // committed, so the reader stops there and keeps it.
  EXPECT_EQ(**f->TryReadLine(), "a");
  auto b = f->TryReadLine();
  f->Unread(**b);
  EXPECT_EQ(**f->TryReadLine(), "b");
  // Modification times tell the files apart at the next start; the file
  // system's clock may advance in steps of a few milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(f->Write("c"));
  EXPECT_FALSE(*f->TryReadLine());

  // The process dies here: all of it is still there for the next one.
  f.reset();
  f = Open();
  EXPECT_EQ(ReadAll(*f), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(FilchTest, OverlongLinesInAFileAreSkipped) {
  Options opts;
  opts.MaxLineSize = 16;
  WriteFile(1, "first\n" + std::string(100, 'z') + "\nsecond\n");
  auto f = Open(opts);
  EXPECT_EQ(ReadAll(*f), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(f->stats().DroppedBytes, 101u);
}

TEST_F(FilchTest, RestartReadsTheOlderFileFirst) {
  struct Case {
    const char* name;
    std::string file1, file2;
    int written_last;  // 0: file 2 was written after file 1
    std::vector<std::string> want;
  } cases[] = {
      {"only the first has data", "a\nb\n", "", 0, {"a", "b", "new"}},
      {"only the second has data", "", "a\nb\n", 0, {"a", "b", "new"}},
      {"both, second written last", "a\n", "b\n", 2, {"a", "b", "new"}},
      {"both, first written last", "b\n", "a\n", 1, {"a", "b", "new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path(1));
    fs::remove(Path(2));
    WriteFile(c.written_last == 1 ? 2 : 1, c.written_last == 1 ? c.file2 : c.file1);
    WriteFile(c.written_last == 1 ? 1 : 2, c.written_last == 1 ? c.file1 : c.file2);
    // Modification times a clear second apart, whatever the file system's resolution.
    const int last = c.written_last == 1 ? 1 : 2;
    fs::last_write_time(Path(3 - last), fs::last_write_time(Path(last)) - std::chrono::seconds(10));
    auto f = Open();
    ASSERT_FALSE(f->Write("new"));
    EXPECT_EQ(ReadAll(*f), c.want);
  }
}

TEST_F(FilchTest, ALineCutShortByACrashIsReadAndTheNextStartsAfreshly) {
  // The process died in the middle of the last line of the newer file.
  WriteFile(1, "done\n{\"text\":\"cut");
  auto f = Open();
  ASSERT_FALSE(f->Write("{\"text\":\"after\"}"));
  EXPECT_EQ(ReadAll(*f), (std::vector<std::string>{"done", "{\"text\":\"cut", "{\"text\":\"after\"}"}));

  // The same in the older file, read to its end.
  f.reset();
  fs::remove(Path(1));
  fs::remove(Path(2));
  WriteFile(2, "x\ny");
  f = Open();
  EXPECT_EQ(ReadAll(*f), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace filch
