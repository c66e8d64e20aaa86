// What importing a sheet would do to the register, row by row, worked out
// before anything is written; and the writing of it, all or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/connection.h"
#include "pages/import_file.h"
#include "records/store.h"

struct sqlite3;

namespace imports {

// A cell holds at most this many characters (the staff see the limit).
inline constexpr std::size_t kMaxCellChars = 500;

// BZ's columns, then the status panel's fields, as headers name them.
const std::vector<std::string>& KnownColumns();

enum class Outcome { kNew, kChanged, kUnchanged, kRefused };

struct RowPlan {
  std::size_t line = 0;
  std::string number;
  Outcome outcome = Outcome::kRefused;
  std::string reason;                        // why refused
  std::vector<records::FieldChange> changes;  // what a new or changed row sets
  // For writing: BZ's four values as the file has them, the BZ row they
  // change (rowid, or 0 for a new one) and the status to write, if any.
  std::vector<std::string> values;
  std::int64_t rowid = 0;
  std::vector<std::optional<std::string>> before;  // the BZ row changed, all its columns
  std::shared_ptr<const records::Status> status;  // none when it stays
};

struct Plan {
  std::vector<std::string> unknown_columns;  // reported, not read
  std::vector<std::string> bz_columns;       // all of BZ's, in its order
  std::vector<RowPlan> rows;
  std::size_t added = 0, changed = 0, unchanged = 0, refused = 0;
  // Outcomes and changes only: two plans with the same text write the same.
  std::string Fingerprint() const;
  // The data the plan was made from, when made on a shared connection.
  std::optional<data::TFDConnection::DataVersion> version;
};

// The column of each known field in the sheet (-1 when absent); throws
// Refused when there is no 标准号 column or a column comes twice.
std::vector<int> MatchColumns(const std::vector<std::string>& headers, std::vector<std::string>* unknown);

// Compares the sheet with BZ and the statuses as they are now. Caller holds
// the connection's lock.
Plan MakePlan(sqlite3* db, const Sheet& sheet);

// Writes the new and changed rows with a history line each (action 新增 or
// 修改, and 状态 for a status), in one transaction: all or none. Refused and
// unchanged rows are left out. Returns how many records it wrote.
std::size_t WritePlan(sqlite3* db, const Plan& plan, const records::Actor& actor);

// What 确认导入 does, under the connection's lock: the plan made again from
// the sheet and written only when it is still the one the user saw; else
// nothing is written and the new plan comes back.
struct Confirmed {
  std::size_t written = 0;
  std::optional<Plan> changed_since;
};
Confirmed ConfirmPlan(sqlite3* db, const Sheet& sheet, const Plan& previewed, const records::Actor& actor);

// The same on the shared connection, taking its lock: the plan carries the
// data's version, and a confirmation on data that has not moved since
// writes the plan as it is, without working it out again.
Plan PreviewOn(data::TFDConnection& connection, const Sheet& sheet);
Confirmed ConfirmOn(data::TFDConnection& connection, const Sheet& sheet, const Plan& previewed,
                    const records::Actor& actor);

// A date as the file may give it (2024-1-5, 2024/01/05, 2024.1.5, or an
// Excel date serial) as YYYY-MM-DD; nothing when it is none.
std::optional<std::string> ImportDate(const Cell& cell);

}  // namespace imports
