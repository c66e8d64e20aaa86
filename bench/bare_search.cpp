// The anchor of the search benchmarks: the server's statement and grid text,
// run straight on the engine with nothing around it (no HTTP, no session,
// no dataset copying each field). With --keywords, one search for each
// number keyword of the file (one a line) in turn, each timed.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pages/search.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reports the SQLite message of the handle when there is one, else an empty detail, and ends the
// process with status 1; callers rely on it never returning.
[[noreturn]] void Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bare_search: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

// Finds a result column by name, compared case-insensitively, with the first match winning. A
// statement without that column ends the process, since the grid needs all three columns.
int ColumnIndex(sqlite3_stmt* stmt, const char* name) {
  for (int i = 0; i < sqlite3_column_count(stmt); ++i)
    if (sqlite3_stricmp(sqlite3_column_name(stmt, i), name) == 0) return i;
  std::fprintf(stderr, "bare_search: no column %s\n", name);
  std::exit(1);
}

// NULL comes back as an empty view. The view points into SQLite's row buffer, so it holds only
// until the next step or finalize of the statement. column_text is called before column_bytes so
// that the length is that of the text form.
std::string_view Text(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string_view();
}

// Defaults: ten rounds, at most sixty seconds.
struct Options {
  std::string db_path, number, name, keywords;
  long repeat = 10;
  double max_seconds = 60;
};

// Reads "--key value" pairs from argv[1] on, and an odd last argument is ignored. Returns false on
// an unknown key, or after printing usage when --db is missing or --repeat falls outside
// 1..100000; a non-numeric --repeat parses as 0 and so fails too.
bool ReadOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--db") options.db_path = argv[i + 1];
    else if (key == "--repeat") options.repeat = std::strtol(argv[i + 1], nullptr, 10);
    else if (key == "--number") options.number = argv[i + 1];
    else if (key == "--name") options.name = argv[i + 1];
    else if (key == "--keywords") options.keywords = argv[i + 1];
    else if (key == "--seconds") options.max_seconds = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "bare_search: unknown option %s\n", key.c_str());
      return false;
    }
  }
  if (!options.db_path.empty() && options.repeat >= 1 && options.repeat <= 100000) return true;
  std::fprintf(stderr, "usage: %s --db FILE [--repeat N] [--number KW | --keywords FILE] [--name KW] [--seconds S]\n",
               argv[0]);
  return false;
}

// What the server does for one search: the statement, then the grid script.
struct Search {
  // Borrowed from main, which closes it only after every Run.
  sqlite3* db;
  std::string statement, number_pattern, name_pattern;
  // Set from whether each keyword is non-empty; only a true flag binds :a or :b.
  bool by_number, by_name;
  // Figures of the latest Run, overwritten by each call.
  long long rows = 0;
  std::size_t bytes = 0;

  // Prepares the statement anew on each call, so compiling it is inside the timing. The patterns
  // are bound SQLITE_STATIC, which holds because they are members that outlive the statement,
  // finalized before Run returns.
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
    // Rows are numbered from 1 in the order SQLite returns them.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
      AppendRowObject(script, ++i, Text(stmt, c_number), Text(stmt, c_name), Text(stmt, c_file));
    // Anything other than SQLITE_DONE after the last row is an engine error and ends the run.
    if (rc != SQLITE_DONE) Fail(db, "step");
    sqlite3_finalize(stmt);
    script += " ];";
    script += GridScriptTail();
    rows = i;
    bytes = script.size();
  }
};

// A search by number only, for example number "X" with an empty name, binds :a and leaves by_name
// false.
Search MakeSearch(sqlite3* db, const std::string& number, const std::string& name) {
  return Search{db, "select * from bz\n" + SearchFilterLine(number, name) + "\n", SearchPattern(number),
                SearchPattern(name), !number.empty(), !name.empty()};
}

// The searches to run in turn: one, or one for each keyword of the file.
std::vector<Search> MakeSearches(sqlite3* db, const Options& options) {
  // Without a keyword file there is a single search from --number and --name, and either or both
  // may be empty. Once --keywords is set, --number is not used.
  if (options.keywords.empty()) return {MakeSearch(db, options.number, options.name)};
  std::vector<Search> searches;
  // A file that cannot be opened reads as empty and ends in the same message.
  std::ifstream in(options.keywords);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) searches.push_back(MakeSearch(db, line, options.name));
  if (searches.empty()) {
    std::fprintf(stderr, "bare_search: no keywords in %s\n", options.keywords.c_str());
    std::exit(1);
  }
  return searches;
}

// Takes the times by value: the samples are listed in run order before the sort, which only the
// copy sees. Needs at least one time. The median is the upper middle for an even count, so sorted
// 1,2,3,4 ms gives 3.
void PrintTimes(std::vector<double> times, long long rows, std::size_t bytes) {
  std::string samples;
  double total = 0;
  for (double ms : times) {
    if (!samples.empty()) samples += ',';
    samples += std::to_string(ms);
    total += ms;
  }
  std::sort(times.begin(), times.end());
  std::printf("median_ms=%.3f mean_ms=%.4f min_ms=%.3f runs=%zu rows=%lld bytes=%zu samples_ms=%s\n",
              times[times.size() / 2], total / static_cast<double>(times.size()), times.front(), times.size(), rows,
              bytes, samples.c_str());
}

}  // namespace

// Exits with status 2 for misuse, 1 for a failed or untimed run, and 0 with one line of figures.
int main(int argc, char** argv) {
  Options options;
  if (!ReadOptions(argc, argv, options)) return 2;
  sqlite3* db = nullptr;
  // Opened read-only with no mutex, as only this thread uses the handle.
  if (sqlite3_open_v2(options.db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    Fail(db, "open");
  // The server's page cache size, so both read the table from memory.
  if (sqlite3_exec(db, "PRAGMA cache_size = 10000", nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, "pragma");

  std::vector<Search> searches = MakeSearches(db, options);
  std::vector<double> times;
  long long rows = 0;
  // The deadline counts from here, so the warm-up run spends from the same budget.
  const auto deadline = Clock::now() + std::chrono::duration<double>(options.max_seconds);
  // One untimed run first, so the table is in the page cache for every timed one.
  searches.front().Run();
  // Each round runs every search once. The deadline is checked before each search, so the last
  // round may stop part way. With --repeat 10 and three keywords, at most 30 times are taken.
  for (long run = 0; run < options.repeat && Clock::now() < deadline; ++run)
    for (std::size_t k = 0; k < searches.size() && Clock::now() < deadline; ++k) {
      const auto start = Clock::now();
      searches[k].Run();
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      // Summed over timed runs only, for the mean below.
      rows += searches[k].rows;
    }
  sqlite3_close(db);
  if (times.empty()) {
    std::fprintf(stderr, "bare_search: no timed run within %g s\n", options.max_seconds);
    return 1;
  }
  // With one search its rows; with several the mean.
  const long long shown_rows = searches.size() == 1 ? searches.front().rows : rows / static_cast<long long>(times.size());
  // The byte count is that of the first search's latest run, whatever the number of keywords.
  PrintTimes(std::move(times), shown_rows, searches.front().bytes);
  return 0;
}
