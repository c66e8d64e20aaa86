/*
 * Runs after the server stopped and checks that what it acknowledged is there. It reads every row
 * of BZ read-only and groups the ledger's lines by kind, then checks additions, deletions, saves
 * and uploads in turn. Each check reports faults through one shared Faults as it finds them and
 * returns a summary line. The summaries print after all faults, and the exit status is 0 only with
 * no fault. Uploads are compared byte for byte with the stream regenerated from the seed and size
 * in the ledger.
 */
#include "soak/verify.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/watchdog.h"
#include "soak/database.h"
#include "soak/ledger.h"

namespace soak {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::string>;

struct Row {
  // Optional, so a NULL column is told apart from an empty string.
  std::optional<std::string> number, name, department, file;
};

struct Table {
  // A multimap, so every row holding a number is counted; rows without a number are not indexed.
  std::multimap<std::string, Row> by_number;
  long rows = 0, blank_rows = 0;

  long Count(const std::string& number) const {
    const auto range = by_number.equal_range(number);
    return std::distance(range.first, range.second);
  }
};

std::optional<std::string> Text(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  // Taking the length from sqlite3_column_bytes keeps text with embedded zero bytes whole.
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string Show(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "NULL"; }

Table ReadTable(const std::string& path) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open " + path);
  Table table;
  sqlite3_stmt* stmt = nullptr;
  // The message names a lock as a likely cause, since the server holds the file while it runs.
  Check(sqlite3_prepare_v2(db, "SELECT 标准号, 标准名称, 使用部门, 文件名称 FROM BZ", -1, &stmt, nullptr), db,
        "select (is the database still locked?)");
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row{Text(stmt, 0), Text(stmt, 1), Text(stmt, 2), Text(stmt, 3)};
    ++table.rows;
    // A row with all four fields NULL counts as blank; additions acknowledged at the first step
    // but not at the save are expected to leave such rows.
    if (!row.number && !row.name && !row.department && !row.file) ++table.blank_rows;
    if (row.number) table.by_number.emplace(*row.number, row);
  }
  Check(rc, db, "read rows");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return table;
}

// The ledger's lines by what they tell of.
struct Lines {
  struct Add {
    Fields f;
    bool deleted = false;
  };
  std::vector<Add> adds;
  std::map<std::string, std::size_t> add_of;  // number -> index in adds
  std::vector<Fields> saves, deletions, uploads;
  std::map<std::pair<std::string, std::string>, long> last_save;  // slot, key -> sequence of its last attempt
  long blanks_expected = 0, count = 0;

  void Take(const Fields& f, const std::string& line);
};

void Lines::Take(const Fields& f, const std::string& line) {
  // f[3] and f[4] answer the addition's first step and its save, then come number, name, file and
  // department. A later addition of the same number takes over its index.
  if (f[0] == "add" && f.size() == 9) {
    if (f[3] == "ack" && f[4] != "ack") ++blanks_expected;
    add_of[f[5]] = adds.size();
    adds.push_back({f, false});
  } else if (f[0] == "blank" && f.size() == 4) {
    // An addition whose first step answered oddly may still have made its row.
    if (f[3] != "rejected") ++blanks_expected;
  } else if (f[0] == "save" && f.size() == 6) {
    // Fields are slot, sequence, answer, record and name; each slot and record keeps only its
    // highest sequence, whatever that attempt's answer was.
    last_save[{f[1], f[4]}] = std::max(last_save[{f[1], f[4]}], std::atol(f[2].c_str()));
    saves.push_back(f);
  } else if (f[0] == "del" && f.size() == 5) {
    deletions.push_back(f);
    // Only an addition already read can be marked, so the deletion must follow it in the ledger;
    // other deletions are checked only by CheckDeletions.
    if (f[3] == "ack" && add_of.count(f[4])) adds[add_of[f[4]]].deleted = true;
  } else if (f[0] == "upload" && f.size() == 7) {
    uploads.push_back(f);
  } else {
    // Any other kind or field count stops the whole verify.
    bench::Fail("bad ledger line: " + line);
  }
}

Lines ReadLedger(const std::string& path) {
  Lines lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    ++lines.count;
    lines.Take(SplitLine(line), line);
  }
  return lines;
}

// Tells the first 40 faults; counts them all.
struct Faults {
  long count = 0;
  void Report(const std::string& what) {
    if (++count <= 40) std::printf("  MISSING/WRONG: %s\n", what.c_str());
  }
};

