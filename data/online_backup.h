// Copies of a database file made with the engine's online backup, page run
// by page run, so that the shared connection serves others between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "data/error.h"

namespace data {

class TFDConnection;

struct CopyPace {
  int pages_per_step = 256;
  std::chrono::milliseconds pause{2};  // between steps, with the lock released
};

struct CopyStats {
  std::int64_t pages = 0;
  std::int64_t page_size = 0;
  int steps = 0;
  // The coarse wall clock (the one file times come from) when the last step
  // ran: a write after the copy gives the file a time at or after it.
  std::int64_t done_ns = 0;
};

// Copies the database behind the connection into a new file at `dest`,
// taking the connection's lock for each step only. Writes made through the
// connection meanwhile are carried into the copy by the engine. The copy is
// on disk (fsync) when this returns. Throws data::Error.
CopyStats CopyConnection(TFDConnection& connection, const std::string& dest, const CopyPace& pace = {});

// The same from a database file nobody else holds. Throws data::Error
// (a file another process holds is "database is locked").
CopyStats CopyDatabaseFile(const std::string& source, const std::string& dest, const CopyPace& pace = {});

// "ok", or the engine's list of problems, for a file opened read-only.
std::string IntegrityCheck(const std::string& path);

// Whether another process holds a lock on the file (as a running server does).
bool DatabaseInUse(const std::string& path);

}  // namespace data
