// Import of a CSV as 导入 does it: the file read and the preview worked out,
// then 确认导入 (the writing, in one transaction), on the
// shared connection the server uses, with its settings.
//
//   bench_import DB CSV
// prints: rows=N written=N preview_ms=X write_ms=Y total_ms=Z
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "data/connection.h"
#include "pages/import_plan.h"
#include "records/schema.h"
#include "records/store.h"

namespace {

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_import DB CSV\n");
    return 2;
  }
  data::TFDConnection connection;
  connection.Params["DriverID"] = "SQLite";
  connection.Params["Database"] = argv[1];
  connection.AfterConnect = [](sqlite3* db) { records::Migrate(db); };
  data::RegisterConnection(&connection);
  try {
    // Opened and migrated before the clock starts, as in a running server.
    records::WithDatabase("SQLite", [](sqlite3*) {});
    std::ifstream in(argv[2], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto start = std::chrono::steady_clock::now();
    const imports::Sheet sheet = imports::ReadSpreadsheet("bench.csv", bytes);
    const imports::Plan plan = imports::PreviewOn(connection, sheet);
    const double preview_ms = MsSince(start);
    const auto write_start = std::chrono::steady_clock::now();
    const imports::Confirmed confirmed = imports::ConfirmOn(connection, sheet, plan, {"bench", std::time(nullptr)});
    const double write_ms = MsSince(write_start);
    std::printf("rows=%zu written=%zu refused=%zu preview_ms=%.1f write_ms=%.1f total_ms=%.1f\n", plan.rows.size(),
                confirmed.written, plan.refused, preview_ms, write_ms, preview_ms + write_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_import: %s\n", e.what());
    data::UnregisterConnection(&connection);
    return 1;
  }
  data::UnregisterConnection(&connection);
  return 0;
}
