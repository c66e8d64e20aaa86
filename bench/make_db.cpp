// Writes a database of generated standards for bench/run.sh. Fixed seed, so
// every run measures the same rows; the keywords run.sh uses are built in
// at known rates: "JB/T 4" in about 1% of numbers, "试验" in about 80% of
// names.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A 64-bit xor-shift generator. Every Random starts from the same state and InsertStandards makes
// one per run, so each run draws the same stream. The state must stay nonzero, because shifts and
// xors of zero stay zero.
struct Random {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // n must be nonzero. The result is 0..n-1, so Below(3) == 0 holds about one time in three.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  template <std::size_t N>
  const char* Pick(const char* const (&items)[N]) { return items[Below(N)]; }
};

const char* const kPrefixes[] = {"GB/T", "GB", "JB/T", "HG/T", "QB/T", "YD/T", "SN/T", "HJ", "DL/T", "NB/T"};
const char* const kProducts[] = {
    "电线电缆", "塑料管材", "钢筋混凝土用钢", "家用电器", "汽车安全玻璃", "建筑防水卷材",
    "陶瓷砖", "橡胶密封件", "铝合金建筑型材", "医用防护口罩", "锂离子蓄电池", "低压断路器",
    "道路照明灯具", "实木复合地板", "纺织品", "建筑涂料", "通用硅酸盐水泥", "玻璃纤维增强塑料",
    "光伏组件", "固定式压力容器", "金属材料", "水质", "土壤和沉积物", "食品接触材料"};
const char* const kAspects[] = {"拉伸性能", "耐热性能", "阻燃性能", "尺寸偏差", "电气强度", "耐腐蚀性能",
                                "人工气候老化", "硬度", "燃烧性能", "化学成分", "重金属含量", "抗冲击性能"};
const char* const kOtherEndings[] = {"技术条件", "通用规范", "检验规则", "测定方法"};
const char* const kDepartments[] = {"检测部", "检验部", "鉴定部", "公用", "化学室", "力学室"};

// OK, DONE and ROW all count as success, so one helper can wrap exec, prepare and step results.
// Any other code prints SQLite's message and ends the process with status 1.
void Check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "make_db: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

// One generated row: number, name and file; the department is picked on insert.
struct Standard {
  std::string number, name, file;
};

// Draws happen in a fixed order (prefix, serial, optional part, year, product, part, aspect,
// ending, file), so changing any draw shifts every later row. Example: "JB/T", then
// Below(90000)=2345 gives 12345, then Below(3)=0 and Below(9)=2 give ".3", then Below(35)=17 gives
// "-2007", making "JB/T 12345.3-2007".
Standard MakeStandard(Random& random) {
  Standard out;
  out.number = random.Pick(kPrefixes);
  out.number += ' ';
  // The serial is always five digits, 10000..99999.
  out.number += std::to_string(10000 + random.Below(90000));
  if (random.Below(3) == 0) {
    out.number += '.';
    out.number += std::to_string(1 + random.Below(9));
  }
  out.number += '-';
  // Years run from 1990 to 2024.
  out.number += std::to_string(1990 + random.Below(35));

  out.name = random.Pick(kProducts);
  out.name += ' ';
  if (random.Below(2) == 0) {
    out.name += "第";
    out.name += std::to_string(1 + random.Below(9));
    out.name += "部分：";
  }
  out.name += random.Pick(kAspects);
  out.name += "的";
  // Below(5) != 0 holds four times in five; the other fifth takes one of the other endings.
  out.name += random.Below(5) != 0 ? "试验方法" : random.Pick(kOtherEndings);

  // Files are uploaded later than records are made: some have none yet.
  if (random.Below(10) != 0) {
    // The file name is the number with '/' and spaces dropped, e.g. "JB/T 12345.3-2007" gives
    // "JBT12345.3-2007.pdf". A row without a file keeps an empty string, which is stored as empty
    // text, not NULL.
    for (char c : out.number)
      if (c != '/' && c != ' ') out.file += c;
    out.file += ".pdf";
  }
  return out;
}

void CreateTables(sqlite3* db) {
  // The table and column names are the ones the benchmarks and the server query; the Chinese
  // column names must match them exactly.
  Exec(db, "CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT)");
  Exec(db, "CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER)");
  Exec(db,
       "INSERT INTO power VALUES ('admin', 'admin123', '系统管理员', '管理员', 1024),"
       "('viewer', 'viewer123', '李查看', '普通用户', 100)");
}

// One prepared statement is reused for every row: it is reset after each step, and the next row's
// binds replace the old values. The three row strings are bound TRANSIENT because `row` is
// destroyed at the end of each pass. The department is STATIC because the array lives for the
// whole program.
void InsertStandards(sqlite3* db, long rows) {
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO BZ VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr), db, "prepare");
  Random random;
  for (long i = 0; i < rows; ++i) {
    const Standard row = MakeStandard(random);
    sqlite3_bind_text(insert, 1, row.number.data(), static_cast<int>(row.number.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, row.name.data(), static_cast<int>(row.name.size()), SQLITE_TRANSIENT);
    // The department is drawn after MakeStandard's own draws, so it takes its place in the same
    // seeded stream.
    sqlite3_bind_text(insert, 3, random.Pick(kDepartments), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, row.file.data(), static_cast<int>(row.file.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DB ROWS\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  // Text that is not a number parses as 0, which the range check then rejects.
  const long rows = std::strtol(argv[2], nullptr, 10);
  if (rows <= 0 || rows > 10'000'000) {
    std::fprintf(stderr, "make_db: ROWS must be 1..10000000\n");
    return 2;
  }
  // An old file is removed first; otherwise CREATE TABLE would fail on the existing tables.
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  // With no journal and no syncing, a crash can leave the file unusable. The file is only
  // generated output, so a failed run is simply run again.
  Exec(db, "PRAGMA journal_mode = OFF");
  Exec(db, "PRAGMA synchronous = OFF");
  // One transaction covers the table creation and every insert.
  Exec(db, "BEGIN");
  CreateTables(db);
  InsertStandards(db, rows);
  Exec(db, "COMMIT");
  Check(sqlite3_close(db), db, "close");
  return 0;
}
