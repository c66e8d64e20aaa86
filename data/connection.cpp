#include "data/connection.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace data {
namespace {

std::mutex registry_mutex;
std::vector<TFDConnection*> registry;

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw Error(text);
  }
}

}  // namespace

void ThrowEngineError(sqlite3* db) { throw Error(sqlite3_errmsg(db)); }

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

void TFDConnection::EnsureConnectedLocked() {
  if (!db_) OpenLocked();
}

void TFDConnection::OpenLocked() {
  const std::string path = Params["Database"];
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error(message);
  }
  try {
    // Exclusive locking keeps other programs from writing behind the open
    // edit pages; synchronous FULL so that an acknowledged save survives a
    // power cut. No busy wait: a locked file fails at once.
    Exec(db, "PRAGMA cache_size = 10000");
    Exec(db, "PRAGMA locking_mode = EXCLUSIVE");
    Exec(db, "PRAGMA synchronous = FULL");
    Exec(db, "PRAGMA journal_mode = DELETE");
    Exec(db, "PRAGMA foreign_keys = ON");
    sqlite3_busy_timeout(db, 0);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  db_ = db;
  static std::atomic<std::uint64_t> generations{0};
  open_generation_ = ++generations;
}

void TFDConnection::CloseLocked() {
  if (!db_) return;
  // Statements still open belong to datasets that outlive the connection;
  // close_v2 defers the real close until they are finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

TFDConnection::DataVersion TFDConnection::DataVersionLocked() {
  EnsureConnectedLocked();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &stmt, nullptr) !=
      SQLITE_OK)
    ThrowEngineError(db_);
  DataVersion version;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) version.engine_version = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) ThrowEngineError(db_);
  // data_version only moves for other connections' commits; our own writes
  // show in total_changes.
  version.own_changes = sqlite3_total_changes64(db_);
  version.open_generation = open_generation_;
  return version;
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
    if (SameName(c->ConnectionName, name)) return *c;
  throw Error("Connection definition [" + name + "] is not found");
}

}  // namespace data
