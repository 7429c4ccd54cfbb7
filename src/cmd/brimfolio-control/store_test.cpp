/*
 * Tests the SQLite-backed registry store. Batches written with Write come back from Load after the
 * store is reopened. A JSON state file is imported once and then kept aside under another name.
 * Unreadable files are reported by name and left untouched, and a database with a newer schema is
 * refused. On POSIX, a writer killed with SIGKILL at random moments leaves a database that still
 * opens and holds every batch whose Write had returned. Helpers give each test an emptied temp
 * directory, build nodes from an ID, and open a store whose log lines can be captured.
 */
#include "cmd/brimfolio-control/store.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cmd/brimfolio-control/sqlite.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlserver {
namespace {

namespace fs = std::filesystem;

// Removing the directory first means every call starts from nothing, even when an earlier run or
// case used the same name. The kill test depends on this, because its numbering assumes an empty
// store.
std::string FreshDir(const std::string& name) {
  const std::string dir = ::testing::TempDir() + "/store-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads in binary mode, so the result can be compared byte for byte with what a test wrote.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

StoredNode NodeWithID(lantcfg::NodeID id, bool ephemeral = false) {
  StoredNode n;
  n.Node.ID = id;
  n.Node.StableID = "n" + std::to_string(id);
  n.Node.Name = "node-" + std::to_string(id) + ".mesh.test.";
  n.Node.Key = key::NewNode().Public();
  n.Node.Machine = key::NewMachine().Public();
  auto addr = util::netip::Addr::Parse("100.64.0." + std::to_string(id % 250 + 1)).value();
  n.Node.Addresses = {util::netip::Prefix(addr, 32)};
  n.Node.Endpoints = {util::netip::AddrPort::Parse("192.0.2.1:41641").value()};
  n.Node.LastSeen = util::Time::FromUnix(1'700'000'000);
  n.Ephemeral = ephemeral;
  return n;
}

// The lambda captures the log pointer by value, so the vector must outlive the store. A failed
// open is recorded as a non-fatal expectation and yields nullptr, which callers then ASSERT on.
std::unique_ptr<Store> Open(const std::string& dir, std::vector<std::string>* log = nullptr) {
  auto store = OpenSQLiteStore(dir, util::Logf([log](std::string_view l) {
    if (log) log->emplace_back(l);
  }));
  EXPECT_TRUE(store) << store.error().Message();
  return store ? std::move(*store) : nullptr;
}

TEST(Store, WritesBatchesAndReadsThemBack) {
  const std::string dir = FreshDir("batches");
  const StoredNode a = NodeWithID(1), b = NodeWithID(2, true), c = NodeWithID(3);
  {
    auto store = Open(dir);
    ASSERT_TRUE(store);
    auto empty = store->Load();
    ASSERT_TRUE(empty);
    // A store in a fresh directory loads as a default StoredState.
    EXPECT_EQ(*empty, StoredState());

    StoreBatch first;
    first.NextNodeID = 4;
    first.NextAddressOffset = 4;
    first.UsedAuthKeys = {"d1"};
    // Nodes is keyed by ID; a value is the node's new content.
    first.Nodes = {{1, a}, {2, b}, {3, c}};
    ASSERT_FALSE(store->Write(first));
    // A later change of a node replaces the earlier one when batches merge.
    StoreBatch second;
    second.UsedAuthKeys = {"d1", "d2"};
    // A nullopt value removes node 3.
    second.Nodes = {{3, std::nullopt}};
    StoreBatch third;
    third.Nodes = {{2, a}};
    // Node 2 gets a's content under ID 2. Merging third into second leaves one batch that deletes
    // 3 and replaces 2.
    third.Nodes[2]->Node.ID = 2;
    second.Merge(std::move(third));
    ASSERT_FALSE(store->Write(second));
  }
  auto store = Open(dir);
  ASSERT_TRUE(store);
  auto s = store->Load();
  ASSERT_TRUE(s) << s.error().Message();
  // The second batch set no NextNodeID or NextAddressOffset, so the values from the first batch
  // survive.
  EXPECT_EQ(s->NextNodeID, 4);
  EXPECT_EQ(s->NextAddressOffset, 4u);
  EXPECT_EQ(s->UsedAuthKeys, (std::vector<std::string>{"d1", "d2"}));
  // Traced: node 1 is a, node 2 is a copy of a with ID 2, and node 3 was deleted. That leaves two
  // nodes, returned in ID order. Node 2 is no longer ephemeral because a is not.
  ASSERT_EQ(s->Nodes.size(), 2u);
  EXPECT_EQ(s->Nodes[0], a);
  EXPECT_EQ(s->Nodes[1].Node.Key, a.Node.Key);
  EXPECT_FALSE(s->Nodes[1].Ephemeral);
#ifndef _WIN32  // Windows keeps no modes
  // The database file must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir + "/" + kDatabaseFileName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Store, ImportsTheOldStateFileOnce) {
  const std::string dir = FreshDir("import");
  StoredState old;
  old.NextNodeID = 8;
  old.NextAddressOffset = 9;
  old.UsedAuthKeys = {"spent"};
  old.Nodes = {NodeWithID(3), NodeWithID(7, true)};
  const std::string text = util::jsoncodec::Marshal(old) + "\n";
  std::ofstream(dir + "/" + kStateFileName, std::ios::binary) << text;

  std::vector<std::string> log;
  {
    auto store = Open(dir, &log);
    ASSERT_TRUE(store);
    auto s = store->Load();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, old);
  }
  // Exactly one log line, whose count 2 matches old.Nodes.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("imported 2 registrations from"), std::string::npos) << log[0];
  EXPECT_FALSE(fs::exists(dir + "/" + kStateFileName));
  // The imported file is kept byte for byte under the imported name. The next line checks that no
  // temporary import database is left behind.
  EXPECT_EQ(ReadFile(dir + "/" + kImportedStateFileName), text);
  EXPECT_FALSE(fs::exists(dir + "/" + std::string(kDatabaseFileName) + ".import"));

  // The database is in charge from now on: a state file that shows up again
  // is ignored, and said to be.
  std::ofstream(dir + "/" + kStateFileName) << "{}";
  // Reopens with a state file present again. The log must say it is ignored, and Load must still
  // return the imported state.
  log.clear();
  auto store = Open(dir, &log);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->Load(), old);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("is ignored"), std::string::npos) << log[0];
}

