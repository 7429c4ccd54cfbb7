// The registrations in SQLite: one writer, write-ahead logging, a full sync
// on every commit (an answered registration survives a power cut), and the
// schema's version in "PRAGMA user_version", raised by the migrations below.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cmd/brimfolio-control/sqlite.h"
#include "cmd/brimfolio-control/store.h"
#include "util/format.h"
#include "util/fspath.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/private_path.h"

namespace controlserver {

namespace {

namespace fs = std::filesystem;

// Entry i brings the schema from version i to version i + 1. Each node's
// record is kept whole as JSON; its keys, name, addresses and last sighting
// are columns too, for lookups and for an operator reading the file.
constexpr const char* kMigrations[] = {
    R"(CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
       CREATE TABLE used_auth_keys(digest TEXT PRIMARY KEY) WITHOUT ROWID;
       CREATE TABLE nodes(
         id INTEGER PRIMARY KEY,
         machine_key TEXT NOT NULL,
         node_key TEXT NOT NULL,
         name TEXT NOT NULL,
         addresses TEXT NOT NULL,
         last_seen TEXT NOT NULL,
         ephemeral INTEGER NOT NULL,
         record TEXT NOT NULL);
       CREATE INDEX nodes_by_node_key ON nodes(node_key);
       CREATE INDEX nodes_by_machine_key ON nodes(machine_key);)",
};
// The schema version is the number of migrations, so appending an entry to kMigrations raises it
// and makes Migrate run that entry on older files.
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// Row names in the counters table for StoredState's two counters.
constexpr char kNextNodeID[] = "next_node_id";
constexpr char kNextAddressOffset[] = "next_address_offset";

// A Store over one SQLite connection. Prepare must succeed before Load or Write, because Write
// uses the four statements that Prepare makes and keeps for reuse.
class SQLiteStore final : public Store {
 public:
  explicit SQLiteStore(sqlite::Database db) : db_(std::move(db)) {}

