// The one database connection that every dataset of every session shares.
// All work on the engine handle happens under lock(); datasets take it for
// each operation that reaches the connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace data {

// An error raised by the data-access layer; the message is the engine's own
// text where the engine produced it ("no such table: bz").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // Opens (throws data::Error with the engine's message) or closes.
  void SetConnected(bool value);
  bool Connected() const;

  // Opens the connection if it is closed. Caller holds lock().
  void EnsureConnectedLocked();

  // Serialises every use of the engine handle across threads.
  std::recursive_mutex& lock() { return mutex_; }
  sqlite3* handle() const { return db_; }

  // Differs whenever the data may have changed: written by us or by another
  // program, or the connection reopened. Caller holds lock().
  struct DataVersion {
    std::uint64_t open_generation = 0;
    std::int64_t engine_version = 0;
    std::int64_t own_changes = 0;
    bool operator==(const DataVersion&) const = default;
  };
  DataVersion DataVersionLocked();

 private:
  void OpenLocked();
  void CloseLocked();

  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
  std::uint64_t open_generation_ = 0;
};

// Datasets find their connection by name, compared without regard to case.
void RegisterConnection(TFDConnection* connection);
void UnregisterConnection(TFDConnection* connection);
TFDConnection& FindConnection(const std::string& name);

// Throws data::Error carrying sqlite3_errmsg of db.
[[noreturn]] void ThrowEngineError(sqlite3* db);

}  // namespace data
