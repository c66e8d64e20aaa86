// The anchor of the search benchmarks: the server's statement and grid text,
// run straight on the engine with nothing around it (no HTTP, no session,
// no dataset copying each field).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pages/search.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bare_search: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

int ColumnIndex(sqlite3_stmt* stmt, const char* name) {
  for (int i = 0; i < sqlite3_column_count(stmt); ++i)
    if (sqlite3_stricmp(sqlite3_column_name(stmt, i), name) == 0) return i;
  std::fprintf(stderr, "bare_search: no column %s\n", name);
  std::exit(1);
}

std::string_view Text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string_view();
}

struct Options {
  std::string db_path, number, name;
  long repeat = 10;
  double max_seconds = 60;
};

bool ReadOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--db") options.db_path = argv[i + 1];
    else if (key == "--repeat") options.repeat = std::strtol(argv[i + 1], nullptr, 10);
    else if (key == "--number") options.number = argv[i + 1];
    else if (key == "--name") options.name = argv[i + 1];
    else if (key == "--seconds") options.max_seconds = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "bare_search: unknown option %s\n", key.c_str());
      return false;
    }
  }
  if (!options.db_path.empty() && options.repeat >= 1 && options.repeat <= 100000) return true;
  std::fprintf(stderr, "usage: %s --db FILE [--repeat N] [--number KW] [--name KW] [--seconds S]\n", argv[0]);
  return false;
}

// What the server does for one search: the statement, then the grid script.
struct Search {
  sqlite3* db;
  std::string statement, number_pattern, name_pattern;
  bool by_number, by_name;
  long long rows = 0;
  std::size_t bytes = 0;

  void Run() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, statement.c_str(), static_cast<int>(statement.size()), &stmt, nullptr) != SQLITE_OK)
      Fail(db, "prepare");
    if (by_number)
      sqlite3_bind_text(stmt, sqlite3_bind_parameter_index(stmt, ":a"), number_pattern.data(),
                        static_cast<int>(number_pattern.size()), SQLITE_STATIC);
    if (by_name)
      sqlite3_bind_text(stmt, sqlite3_bind_parameter_index(stmt, ":b"), name_pattern.data(),
                        static_cast<int>(name_pattern.size()), SQLITE_STATIC);
    const int c_number = ColumnIndex(stmt, "标准号"), c_name = ColumnIndex(stmt, "标准名称"),
              c_file = ColumnIndex(stmt, "文件名称");
    std::string script = "var mydata = [";
    long long i = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      AppendRowObject(script, ++i, Text(stmt, c_number), Text(stmt, c_name), Text(stmt, c_file));
    if (rc != SQLITE_DONE) Fail(db, "step");
    sqlite3_finalize(stmt);
    script += " ];";
    script += GridScriptTail();
    rows = i;
    bytes = script.size();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, options)) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(options.db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    Fail(db, "open");
  // The server's page cache size, so both read the table from memory.
  if (sqlite3_exec(db, "PRAGMA cache_size = 10000", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, "pragma");

  Search search{db, "select * from bz\n" + SearchFilterLine(options.number, options.name) + "\n",
                SearchPattern(options.number), SearchPattern(options.name), !options.number.empty(),
                !options.name.empty()};
  std::vector<double> times;
  const auto deadline = Clock::now() + std::chrono::duration<double>(options.max_seconds);
  // One untimed run first, so the table is in the page cache for every timed one.
  for (long run = -1; run < options.repeat && Clock::now() < deadline; ++run) {
    const auto start = Clock::now();
    search.Run();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run >= 0) times.push_back(ms);
  }
  sqlite3_close(db);
  if (times.empty()) {
    std::fprintf(stderr, "bare_search: no timed run within %g s\n", options.max_seconds);
    return 1;
  }
  std::string samples;
  for (double ms : times) {
    if (!samples.empty()) samples += ',';
    samples += std::to_string(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("median_ms=%.3f min_ms=%.3f runs=%zu rows=%lld bytes=%zu samples_ms=%s\n", times[times.size() / 2],
              times.front(), times.size(), search.rows, search.bytes, samples.c_str());
  return 0;
}
