#include "data/connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "data/database.h"
#include "data/statement.h"
#include "util/ascii.h"

namespace data {
namespace {

std::mutex registry_mutex;
std::vector<TFDConnection*> registry;

}  // namespace

TFDConnection::TFDConnection() {
  Params["DriverID"] = "SQLite";
  Params["Database"] = "FDConnection1";
}

TFDConnection::~TFDConnection() {
  std::lock_guard guard(mutex_);
  CloseLocked();
}

void TFDConnection::SetConnected(bool value) {
  std::lock_guard guard(mutex_);
  if (value)
    EnsureConnectedLocked();
  else
    CloseLocked();
}

bool TFDConnection::Connected() const {
  std::lock_guard guard(mutex_);
  return db_ != nullptr;
}

sqlite3* TFDConnection::handle() const { return db_ ? db_->handle() : nullptr; }

void TFDConnection::EnsureConnectedLocked() {
  if (!db_) OpenLocked();
}

void TFDConnection::OpenLocked() {
  auto db = std::make_unique<Database>(Params["Database"], Database::kCreate);
  // Synchronous FULL so that an acknowledged save survives a power cut. No
  // busy wait: a locked file fails at once.
  db->Exec("PRAGMA cache_size = 10000");
  db->Exec("PRAGMA synchronous = FULL");
  db->Exec("PRAGMA journal_mode = DELETE");
  db->Exec("PRAGMA foreign_keys = ON");
  sqlite3_busy_timeout(db->handle(), 0);
  // Before exclusive locking: whatever the hook writes leaves the file's
  // locks as a plain open does.
  if (AfterConnect) {
    try {
      AfterConnect(db->handle());
    } catch (...) {
      // The connection serves the tables it has; the hook reports its own failure.
    }
  }
  // Exclusive locking keeps other programs from writing behind the open edit pages.
  db->Exec("PRAGMA locking_mode = EXCLUSIVE");
  data_version_.reset();
  prepared_.clear();
  db_ = std::move(db);
  static std::atomic<std::uint64_t> generations{0};
  open_generation_ = ++generations;
}

void TFDConnection::CloseLocked() {
  data_version_.reset();
  prepared_.clear();
  // Statements still open belong to datasets that outlive the connection;
  // the real close waits until they are finalized.
  db_.reset();
}

TFDConnection::DataVersion TFDConnection::DataVersionLocked() {
  EnsureConnectedLocked();
  DataVersion version;
  // Asked before every search: kept prepared, as preparing costs more than the answer.
  if (!data_version_) data_version_ = std::make_unique<Statement>(db_->handle(), "PRAGMA data_version");
  data_version_->Reset();
  if (!data_version_->Step()) throw Error("PRAGMA data_version returned no row");
  version.engine_version = data_version_->Int64(0);
  data_version_->Reset();
  // data_version only moves for other connections' commits; our own writes
  // show in total_changes.
  version.own_changes = sqlite3_total_changes64(db_->handle());
  version.open_generation = open_generation_;
  return version;
}

Statement* TFDConnection::PreparedLocked(const std::string& sql) {
  EnsureConnectedLocked();
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) it = prepared_.emplace(sql, Prepared{std::make_unique<Statement>(db_->handle(), sql)}).first;
  if (it->second.in_use) return nullptr;
  it->second.in_use = true;
  return it->second.statement.get();
}

void TFDConnection::ReturnPreparedLocked(Statement* statement) {
  for (auto& [sql, prepared] : prepared_)
    if (prepared.statement.get() == statement) {
      statement->Reset();
      prepared.in_use = false;
      return;
    }
}

void RegisterConnection(TFDConnection* connection) {
  std::lock_guard guard(registry_mutex);
  registry.push_back(connection);
}

void UnregisterConnection(TFDConnection* connection) {
  std::lock_guard guard(registry_mutex);
  registry.erase(std::remove(registry.begin(), registry.end(), connection),
                 registry.end());
}

TFDConnection& FindConnection(const std::string& name) {
  std::lock_guard guard(registry_mutex);
  for (auto* c : registry)
    if (util::EqualsIgnoringAsciiCase(c->ConnectionName, name)) return *c;
  throw Error("Connection definition [" + name + "] is not found");
}

}  // namespace data
