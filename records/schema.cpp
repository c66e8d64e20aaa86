/*
 * Creates and upgrades the program's own tables with numbered SQL steps and keeps the outcome of
 * the latest attempt, under a mutex, for the rest of the process to read. Migrate wraps Run so
 * that no exception escapes, then stores the result where Current reads it.
 */
#include "records/schema.h"

#include <sqlite3.h>

#include <mutex>

#include "data/database.h"
#include "data/statement.h"
#include "data/transaction.h"

namespace records {
namespace {

std::mutex current_mutex;
// What Current reports before any Migrate or SetCurrent.
Availability current{false, "数据库尚未打开。"};

// Step n brings version n-1 to n. Steps are only ever added, never changed:
// files made by an older program go through each step in turn.
const char* const kSteps[] = {
    // 1: status, reviews, history, archive.
    "CREATE TABLE norvaly_meta (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE norvaly_status ("
    "  number TEXT PRIMARY KEY NOT NULL,"
    "  status TEXT NOT NULL DEFAULT '现行' CHECK (status IN ('现行', '即将实施', '废止', '被代替', '待确认')),"
    "  published TEXT, effective TEXT, withdrawn TEXT,"
    "  replaces TEXT, replaced_by TEXT, control_no TEXT, note TEXT,"
    "  changed_at TEXT NOT NULL, changed_by TEXT NOT NULL);"
    "CREATE TABLE norvaly_review ("
    "  id INTEGER PRIMARY KEY,"
    "  number TEXT NOT NULL,"
    "  reviewed_at TEXT NOT NULL, reviewed_by TEXT NOT NULL,"
    "  result TEXT NOT NULL CHECK (result IN ('现行有效', '已废止', '被代替')),"
    "  replaced_by TEXT, note TEXT);"
    "CREATE INDEX norvaly_review_number ON norvaly_review (number, reviewed_at);"
    "CREATE TABLE norvaly_history ("
    "  id INTEGER PRIMARY KEY,"
    "  at TEXT NOT NULL, user TEXT NOT NULL,"
    "  number TEXT, action TEXT NOT NULL,"
    "  changes TEXT NOT NULL DEFAULT '[]',"
    "  snapshot TEXT,"
    "  file TEXT, size INTEGER, sha256 TEXT);"
    "CREATE INDEX norvaly_history_number ON norvaly_history (number, id);"
    "CREATE INDEX norvaly_history_file ON norvaly_history (file, id) WHERE file IS NOT NULL;"
    "CREATE TABLE norvaly_archive ("
    "  id INTEGER PRIMARY KEY,"
    "  number TEXT,"
    "  deleted_at TEXT NOT NULL, deleted_by TEXT NOT NULL,"
    "  record TEXT NOT NULL, status TEXT,"
    "  restored_at TEXT, restored_by TEXT);",
    // 2: users an administrator disabled; power itself keeps its columns.
    "CREATE TABLE norvaly_user ("
    "  name TEXT PRIMARY KEY NOT NULL,"
    "  disabled INTEGER NOT NULL DEFAULT 0,"
    "  changed_at TEXT NOT NULL, changed_by TEXT NOT NULL);",
};
constexpr int kStepCount = sizeof kSteps / sizeof kSteps[0];
// Adding a step without raising kSchemaVersion, or the reverse, fails to compile.
static_assert(kStepCount == kSchemaVersion);

// Returns 0 both for a file without norvaly_meta and for one without a stored version, so either
// runs every step.
int StoredVersion(sqlite3* db) {
  data::Statement exists(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'norvaly_meta'");
  if (!exists.Step()) return 0;
  data::Statement version(db, "SELECT value FROM norvaly_meta WHERE key = 'schema_version'");
  return version.Step() ? static_cast<int>(version.Int64(0)) : 0;
}

Availability Run(sqlite3* db) {
  // A read transaction first: a file that needs no step is used even when read-only.
  if (StoredVersion(db) == kSchemaVersion) {
    // A read-only file at the current version is reported not ready, and the staff are told that
    // queries still work.
    if (sqlite3_db_readonly(db, "main") == 1)
      return {false, "数据库文件只能读取，不能写入：状态、查新、修改记录和归档暂不可用，查询和浏览不受影响。"};
    return {true, ""};
  }
  if (sqlite3_db_readonly(db, "main") == 1)
    return {false, "数据库文件只能读取，无法建立状态、查新、修改记录和归档所需的表；查询和浏览不受影响。"};
  // An immediate transaction takes the write lock before the version is read again, so two
  // connections opening together cannot both run the same steps.
  data::Transaction transaction(db, data::Transaction::kImmediate);
  const int from = StoredVersion(db);
  if (from > kSchemaVersion)
    return {false, "数据库由较新版本的程序建立（表版本 " + std::to_string(from) + "），本程序不能使用其中的状态和修改记录。"};
  // Steps run from the stored version on: a file at version 1 runs only kSteps[1].
  for (int step = from; step < kSchemaVersion; ++step) data::ExecOn(db, kSteps[step]);
  data::Statement save(db, "INSERT OR REPLACE INTO norvaly_meta (key, value) VALUES ('schema_version', ?)");
  save.BindInt64(1, kSchemaVersion);
  save.Execute();
  // The new version is written in the same transaction as the steps, so the file reaches it only
  // together with all of them.
  transaction.Commit();
  return {true, ""};
}

}  // namespace

Availability Migrate(sqlite3* db) {
  Availability outcome;
  try {
    outcome = Run(db);
  } catch (const std::exception& e) {
    // The exception's message is appended to the staff's sentence.
    outcome = {false, std::string("无法建立状态、查新、修改记录和归档所需的表：") + e.what()};
  }
  // Every outcome, failed ones too, becomes what Current reports.
  SetCurrent(outcome);
  return outcome;
}

Availability Current() {
  std::lock_guard guard(current_mutex);
  return current;
}

void SetCurrent(Availability availability) {
  std::lock_guard guard(current_mutex);
  current = std::move(availability);
}

}  // namespace records