// What cannot be read is reported with its file's name and left as it was.
TEST(Store, UnreadableFilesAreReportedNotReplaced) {
  // Each case writes one file. The error must contain both the case's text and the file's name,
  // and the file must be unchanged afterwards.
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    const char* error;  // part of the message
  };
  const Case cases[] = {
      {"not a database", kDatabaseFileName, std::string(4096, 'x'), "registry.db: file is not a database"},
      {"broken state file", kStateFileName, R"({"Nodes": [ {"Node": 7} ]})", "reading"},
      {"state file of another version", kStateFileName, R"({"Version": 2})", "unknown version 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = FreshDir("unreadable");
    std::ofstream(dir + "/" + c.file, std::ios::binary) << c.content;
    auto store = OpenSQLiteStore(dir, util::Logf());
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().Message().find(c.error), std::string::npos) << store.error().Message();
    EXPECT_NE(store.error().Message().find(c.file), std::string::npos) << store.error().Message();
    EXPECT_EQ(ReadFile(dir + "/" + c.file), c.content);
    // A bad state file stops the open before any database is created.
    if (std::string(c.file) == kStateFileName) {
      EXPECT_FALSE(fs::exists(dir + "/" + kDatabaseFileName));
    }
  }
}

TEST(Store, ADatabaseOfANewerSchemaIsRefused) {
  const std::string dir = FreshDir("newer");
  {
    // Sets the schema version directly through the SQLite wrapper to simulate a newer program. The
    // refusal names both 99 and this program's version, 1.
    auto db = sqlite::Database::Open(dir + "/" + kDatabaseFileName, true);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Exec("PRAGMA user_version = 99"));
  }
  auto store = OpenSQLiteStore(dir, util::Logf());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().Message().find("schema version 99 is newer than this program's (1)"), std::string::npos)
      << store.error().Message();
}

