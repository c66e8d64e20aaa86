// The laboratory's own tables beside BZ and power: each standard's status,
// its reviews, the history of every change, the archive of deleted
// records and which users are disabled. They are made and upgraded at each
// connection's opening by numbered steps in one transaction; BZ and power
// are never touched.
#pragma once

#include <string>

struct sqlite3;

namespace records {

inline constexpr int kSchemaVersion = 2;

// Whether the tables are there to use, and if not, why, in the staff's words.
struct Availability {
  bool ready = false;
  std::string reason;
};

// Brings the tables to kSchemaVersion in one transaction, or leaves the file
// as it was. Never throws; the outcome is what Current() reports after.
Availability Migrate(sqlite3* db);

// The outcome of the last Migrate of the process (not ready before any).
Availability Current();
// Sets what Current() reports; for tests of pages without a database.
void SetCurrent(Availability availability);

}  // namespace records