// A summary line each check returns, printed after every fault.
std::string Format(const char* format, auto... values) {
  // Summaries longer than the buffer are cut off by snprintf.
  char line[512];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

std::string CheckAdds(const Lines& lines, const Table& table, Faults& faults) {
  long acked = 0, present = 0, deleted = 0, unacked = 0, unacked_present = 0, department_null = 0;
  for (const auto& add : lines.adds) {
    const auto& f = add.f;
    // Counted before the answer is looked at, so unacknowledged additions that still made their
    // row are reported too.
    const long found = table.Count(f[5]);
    if (f[4] != "ack") {
      ++unacked;
      if (found > 0) ++unacked_present;
      continue;
    }
    ++acked;
    if (add.deleted) {
      ++deleted;
      continue;  // checked with the deletions
    }
    // Zero rows means the addition was lost; more than one means it is duplicated.
    if (found != 1) {
      faults.Report("acknowledged addition " + f[5] + " is in " + std::to_string(found) + " rows");
      continue;
    }
    const Row& row = table.by_number.find(f[5])->second;
    // A NULL optional never equals the posted string, so a missing name or file is a fault.
    if (row.name != f[6] || row.file != f[7]) {
      faults.Report("addition " + f[5] + " holds name " + Show(row.name) + ", file " + Show(row.file));
      continue;
    }
    if (row.department != f[8]) {
      // Told apart: the first choice is shown for an empty field.
      if (!row.department && f[8] == kDepartments[0]) {
        // Not a fault: it gets its own summary line, and the addition still counts as present.
        ++department_null;
      } else {
        faults.Report("addition " + f[5] + " holds department " + Show(row.department) + ", posted '" + f[8] + "'");
        continue;
      }
    }
    ++present;
  }
  std::string out = Format("additions: acknowledged=%ld present=%ld deleted_after=%ld not_acknowledged=%ld (of which "
                           "in the table %ld)\n",
                           acked, present, deleted, unacked, unacked_present);
  if (department_null > 0)
    out += Format("additions posted with department '%s' stored as NULL: %ld (the form shows that first choice for "
                  "an empty field, so it is never sent as a change)\n",
                  kDepartments[0], department_null);
  return out;
}

std::string CheckDeletions(const Lines& lines, const Table& table, Faults& faults) {
  long acked = 0, still_there = 0;
  for (const auto& f : lines.deletions) {
    if (f[3] != "ack") continue;
    ++acked;
    if (table.by_number.count(f[4])) {
      ++still_there;
      faults.Report("acknowledged deletion of " + f[4] + ": the row is still there");
    }
  }
  return Format("deletions: acknowledged=%ld row_still_there=%ld\n", acked, still_there);
}

std::string CheckSaves(const Lines& lines, const Table& table, Faults& faults) {
  long acked = 0, present = 0, superseded = 0;
  for (const auto& f : lines.saves) {
    if (f[3] != "ack") continue;
    ++acked;
    // Only the slot's last attempt at a record is checked, acknowledged or not; at() cannot miss,
    // since Take filled the map from these same lines.
    if (lines.last_save.at({f[1], f[4]}) != std::atol(f[2].c_str())) {
      ++superseded;  // the same slot saved this record again later
      continue;
    }
    const long found = table.Count(f[4]);
    if (found != 1) {
      faults.Report("saved record " + f[4] + " is in " + std::to_string(found) + " rows");
    } else if (const Row& row = table.by_number.find(f[4])->second; row.name != f[5]) {
      faults.Report("acknowledged save of " + f[4] + " = '" + f[5] + "': the row holds " + Show(row.name));
    } else {
      ++present;
    }
  }
  return Format("saves: acknowledged=%ld present=%ld superseded_by_own_later_save=%ld\n", acked, present, superseded);
}

// True when the file holds exactly what was sent.
bool CheckUpload(const Fields& f, const fs::path& files, Faults& faults) {
  // Size and seed from the ledger regenerate the bytes that were sent.
  const std::size_t size = std::strtoull(f[5].c_str(), nullptr, 10);
  const std::string expected = RandomBytes(std::strtoull(f[6].c_str(), nullptr, 10), size);
  std::ifstream in(files / f[4], std::ios::binary);
  if (!in) {
    faults.Report("acknowledged upload " + f[4] + " is not in " + files.string());
    return false;
  }
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got == expected) return true;
  std::size_t at = 0;
  while (at < std::min(got.size(), expected.size()) && got[at] == expected[at]) ++at;
  faults.Report("upload " + f[4] + " differs: " + std::to_string(got.size()) + " of " + std::to_string(size) +
                " bytes, first difference at " + std::to_string(at));
  return false;
}

std::string CheckUploads(const Lines& lines, const fs::path& files, Faults& faults) {
  long acked = 0, whole = 0, unacked = 0;
  std::set<std::string> named;
  for (const auto& f : lines.uploads) {
    // Every upload in the ledger, answered or not, is excluded from the stray count below.
    named.insert(f[4]);
    if (f[3] != "ack") {
      ++unacked;
      continue;
    }
    ++acked;
    if (CheckUpload(f, files, faults)) ++whole;
  }
  long stray = 0;
  std::string stray_names;
  std::error_code ec;
  // With the error_code form, a folder that cannot be opened yields no entries instead of
  // throwing.
  for (const auto& entry : fs::recursive_directory_iterator(files, ec)) {
    if (!entry.is_regular_file()) continue;
    // Paths relative to the folder, as the ledger names them.
    const std::string name = fs::relative(entry.path(), files).string();
    if (named.count(name)) continue;
    ++stray;
    // Counts every stray file but names only the first five.
    if (stray <= 5) stray_names += " " + name;
  }
  return Format("uploads: acknowledged=%ld whole=%ld not_acknowledged=%ld files_not_uploaded_by_us=%ld", acked, whole,
                unacked, stray) +
         stray_names + "\n";
}

}  // namespace

int Verify(const bench::Args& options) {
  const std::string db_path = options.Need("db");
  const fs::path files = options.Need("files");
  bench::StartWatchdog(static_cast<double>(options.Number("limit", 300, 10, 3600)));
  const Table table = ReadTable(db_path);
  const Lines lines = ReadLedger(options.Need("ledger"));

  Faults faults;
  const std::string adds = CheckAdds(lines, table, faults);
  const std::string deletions = CheckDeletions(lines, table, faults);
  const std::string saves = CheckSaves(lines, table, faults);
  const std::string uploads = CheckUploads(lines, files, faults);
  // The blank-row count is only printed beside the expected number; it is not checked as a fault.
  std::printf("ledger_lines=%ld rows=%ld blank_rows=%ld (additions whose save was not acknowledged: %ld)\n",
              lines.count, table.rows, table.blank_rows, lines.blanks_expected);
  std::fputs((adds + deletions + saves + uploads).c_str(), stdout);
  std::printf("verify: %s (%ld missing or wrong)\n", faults.count == 0 ? "OK" : "FAILED", faults.count);
  return faults.count == 0 ? 0 : 1;
}

}  // namespace soak