#ifndef _WIN32
// A writer killed at any moment leaves a database that opens and holds every
// batch whose write had returned.
TEST(Store, EveryCommittedBatchSurvivesAKill) {
  // Each round forks a writer that appends one node per batch and sends each ID through a pipe
  // after its Write returns. The parent kills the writer at a random moment, then reopens the
  // store and checks what survived. Numbering continues across rounds from whatever count was
  // stored.
  const std::string dir = FreshDir("kill");
  std::mt19937 rng(std::random_device{}());
  lantcfg::NodeID next = 1;
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const lantcfg::NodeID first = next;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child loops forever. Exit codes 2, 3 and 4 mark an open, write or pipe failure; any of
    // these makes the WIFSIGNALED assertion fail.
    if (pid == 0) {
      close(fds[0]);
      auto store = OpenSQLiteStore(dir, util::Logf());
      if (!store) _exit(2);
      for (lantcfg::NodeID id = first;; ++id) {
        StoreBatch b;
        b.NextNodeID = id + 1;
        b.Nodes[id] = NodeWithID(id);
        if ((*store)->Write(b)) _exit(3);
        if (write(fds[1], &id, sizeof id) != sizeof id) _exit(4);
      }
    }
    // The parent closes its copy of the write end, so reads reach EOF once the child is dead.
    // Without this, the drain loop at 216 would block forever.
    close(fds[1]);
    // The kill comes after a few writes (none, in some rounds: then it hits
    // the opening) and somewhere within the next one.
    lantcfg::NodeID acknowledged = first - 1;
    const int writes = std::uniform_int_distribution<int>(0, 3)(rng);
    // Each read blocks until the child acknowledges a write. It stops early if the pipe ends.
    for (int i = 0; i < writes && read(fds[0], &acknowledged, sizeof acknowledged) == sizeof acknowledged; ++i) {
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 5'000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer ended by itself, status " << status;
    // Drains acknowledgements still in the pipe; these writes returned before the kill and must
    // also be stored.
    for (lantcfg::NodeID id; read(fds[0], &id, sizeof id) == sizeof id;) acknowledged = id;
    close(fds[0]);

    auto store = OpenSQLiteStore(dir, util::Logf());
    ASSERT_TRUE(store) << "round " << round << ": " << store.error().Message();
    auto s = (*store)->Load();
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().Message();
    // Every acknowledged node is there, and at most one more (written, but
    // killed before it could say so).
    ASSERT_GE(static_cast<lantcfg::NodeID>(s->Nodes.size()), acknowledged) << "round " << round;
    // Example: with first = 5, if the child acknowledged 5 and 6 and was killed while writing 7,
    // the store holds 6 or 7 nodes.
    ASSERT_LE(static_cast<lantcfg::NodeID>(s->Nodes.size()), acknowledged + 1) << "round " << round;
    // IDs must run 1..n in order, so no acknowledged batch is missing from the middle.
    for (size_t i = 0; i < s->Nodes.size(); ++i) ASSERT_EQ(s->Nodes[i].Node.ID, static_cast<lantcfg::NodeID>(i + 1));
    EXPECT_EQ(s->NextNodeID, static_cast<lantcfg::NodeID>(s->Nodes.size()) + 1);
    // Stored nodes that were never acknowledged are kept, so the next round starts after them.
    next = static_cast<lantcfg::NodeID>(s->Nodes.size()) + 1;
  }
}
#endif

}  // namespace
}  // namespace controlserver
