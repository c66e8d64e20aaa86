/*
 * Seeds the database before the server starts: adds numbered editor and user accounts, then picks
 * the record numbers a prefix find reaches on one row only. Those numbers are shuffled with a
 * fixed seed and written one per line to the keys file for run. Names and passwords come from the
 * indexed helpers, so other steps can rebuild any account from its index. Every SQLite call goes
 * through Check, which ends the process on the first failure.
 */
#include "soak/database.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace soak {
namespace {

// Adds editors, then users, each numbered from 1, through one reused statement in a single
// transaction. A failing insert ends the process before COMMIT, so none of the accounts are
// committed.
void AddAccounts(sqlite3* db, int editors, int users) {
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO power VALUES (?1, ?2, ?3, ?4, 1024)", -1, &insert, nullptr), db,
        "prepare");
  auto add = [&](const std::string& name, const std::string& password, const std::string& shown,
                 const char* role) {
    // SQLITE_TRANSIENT makes SQLite copy these temporary strings; the role is a literal that
    // outlives the statement, so SQLITE_STATIC suffices.
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, password.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, shown.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, role, -1, SQLITE_STATIC);
    Check(sqlite3_step(insert), db, "insert user");
    sqlite3_reset(insert);
  };
  for (int i = 1; i <= editors; ++i) add(EditorName(i), EditorPassword(i), "编辑" + std::to_string(i), "资料编辑");
  for (int i = 1; i <= users; ++i) add(UserName(i), UserPassword(i), "用户" + std::to_string(i), "普通用户");
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
}

// Numbers held by one row only, each found by the edit page's find (a
// prefix match) on its own row: none is the start of another.
std::vector<std::string> SingleRowNumbers(sqlite3* db) {
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db,
                           "SELECT 标准号 FROM BZ WHERE 标准号 IS NOT NULL AND 标准号 <> '' "
                           "GROUP BY 标准号 HAVING count(*) = 1 ORDER BY 标准号",
                           -1, &select, nullptr),
        db, "prepare keys");
  std::vector<std::string> sorted;
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW)
    sorted.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  Check(rc, db, "read keys");
  sqlite3_finalize(select);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // After sorting, every string between a prefix and its extension shares that prefix, so
    // checking the next entry is enough: with '12' before '123', '12' is dropped and '123' kept.
    if (i + 1 < sorted.size() && sorted[i + 1].rfind(sorted[i], 0) == 0) continue;
    // The keys file holds one number per line, so numbers with tabs or line breaks are left out.
    if (sorted[i].find_first_of("\t\n\r") != std::string::npos) continue;
    keys.push_back(sorted[i]);
  }
  return keys;
}

}  // namespace

std::string EditorName(int i) { return "soak-editor-" + std::to_string(i); }
std::string EditorPassword(int i) { return "soak-pass-e" + std::to_string(i); }
std::string UserName(int i) { return "soak-user-" + std::to_string(i); }
std::string UserPassword(int i) { return "soak-pass-u" + std::to_string(i); }

void Check(int rc, sqlite3* db, const std::string& what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  bench::Fail(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

int Prepare(const bench::Args& options) {
  const std::string path = options.Need("db");
  const std::string keys_path = options.Need("keys");
  // Same defaults and ranges as run's --editors and --users.
  const int editors = static_cast<int>(options.Number("editors", 8, 1, 1000));
  const int users = static_cast<int>(options.Number("users", 4, 1, 1000));
  sqlite3* db = nullptr;
  // Opened without SQLITE_OPEN_CREATE, so the database file must already exist.
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open " + path);
  AddAccounts(db, editors, users);
  std::vector<std::string> keys = SingleRowNumbers(db);
  Check(sqlite3_close(db), nullptr, "close");
  // A fixed seed gives the same order for the same keys on the same standard library.
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(20240607));
  std::ofstream out(keys_path);
  for (const auto& key : keys) out << key << '\n';
  if (!out) bench::Fail("cannot write " + keys_path);
  std::printf("users_added=%d keys=%zu\n", editors + users, keys.size());
  return 0;
}

}  // namespace soak