  // Settings, an integrity check, migrations and the statements.
  util::Error Prepare() {
    // Settings come first. quick_check must give exactly "ok"; any other text it returns is put
    // into the error, and the file is not used.
    if (util::Error err = db_.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL")) return err;
    auto check = db_.QueryText("PRAGMA quick_check");
    if (!check) return check.error();
    if (*check != "ok") return util::Errorf("the integrity check failed: %s", *check);
    // Migrations run before the statements are prepared, because those statements need the tables.
    if (util::Error err = Migrate()) return err;

    // put_counter_ inserts or updates a counter. put_digest_ skips a digest already stored, so
    // recording it twice is no error. put_node_ replaces the whole row for an id.
    for (auto [stmt, sql] : {
             std::pair{&put_counter_, "INSERT INTO counters(name, value) VALUES(?1, ?2) "
                                      "ON CONFLICT(name) DO UPDATE SET value = excluded.value"},
             std::pair{&put_digest_, "INSERT OR IGNORE INTO used_auth_keys(digest) VALUES(?1)"},
             std::pair{&put_node_, "INSERT OR REPLACE INTO nodes(id, machine_key, node_key, name, addresses, "
                                   "last_seen, ephemeral, record) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
             std::pair{&delete_node_, "DELETE FROM nodes WHERE id = ?1"},
         }) {
      auto prepared = db_.Prepare(sql);
      if (!prepared) return prepared.error();
      stmt->emplace(std::move(*prepared));
    }
    return {};
  }

  util::Result<StoredState> Load() override {
    StoredState s;
    auto counters = db_.Prepare("SELECT name, value FROM counters");
    if (!counters) return counters.error();
    // Unknown counter names are skipped, and a counter with no row keeps StoredState's default of
    // 1.
    util::Error err = counters->ForEachRow([&]() -> util::Error {
      const std::string name = counters->Text(0);
      if (name == kNextNodeID) s.NextNodeID = counters->Int(1);
      if (name == kNextAddressOffset) s.NextAddressOffset = static_cast<uint32_t>(counters->Int(1));
      return {};
    });
    if (err) return err;
    // Digests and nodes are read in sorted order, so two loads of the same data compare equal.
    auto digests = db_.Prepare("SELECT digest FROM used_auth_keys ORDER BY digest");
    if (!digests) return digests.error();
    err = digests->ForEachRow([&]() -> util::Error {
      s.UsedAuthKeys.push_back(digests->Text(0));
      return {};
    });
    if (err) return err;
    auto nodes = db_.Prepare("SELECT id, ephemeral, record FROM nodes ORDER BY id");
    if (!nodes) return nodes.error();
    err = nodes->ForEachRow([&]() -> util::Error {
      auto node = util::jsoncodec::Unmarshal<lantcfg::Node>(nodes->Text(2));
      if (!node) return util::Errorf("node %d: %v", nodes->Int(0), node.error());
      // The id column and the id inside the JSON record must agree; a mismatch fails the whole
      // load.
      if (node->ID != nodes->Int(0)) return util::Errorf("node %d: the record names node %d", nodes->Int(0), node->ID);
      s.Nodes.push_back(StoredNode{std::move(*node), nodes->Int(1) != 0});
      return {};
    });
    if (err) return err;
    return s;
  }

  util::Error Write(const StoreBatch& batch) override {
    // An empty batch opens no transaction and writes nothing.
    if (batch.Empty()) return {};
    // BEGIN IMMEDIATE takes the write lock at the start instead of at the first write.
    if (util::Error err = db_.Exec("BEGIN IMMEDIATE")) return err;
    util::Error err = WriteInTransaction(batch);
    if (!err) err = db_.Exec("COMMIT");
    if (err) db_.Exec("ROLLBACK").IgnoreError();  // nothing of the batch stays
    return err;
  }

 private:
  util::Error Migrate() {
    auto version = db_.QueryInt("PRAGMA user_version");
    if (!version) return version.error();
    // A file whose schema is newer than kSchemaVersion is refused.
    if (*version > kSchemaVersion) {
      return util::Errorf("its schema version %d is newer than this program's (%d)", *version, kSchemaVersion);
    }
    // Each step runs in its own transaction that also sets user_version, so the file is always at
    // some whole version. A new file at version 0 runs entry 0 and ends at version 1.
    for (int v = static_cast<int>(*version); v < kSchemaVersion; ++v) {
      // The version is a number of ours, never input.
      const std::string sql = util::Sprintf("BEGIN IMMEDIATE; %s; PRAGMA user_version = %d; COMMIT;", kMigrations[v],
                                            v + 1);
      if (util::Error err = db_.Exec(sql.c_str())) {
        // The failed step's transaction is rolled back, leaving the version the step started from.
        db_.Exec("ROLLBACK").IgnoreError();
        return util::Errorf("migrating the schema to version %d: %v", v + 1, err);
      }
    }
    return {};
  }

  util::Error WriteInTransaction(const StoreBatch& batch) {
    // Counters not set in the batch are not written, so a batch that changes only nodes keeps the
    // stored counters.
    for (const auto& [name, value] :
         {std::pair{kNextNodeID, batch.NextNodeID ? std::optional<int64_t>(*batch.NextNodeID) : std::nullopt},
          std::pair{kNextAddressOffset,
                    batch.NextAddressOffset ? std::optional<int64_t>(*batch.NextAddressOffset) : std::nullopt}}) {
      if (!value) continue;
      // Run leaves the statement ready again, so each counter rebinds the same prepared statement.
      if (util::Error err = put_counter_->Bind(1, name).Bind(2, *value).Run()) return err;
    }
    for (const auto& digest : batch.UsedAuthKeys) {
      if (util::Error err = put_digest_->Bind(1, digest).Run()) return err;
    }
    for (const auto& [id, stored] : batch.Nodes) {
      // A nullopt entry deletes the node's row; an id with no row deletes nothing, without an
      // error.
      if (!stored) {
        if (util::Error err = delete_node_->Bind(1, id).Run()) return err;
        continue;
      }
      const lantcfg::Node& n = stored->Node;
      // A node never seen gets an empty string, because last_seen is NOT NULL.
      const std::string last_seen = n.LastSeen ? n.LastSeen->FormatRFC3339Nano() : "";
      // Keys, name, addresses and last sighting are copied into columns; the record column holds
      // the whole node, and Load reads only that, id and ephemeral.
      util::Error err = put_node_->Bind(1, id)
                            .Bind(2, n.Machine.MarshalText())
                            .Bind(3, n.Key.MarshalText())
                            .Bind(4, n.Name)
                            .Bind(5, util::jsoncodec::Marshal(n.Addresses))
                            .Bind(6, last_seen)
                            .Bind(7, stored->Ephemeral ? 1 : 0)
                            .Bind(8, util::jsoncodec::Marshal(n))
                            .Run();
      if (err) return err;
    }
    return {};
  }

  sqlite::Database db_;
  std::optional<sqlite::Statement> put_counter_, put_digest_, put_node_, delete_node_;
};

util::Result<StoredState> ReadStateFile(const std::string& path) {
  std::ifstream in(util::FsPath(path), std::ios::binary);
  if (!in) return util::Errorf("reading %s: cannot open it", path);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto state = util::jsoncodec::Unmarshal<StoredState>(text);
  if (!state) return util::Errorf("reading %s: %v", path, state.error());
  // Only version 1 of the JSON state file is accepted.
  if (state->Version != 1) return util::Errorf("reading %s: unknown version %d", path, state->Version);
  return state;
}

util::Result<std::unique_ptr<SQLiteStore>> OpenDatabase(const std::string& path, bool create) {
  auto db = sqlite::Database::Open(path, create);
  if (!db) return util::Errorf("opening %s: %v", path, db.error());
  // Permissions are narrowed only on a file made here; an existing database keeps its mode.
  if (create) {
    if (util::Error err = util::RestrictToOwner(path)) return err;
  }
  auto store = std::make_unique<SQLiteStore>(std::move(*db));
  if (util::Error err = store->Prepare()) return util::Errorf("opening %s: %v", path, err);
  return store;
}

void RemoveDatabaseFiles(const std::string& path) {
  std::error_code ec;
  // Removes the file and the WAL, shared-memory and rollback-journal files beside it; errors, such
  // as a file that is not there, are ignored.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(util::FsPath(path + suffix), ec);
}

// Turns a whole JSON state into one batch, so the import is written in a single transaction.
StoreBatch BatchOf(const StoredState& s) {
  StoreBatch b;
  b.NextNodeID = s.NextNodeID;
  b.NextAddressOffset = s.NextAddressOffset;
  b.UsedAuthKeys.insert(s.UsedAuthKeys.begin(), s.UsedAuthKeys.end());
  for (const auto& n : s.Nodes) b.Nodes[n.Node.ID] = n;
  return b;
}

}  // namespace

void StoreBatch::Merge(StoreBatch&& later) {
  // Later values win: a counter set in `later` replaces ours, digests are unioned, and a node's
  // later entry replaces ours. Node 5 updated and then removed merges into a removal.
  if (later.NextNodeID) NextNodeID = later.NextNodeID;
  if (later.NextAddressOffset) NextAddressOffset = later.NextAddressOffset;
  UsedAuthKeys.merge(later.UsedAuthKeys);
  for (auto& [id, n] : later.Nodes) Nodes[id] = std::move(n);
}

util::Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& state_dir, const util::Logf& logf) {
  const std::string path = state_dir + "/" + kDatabaseFileName;
  const std::string json = state_dir + "/" + kStateFileName;
  std::error_code ec;
  // An existing database takes precedence, and a JSON file beside it is only logged.
  if (fs::exists(util::FsPath(path), ec)) {
    auto store = OpenDatabase(path, false);
    if (!store) return store.error();
    if (fs::exists(util::FsPath(json), ec)) logf("%s is ignored: the registrations are in %s", json, path);
    return std::unique_ptr<Store>(std::move(*store));
  }
  // With neither file present, a new empty database is made.
  if (!fs::exists(util::FsPath(json), ec)) {
    auto store = OpenDatabase(path, true);
    if (!store) return store.error();
    return std::unique_ptr<Store>(std::move(*store));
  }

  // The import is built under another name and renamed into place once it
  // is complete, so that a crash halfway leaves the JSON file in charge.
  auto state = ReadStateFile(json);
  if (!state) return state.error();
  const std::string partial = path + ".import";
  // Leftovers of an import that stopped midway are removed before building a new one.
  RemoveDatabaseFiles(partial);
  {
    auto store = OpenDatabase(partial, true);
    if (!store) return store.error();
    if (util::Error err = (*store)->Write(BatchOf(*state))) return util::Errorf("importing %s: %v", json, err);
    // Closing checkpoints the log into the file, so that the file alone is
    // the database when renamed.
  }
  fs::rename(util::FsPath(partial), util::FsPath(path), ec);
  if (ec) return util::Errorf("importing %s: renaming %s: %s", json, partial, ec.message());
  // Removes any -wal or -shm files still named after the partial file.
  RemoveDatabaseFiles(partial);
  // If the JSON file cannot be renamed, the import still stands: the database now exists, so later
  // starts ignore the JSON file and only log it.
  fs::rename(util::FsPath(json), util::FsPath(state_dir + "/" + kImportedStateFileName), ec);
  if (ec) logf("keeping %s beside the database that replaces it: %s", json, ec.message());
  logf("imported %d registrations from %s into %s; the old file is kept as %s", state->Nodes.size(), json, path,
       kImportedStateFileName);
  // The database is opened again under its final name, running Prepare again, for the store
  // returned.
  auto store = OpenDatabase(path, false);
  if (!store) return store.error();
  return std::unique_ptr<Store>(std::move(*store));
}

}  // namespace controlserver
