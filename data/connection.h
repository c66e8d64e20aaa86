// The one database connection that every dataset of every session shares.
// All work on the engine handle happens under lock(); datasets take it for
// each operation that reaches the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "data/error.h"

struct sqlite3;

namespace data {

class Database;
class Statement;

class TFDConnection {
 public:
  TFDConnection();
  ~TFDConnection();
  TFDConnection(const TFDConnection&) = delete;
  TFDConnection& operator=(const TFDConnection&) = delete;

  std::string ConnectionName = "SQLite";
  // "DriverID" and "Database" are the keys that matter.
  std::map<std::string, std::string> Params;
  bool LoginPrompt = false;

  // Runs with the lock held each time the connection has opened, before any
  // dataset uses it; whatever it throws is its own business and is dropped.
  std::function<void(sqlite3* db)> AfterConnect;

  // Opens (throws data::Error with the engine's message) or closes.
  void SetConnected(bool value);
  bool Connected() const;

  // Opens the connection if it is closed. Caller holds lock().
  void EnsureConnectedLocked();

  // Serialises every use of the engine handle across threads.
  std::recursive_mutex& lock() { return mutex_; }
  sqlite3* handle() const;

  // Differs whenever the data may have changed: written by us or by another
  // program, or the connection reopened. Caller holds lock().
  struct DataVersion {
    std::uint64_t open_generation = 0;
    std::int64_t engine_version = 0;
    std::int64_t own_changes = 0;
    bool operator==(const DataVersion&) const = default;
  };
  DataVersion DataVersionLocked();

  // A statement asked for again and again, prepared once per opening and
  // kept until the handle closes; nullptr while that one is in use already.
  // Caller holds lock() and hands it back with ReturnPreparedLocked, which
  // resets it, so that no read stays open.
  Statement* PreparedLocked(const std::string& sql);
  void ReturnPreparedLocked(Statement* statement);

 private:
  void OpenLocked();
  void CloseLocked();

  mutable std::recursive_mutex mutex_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Statement> data_version_;  // of db_, finalized before it closes
  struct Prepared {
    std::unique_ptr<Statement> statement;
    bool in_use = false;
  };
  std::map<std::string, Prepared, std::less<>> prepared_;  // of db_, finalized before it closes
  std::uint64_t open_generation_ = 0;
};

// Datasets find their connection by name, compared without regard to case.
void RegisterConnection(TFDConnection* connection);
void UnregisterConnection(TFDConnection* connection);
TFDConnection& FindConnection(const std::string& name);

}  // namespace data
