// Reading and writing the laboratory's own tables. Every function takes the
// shared connection's handle with its lock held by the caller (see
// WithDatabase), and writes in a savepoint of its own, so it nests inside
// the transaction that writes a record.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/connection.h"
#include "data/table.h"

struct sqlite3;

namespace records {

inline const std::vector<std::string> kStatuses = {"现行", "即将实施", "废止", "被代替", "待确认"};
inline const std::vector<std::string> kReviewResults = {"现行有效", "已废止", "被代替"};
// The name history gives to a change nobody logged in here made.
inline constexpr const char kOtherProgram[] = "（其他程序）";

// Who does something and when.
struct Actor {
  std::string user;
  std::time_t at = 0;
};

// A standard's status; a standard without a stored one is 现行 with nothing else set.
struct Status {
  std::string number;
  std::string status = "现行";
  std::string published, effective, withdrawn;  // YYYY-MM-DD or empty
  std::string replaces, replaced_by, control_no, note;
  bool stored = false;  // read from the table, not the default
  bool operator==(const Status& other) const;
};

// Field names as shown, with the value of each for a status.
std::vector<std::pair<std::string, std::string>> StatusFields(const Status& status);
// Empty when fine, else what is wrong, in the staff's words.
std::string CheckStatus(const Status& status);
// YYYY-MM-DD naming a real day.
bool ValidDate(const std::string& text);

Status ReadStatus(sqlite3* db, const std::string& number);
// Every stored status, by 标准号.
std::map<std::string, Status> ReadStatuses(sqlite3* db);
// Writes the status and its history line when it differs from what is
// stored; returns whether it did. Throws data::Error on a refused value.
bool WriteStatus(sqlite3* db, const Status& status, const Actor& actor);

struct FieldChange {
  std::string field;
  std::optional<std::string> before, after;
};

struct HistoryLine {
  std::int64_t id = 0;
  std::string at;  // local time, YYYY-MM-DD HH:MM:SS
  std::string user, number, action;
  std::vector<FieldChange> changes;
  std::string file, sha256;
  std::int64_t size = -1;
  // Not stored: the record differs from the last stored line, so another
  // program changed it at a time nobody knows.
  bool unrecorded = false;
};

// The newest line's id (0 when none): what a reader of BZ has seen history up to.
std::int64_t LastLineId(sqlite3* db);

// What a page holds of a record: its values, column by column, as read
// when history went up to line `read_after`.
struct ReadRecord {
  const std::vector<std::string>& columns;
  const std::vector<std::optional<std::string>>& values;
  std::int64_t read_after = 0;
};

// Lines of one record, newest first: those of its 标准号 and the uploads of
// its file. With `read`, an unrecorded line comes first when the record
// differs from what history last saw before it was read. Lines for which
// `known` says true come back with their id only (a caller's cache has them).
std::vector<HistoryLine> ReadHistory(sqlite3* db, const std::string& number, const std::string& file,
                                     const std::optional<ReadRecord>& read, int limit = 200,
                                     const std::function<bool(std::int64_t id)>& known = {});

// Records a change of BZ written by an editor, inside its transaction:
// the history line (after a line for what another program changed since),
// carrying status, reviews and history along when the 标准号 changed, and
// the archive entry for a deletion.
void RecordWrittenChange(const data::TWrittenChange& change, const Actor& actor);
// The same for records just inserted, in their order: the lines are written
// many to a statement, as an import adds thousands.
void RecordInsertions(sqlite3* db, const std::vector<std::string>& columns,
                      std::span<const std::vector<std::optional<std::string>>> records, const Actor& actor);

// Records an uploaded file; returns the line's id (for a digest filled in later).
std::int64_t RecordUpload(sqlite3* db, const std::string& file, std::int64_t size, const std::string& sha256,
                  const Actor& actor);

struct Review {
  std::string number;
  std::string result;  // one of kReviewResults
  std::string replaced_by, note;
};
// Writes the reviews with a history line each and sets the status the
// result implies, all or none. Throws data::Error naming the first bad one.
void WriteReviews(sqlite3* db, const std::vector<Review>& reviews, const Actor& actor);

struct DueStandard {
  std::string number, name, department, status;
  std::string last_reviewed;  // local date, empty when never
};
// Standards of BZ never reviewed or last reviewed before `months` months
// before `now`, in BZ's order.
std::vector<DueStandard> DueForReview(sqlite3* db, int months, std::time_t now);

struct ReviewRecord {
  std::string number, name, at, user, result, replaced_by, note;
};
// Reviews newest first, with the standard's name where BZ still has it.
std::vector<ReviewRecord> ReadReviews(sqlite3* db, int limit = 100000);

struct ArchivedRecord {
  std::int64_t id = 0;
  std::string number, deleted_at, deleted_by, restored_at, restored_by;
  std::vector<std::pair<std::string, std::optional<std::string>>> values;  // BZ's columns as deleted
};
std::vector<ArchivedRecord> ReadArchive(sqlite3* db, int limit = 10000);
// Puts an archived record back into BZ with its status, in one transaction,
// and writes a history line. Throws data::Error when it is gone or restored.
void RestoreArchived(sqlite3* db, std::int64_t id, const Actor& actor);

struct Summary {
  std::vector<std::pair<std::string, long long>> by_status;      // kStatuses' order
  std::vector<std::pair<std::string, long long>> by_department;  // most first
  long long total = 0, overdue = 0;
};
Summary Summarise(sqlite3* db, int review_months, std::time_t now);

// Local time as YYYY-MM-DD HH:MM:SS, and the same for a stored UTC text.
std::string LocalTime(std::time_t at);
std::string LocalTimeOf(const std::string& stored_utc);

}  // namespace records

namespace records {

// Months after which a standard is due for review again (default 12).
void SetReviewMonths(int months);
int ReviewMonths();

// While it lives, this thread's statements of ours on the connection's
// handle are prepared once on the connection and kept.
class ConnectionScope {
 public:
  explicit ConnectionScope(data::TFDConnection* connection);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;

 private:
  data::TFDConnection* previous_;
};

// Runs f(db) on the named connection with its lock held, opening it first
// if need be.
template <typename F>
auto WithDatabase(const std::string& connection_name, F&& f) {
  data::TFDConnection& connection = data::FindConnection(connection_name);
  std::lock_guard guard(connection.lock());
  connection.EnsureConnectedLocked();
  ConnectionScope scope(&connection);
  return f(connection.handle());
}

}  // namespace records
