/*
 * Tests the records store against a file shaped like a laboratory's existing one: migration adding
 * the norvaly tables, history written through a TFDTable's OnChangeWritten hook, changes by other
 * programs, deletion to the archive and restore, reviews, status checks, and the JSON texts kept
 * in history. The RecordsDb fixture migrates on every connect and opens BZ with cached updates,
 * hooked to RecordWrittenChange for a given user. ApplyUpdates therefore writes the rows and their
 * history lines together. History() renders lines oldest first as "action user
 * field:before>after", with ~ for null.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/statement.h"
#include "data/table.h"
#include "records/schema.h"
#include "records/store.h"
#include "tests/support/db.h"
#include "tests/support/history.h"

namespace {

// The connection name shared by the fixture's tables and its WithDatabase calls.
constexpr const char* kConnection = "RecordsTest";
// Every actor in these tests writes at this time. The review test also uses it less 400 and 300
// days.
constexpr std::time_t kNow = 1797000000;  // 2026-12-12

// A laboratory's file as it was before our tables: BZ with a column of its
// own and power, nothing else.
const char* const kLaboratoryFile =
    "CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT, 备注 TEXT DEFAULT '');"
    "CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER);"
    "INSERT INTO BZ VALUES ('GB/T 1.1-2020', '标准化工作导则', '公用', 'gb1.pdf', 'x');"
    "INSERT INTO BZ VALUES ('GB 2-2001', '二号', '检测部', NULL, NULL);"
    "INSERT INTO BZ VALUES ('GB 3-2003', '三号', '检验部', '3.pdf', '');"
    "INSERT INTO power VALUES ('li', 'pw', '李', '资料编辑', 10);";

// Reads the whole file as raw bytes, so a second start can be shown to write nothing.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RecordsDb : public support::DbTest {
 protected:
  RecordsDb() : DbTest({.schema = kLaboratoryFile, .connection_name = kConnection}) {}
  void SetUp() override {
    DbTest::SetUp();
    // Migration runs each time the connection opens.
    connection_.AfterConnect = [](sqlite3* db) { records::Migrate(db); };
  }

  // Each change that ApplyUpdates writes is passed to RecordWrittenChange with the given user and
  // kNow.
  std::unique_ptr<data::TFDTable> OpenTable(const std::string& user = "li") {
    auto t = std::make_unique<data::TFDTable>("ADOTable1");
    t->ConnectionName = kConnection;
    t->TableName = "BZ";
    t->CachedUpdates = true;
    t->OnChangeWritten = [user](const data::TWrittenChange& c) { records::RecordWrittenChange(c, {user, kNow}); };
    t->Open();
    return t;
  }
  // An editor changes one field of a record and saves it.
  void SaveField(const std::string& user, const std::string& number, const std::string& field,
                 const std::string& value) {
    // SaveField fails the test when the number is absent or ApplyUpdates reports any failure.
    auto t = OpenTable(user);
    ASSERT_TRUE(t->Locate("标准号", number, 0)) << number;
    t->Edit();
    t->FieldByName(field).SetAsString(value);
    t->Post();
    ASSERT_EQ(t->ApplyUpdates(-1), 0);
  }
  template <typename F>
  auto Db(F&& f) {
    return records::WithDatabase(kConnection, f);
  }
  // History of a 标准号 as "action user field:before>after;..." lines, oldest first.
  std::vector<std::string> History(const std::string& number) { return support::HistoryLines(kConnection, number); }
  void SetStatus(const std::string& number, const std::string& status, const std::string& replaced_by = "") {
    records::Status s;
    s.number = number;
    s.status = status;
    s.replaced_by = replaced_by;
    // The control number is KZ- plus the standard number, and the status is written by li.
    s.control_no = "KZ-" + number;
    Db([&](sqlite3* db) { return records::WriteStatus(db, s, {"li", kNow}); });
  }
};

TEST_F(RecordsDb, MigratesAnExistingFileWithoutTouchingItsTablesAndASecondStartChangesNothing) {
  // Reads straight from the file with its own connection, before the fixture first connects.
  auto on_file = [&](const std::string& sql) {
    std::vector<std::string> out;
    const auto rows = support::TrySelect(path_, sql);
    for (const auto& row : rows.value()) out.push_back(support::Joined(row, "~"));
    return out;
  };
  const auto before = on_file("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  const auto rows = on_file("SELECT rowid, * FROM BZ");
  connection_.SetConnected(true);
  EXPECT_TRUE(records::Current().ready) << records::Current().reason;
  EXPECT_EQ(Query("SELECT value FROM norvaly_meta WHERE key = 'schema_version'"), std::to_string(records::kSchemaVersion));
  EXPECT_EQ(Select("SELECT rowid, * FROM BZ"), rows);
  // Only norvaly tables are new: the BZ rows and rowids and every other table's SQL are as they
  // were before migration.
  auto after = Select("SELECT type, name, sql FROM sqlite_master WHERE tbl_name NOT LIKE 'norvaly%' ORDER BY name");
  EXPECT_EQ(after, before);
  connection_.SetConnected(false);
  const std::string bytes = FileBytes(path_);
  connection_.SetConnected(true);
  EXPECT_TRUE(records::Current().ready);
  connection_.SetConnected(false);
  EXPECT_EQ(FileBytes(path_), bytes) << "a second start wrote to the file";
}

// A file our first version made, with its lines, gets the table of
// disabled users and keeps everything else.
TEST_F(RecordsDb, AFileAtTheFirstVersionIsBroughtUpToDate) {
  connection_.SetConnected(true);
  // A status line is written at the current version. Then the user table is dropped and the
  // version set to 1, so the next connect must migrate from version 1. It recreates norvaly_user
  // empty, sets version 2, and keeps the status and its one history line.
  SetStatus("GB 2-2001", "废止");
  ExecConnected("DROP TABLE norvaly_user; UPDATE norvaly_meta SET value = '1' WHERE key = 'schema_version';");
  connection_.SetConnected(false);
  connection_.SetConnected(true);
  EXPECT_TRUE(records::Current().ready) << records::Current().reason;
  EXPECT_EQ(Query("SELECT value FROM norvaly_meta WHERE key = 'schema_version'"), "2");
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_user"), "0");
  EXPECT_EQ(Query("SELECT status FROM norvaly_status WHERE number = 'GB 2-2001'"), "废止");
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_history"), "1");
}

TEST_F(RecordsDb, FilesItCannotMigrateLeaveTheTablesAsTheyWereAndSayWhy) {
  struct Case {
    const char* name;
    std::string sql;
    const char* reason_part;
  };
  // The migration refuses two files: one whose version is newer than the program knows, and one
  // with a norvaly_status already in another shape. The reason names each, and the schema stays as
  // it was.
  const std::vector<Case> cases = {
      {"newer program", "CREATE TABLE norvaly_meta (key TEXT PRIMARY KEY, value TEXT);"
                        "INSERT INTO norvaly_meta VALUES ('schema_version', '7');", "较新版本"},
      {"a table in the way", "CREATE TABLE norvaly_status (x);", "无法建立"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild(std::string(kLaboratoryFile) + c.sql);
    const auto before = Select("SELECT name, sql FROM sqlite_master ORDER BY name");
    EXPECT_FALSE(records::Current().ready);
    EXPECT_NE(records::Current().reason.find(c.reason_part), std::string::npos) << records::Current().reason;
    EXPECT_EQ(Select("SELECT name, sql FROM sqlite_master ORDER BY name"), before);
    // The register's own table still works as ever.
    auto t = OpenTable();
    // With records not ready the hook is dropped, and BZ still saves through the table.
    t->OnChangeWritten = nullptr;
    t->Edit();
    t->FieldByName("标准名称").SetAsString("改");
    t->Post();
    EXPECT_EQ(t->ApplyUpdates(-1), 0);
  }
  // A file opened only for reading is used as it is.
  connection_.SetConnected(false);
  // Migrate on a read-only connection reports not ready, with a reason mentioning 只能读取.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const auto outcome = records::Migrate(db);
  sqlite3_close(db);
  EXPECT_FALSE(outcome.ready);
  EXPECT_NE(outcome.reason.find("只能读取"), std::string::npos) << outcome.reason;
}

// A rename carries the status row and the history to the new number: both lines show under GB
// 2-2021, none under the old number, and no status row keeps the old number. Appending an empty
// record writes a 新增 line with a null number.
TEST_F(RecordsDb, EachSavedChangeIsRecordedAndARenameCarriesStatusReviewsAndHistory) {
  SetStatus("GB 2-2001", "待确认");
  auto t = OpenTable();
  ASSERT_TRUE(t->Locate("标准号", "GB 2-2001", 0));
  t->Edit();
  t->FieldByName("标准号").SetAsString("GB 2-2021");
  t->FieldByName("文件名称").SetAsString("2.pdf");
  t->Post();
  ASSERT_EQ(t->ApplyUpdates(-1), 0) << t->PendingErrors().front();
  EXPECT_EQ(History("GB 2-2021"),
            (std::vector<std::string>{"状态 li 状态:现行>待确认 受控编号:~>KZ-GB 2-2001",
                                      "修改 li 标准号:GB 2-2001>GB 2-2021 文件名称:~>2.pdf"}));
  EXPECT_TRUE(History("GB 2-2001").empty());
  EXPECT_EQ(Query("SELECT status || ' ' || control_no FROM norvaly_status WHERE number = 'GB 2-2021'"),
            "待确认 KZ-GB 2-2001");
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_status WHERE number = 'GB 2-2001'"), "0");

  t->Append();
  t->Post();
  ASSERT_EQ(t->ApplyUpdates(-1), 0);
  EXPECT_EQ(Query("SELECT action || ' ' || coalesce(number, '~') FROM norvaly_history ORDER BY id DESC LIMIT 1"),
            "新增 ~");
}

TEST_F(RecordsDb, AChangeByAnotherProgramIsShownAsSuchAndNeverPutOnTheEditor) {
  SaveField("li", "GB 3-2003", "标准名称", "三号（修订）");
  // ExecConnected changes BZ without the hook, as another program would.
  ExecConnected("UPDATE BZ SET 使用部门 = '鉴定部' WHERE 标准号 = 'GB 3-2003'");
  // Shown before anyone saves again, from the file as it is now.
  const auto [shown, shown_to_a_page_that_read_before] = Db([&](sqlite3* db) {
    data::Statement row(db, "SELECT * FROM BZ WHERE 标准号 = 'GB 3-2003'");
    row.Step();
    std::vector<std::string> columns;
    std::vector<std::optional<std::string>> values;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      columns.push_back(row.ColumnName(i));
      values.push_back(row.NullableText(i));
    }
    // With the last line id as of the read, the field that differs from the recorded state shows
    // as an unrecorded line by kOtherProgram. With id 0 the read counts as older than the history,
    // and its first line is not marked unrecorded.
    return std::pair(records::ReadHistory(db, "GB 3-2003", "", records::ReadRecord{columns, values, records::LastLineId(db)}),
                     records::ReadHistory(db, "GB 3-2003", "", records::ReadRecord{columns, values, 0}));
  });
  ASSERT_FALSE(shown.empty());
  EXPECT_TRUE(shown[0].unrecorded);
  EXPECT_FALSE(shown_to_a_page_that_read_before[0].unrecorded) << "an older read is no change of anybody's";
  EXPECT_EQ(shown[0].user, records::kOtherProgram);
  ASSERT_EQ(shown[0].changes.size(), 1u);
  EXPECT_EQ(shown[0].changes[0].field, "使用部门");

  // The next hooked save first writes the other program's change as its own 其他程序修改 line, then
  // wang's change.
  SaveField("wang", "GB 3-2003", "文件名称", "3b.pdf");
  EXPECT_EQ(History("GB 3-2003"),
            (std::vector<std::string>{"修改 li 标准名称:三号>三号（修订）",
                                      std::string("其他程序修改 ") + records::kOtherProgram + " 使用部门:检验部>鉴定部",
                                      "修改 wang 文件名称:3.pdf>3b.pdf"}));
}

// A 新增 line keeps the record in its changes alone; what another program
// changes afterwards is still told from it.
TEST_F(RecordsDb, AChangeByAnotherProgramAfterANewRecordIsToldFromItsLine) {
  // A 新增 line stores no snapshot. The other program's later change is still found by comparing
  // with the values in that line's changes. 备注 shows ~> followed by nothing because its column
  // default is ''.
  auto t = OpenTable();
  t->Append();
  t->FieldByName("标准号").SetAsString("GB 9-2026");
  t->FieldByName("使用部门").SetAsString("检验部");
  t->Post();
  ASSERT_EQ(t->ApplyUpdates(-1), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_history WHERE number = 'GB 9-2026' AND snapshot IS NULL"), "1");
  ExecConnected("UPDATE BZ SET 使用部门 = '鉴定部', 文件名称 = '9.pdf' WHERE 标准号 = 'GB 9-2026'");
  SaveField("wang", "GB 9-2026", "标准名称", "九号");
  EXPECT_EQ(History("GB 9-2026"),
            (std::vector<std::string>{"新增 li 标准号:~>GB 9-2026 使用部门:~>检验部 备注:~>",
                                      std::string("其他程序修改 ") + records::kOtherProgram +
                                          " 使用部门:检验部>鉴定部 文件名称:~>9.pdf",
                                      "修改 wang 标准名称:~>九号"}));
}

TEST_F(RecordsDb, ADeletedRecordGoesToTheArchiveAndComesBackWithItsStatus) {
  // Deleting moves the row to the archive and drops its status. Restoring puts back every column
  // and the status and adds a 恢复 line by the restorer.
  SetStatus("GB/T 1.1-2020", "被代替", "GB/T 1.1-2025");
  auto t = OpenTable();
  ASSERT_TRUE(t->Locate("标准号", "GB/T 1.1-2020", 0));
  t->Delete();
  ASSERT_EQ(t->ApplyUpdates(-1), 0);
  EXPECT_EQ(Query("SELECT count(*) FROM BZ WHERE 标准号 = 'GB/T 1.1-2020'"), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_status WHERE number = 'GB/T 1.1-2020'"), "0");
  const auto archive = Db([](sqlite3* db) { return records::ReadArchive(db); });
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0].number, "GB/T 1.1-2020");
  EXPECT_EQ(archive[0].deleted_by, "li");

  Db([&](sqlite3* db) { records::RestoreArchived(db, archive[0].id, {"admin", kNow}); });
  EXPECT_EQ(Query("SELECT 标准名称 || '|' || 文件名称 || '|' || 备注 FROM BZ WHERE 标准号 = 'GB/T 1.1-2020'"),
            "标准化工作导则|gb1.pdf|x");
  EXPECT_EQ(Query("SELECT status || ' ' || replaced_by FROM norvaly_status WHERE number = 'GB/T 1.1-2020'"),
            "被代替 GB/T 1.1-2025");
  EXPECT_TRUE(History("GB/T 1.1-2020").back().starts_with("恢复 admin")) << History("GB/T 1.1-2020").back();
  // Once only, and never beside a record that took the number meanwhile.
  EXPECT_THROW(Db([&](sqlite3* db) { records::RestoreArchived(db, archive[0].id, {"admin", kNow}); }), data::Error);
  // GB 2-2001 is deleted, and its number is then inserted again outside the hook. Restoring the
  // archived copy throws, and BZ keeps the single new row.
  t = OpenTable();
  ASSERT_TRUE(t->Locate("标准号", "GB 2-2001", 0));
  t->Delete();
  ASSERT_EQ(t->ApplyUpdates(-1), 0);
  ExecConnected("INSERT INTO BZ (标准号) VALUES ('GB 2-2001')");
  const auto id = Db([](sqlite3* db) { return records::ReadArchive(db)[0].id; });
  EXPECT_THROW(Db([&](sqlite3* db) { records::RestoreArchived(db, id, {"admin", kNow}); }), data::Error);
  EXPECT_EQ(Query("SELECT count(*) FROM BZ WHERE 标准号 = 'GB 2-2001'"), "1");
}

TEST_F(RecordsDb, AFailingRecordOfHistoryLeavesTheChangePendingAndNothingWritten) {
  auto t = OpenTable();
  // The hook records history and then throws. ApplyUpdates reports one failure with the thrown
  // message, and neither the BZ change nor the history line is kept.
  t->OnChangeWritten = [](const data::TWrittenChange& c) {
    records::RecordWrittenChange(c, {"li", kNow});
    throw data::Error("disk full");
  };
  ASSERT_TRUE(t->Locate("标准号", "GB 2-2001", 0));
  t->Edit();
  t->FieldByName("标准名称").SetAsString("新");
  t->Post();
  EXPECT_EQ(t->ApplyUpdates(-1), 1);
  EXPECT_EQ(t->PendingErrors(), std::vector<std::string>{"disk full"});
  EXPECT_EQ(Query("SELECT 标准名称 FROM BZ WHERE 标准号 = 'GB 2-2001'"), "二号");
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_history"), "0");
  // With a plain hook, the change still pending applies on the next ApplyUpdates and gives exactly
  // one history line.
  t->OnChangeWritten = [](const data::TWrittenChange& c) { records::RecordWrittenChange(c, {"li", kNow}); };
  EXPECT_EQ(t->ApplyUpdates(-1), 0);
  EXPECT_EQ(Query("SELECT 标准名称 FROM BZ WHERE 标准号 = 'GB 2-2001'"), "新");
  EXPECT_EQ(History("GB 2-2001"), std::vector<std::string>{"修改 li 标准名称:二号>新"});
}

TEST_F(RecordsDb, ReviewsAreWrittenAllOrNoneAndSetTheStatusTheyFound) {
  // Lists the standards due under a 12-month period at the given time, each marked (never) or with
  // its last review date.
  const auto due = [&](std::time_t now) {
    std::string numbers;
    for (const auto& d : Db([&](sqlite3* db) { return records::DueForReview(db, 12, now); }))
      numbers += d.number + (d.last_reviewed.empty() ? "(never) " : "(" + d.last_reviewed + ") ");
    return numbers;
  };
  // No standard has been reviewed yet, so all three are due, in number order.
  EXPECT_EQ(due(kNow), "GB 2-2001(never) GB 3-2003(never) GB/T 1.1-2020(never) ");
  // A batch is written whole or not at all. 被代替 without a replacing standard, or a number missing
  // from BZ, throws, and nothing reaches the review or history tables.
  const std::vector<records::Review> bad = {{"GB 2-2001", "现行有效", "", ""}, {"GB 3-2003", "被代替", "", ""}};
  EXPECT_THROW(Db([&](sqlite3* db) { records::WriteReviews(db, bad, {"li", kNow}); }), data::Error);
  EXPECT_THROW(Db([&](sqlite3* db) { records::WriteReviews(db, {{"GB 9", "现行有效", "", ""}}, {"li", kNow}); }),
               data::Error);
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_review"), "0");
  EXPECT_EQ(Query("SELECT count(*) FROM norvaly_history"), "0");

  const std::vector<records::Review> good = {{"GB 2-2001", "现行有效", "", "核对网站"},
                                             {"GB 3-2003", "被代替", "GB 3-2023", ""}};
  // Reviewed 400 days before kNow, this is past 12 months at kNow but only 100 days old at kNow
  // less 300 days, hence the empty list there.
  Db([&](sqlite3* db) { records::WriteReviews(db, good, {"li", kNow - 400 * 86400}); });
  // 已废止 stores status 废止. 现行有效 leaves no status row, so norvaly_status holds only two standards.
  Db([&](sqlite3* db) { records::WriteReviews(db, {{"GB/T 1.1-2020", "已废止", "", ""}}, {"li", kNow}); });
  EXPECT_EQ(Query("SELECT group_concat(number || ':' || status, ' ') FROM "
                  "(SELECT * FROM norvaly_status ORDER BY number)"),
            "GB 3-2003:被代替 GB/T 1.1-2020:废止");
  // Reviewed 400 days ago: due again; obsolete standards are not.
  EXPECT_EQ(due(kNow).substr(0, 10), "GB 2-2001(");
  EXPECT_EQ(due(kNow).find("GB 3"), std::string::npos);
  EXPECT_EQ(due(kNow - 300 * 86400), "");
  // Three standards in all, one overdue (GB 2-2001). by_status has 现行 at index 0 and 废止 at index
  // 2, each with one.
  const auto summary = Db([](sqlite3* db) { return records::Summarise(db, 12, kNow); });
  EXPECT_EQ(summary.total, 3);
  EXPECT_EQ(summary.overdue, 1);
  EXPECT_EQ(summary.by_status[0], (std::pair<std::string, long long>{"现行", 1}));
  EXPECT_EQ(summary.by_status[2], (std::pair<std::string, long long>{"废止", 1}));
  EXPECT_EQ(History("GB 3-2003").front(), "查新 li 查新结果:~>被代替 被代替标准:~>GB 3-2023");
}

// CheckStatus returns an empty text only for a status among the accepted words and an effective
// date that is empty or a real yyyy-mm-dd. So 2023-02-29, month 13, a one-digit month, markup, 作废,
// an empty status and 1899-12-31 are all refused.
TEST(RecordsStatus, ValuesAreCheckedBeforeTheyAreStored) {
  struct Case {
    const char* status;
    const char* date;
    bool ok;
  };
  const Case cases[] = {
      {"现行", "", true},          {"即将实施", "2024-02-29", true}, {"废止", "2023-02-29", false},
      {"现行", "2024-13-01", false}, {"现行", "2024-1-01", false},   {"现行", "<b>", false},
      {"作废", "", false},          {"", "", false},                  {"待确认", "1899-12-31", false},
  };
  for (const auto& c : cases) {
    records::Status s;
    s.number = "GB 1";
    s.status = c.status;
    s.effective = c.date;
    EXPECT_EQ(records::CheckStatus(s).empty(), c.ok) << c.status << " " << c.date;
  }
}

}  // namespace

// History's texts are what the JSON library writes, whatever a cell holds:
// quotes, control characters, bytes that are not UTF-8.
TEST_F(RecordsDb, HistoryStoresAnyCellAsTheJsonLibraryWritesIt) {
  using Json = nlohmann::ordered_json;
  // For each cell value an insert and a modify are recorded through RecordWrittenChange. The
  // stored changes and snapshot must equal nlohmann ordered_json dumps of the same data.
  const std::vector<std::string> columns = {"标准号", "标准名称", "使用部门", "文件名称", "备注"};
  const std::vector<std::string> cells = {"引号\"与\\反斜杠/", "\b\t\n\f\r", std::string("\0\x01\x0b\x1f\x7f", 5),
                                          "坏\xff字节", "截断\xe4\xb8", "\xed\xa0\x80代理", "表情😀", ""};
  // Each value gets its own number, "T " and the index, so the lines of one case can be selected
  // alone.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string number = "T " + std::to_string(i);
    const std::vector<std::optional<std::string>> after = {number, cells[i], std::nullopt, "", cells[i]};
    const std::vector<std::optional<std::string>> before = {number, "旧", std::nullopt, std::nullopt, std::nullopt};
    Db([&](sqlite3* db) {
      records::RecordWrittenChange({data::ukInsert, columns, nullptr, &after, db}, {"li", kNow});
      records::RecordWrittenChange({data::ukModify, columns, &before, &after, db}, {"li", kNow});
    });
    Json snapshot = Json::object(), added = Json::array(), changed = Json::array();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      snapshot[columns[c]] = after[c] ? Json(*after[c]) : Json(nullptr);
      // An insert lists only non-null columns, each with a null before.
      if (after[c]) added.push_back(Json::array({columns[c], nullptr, *after[c]}));
      // A modify lists only columns whose value differs from before.
      if (after[c] != before[c])
        changed.push_back(Json::array({columns[c], before[c] ? Json(*before[c]) : Json(nullptr), *after[c]}));
    }
    // The dump is compact, keeps non-ASCII text as is, and replaces bytes that are not UTF-8, as
    // history is expected to store them.
    const auto dump = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
    const auto line = [&](const char* action, const char* column) {
      // The number holds only ASCII digits after "T ", so splicing it into the query text is
      // exact.
      return Query(std::string("SELECT ") + column + " FROM norvaly_history WHERE number = '" + number +
                   "' AND action = '" + action + "'");
    };
    SCOPED_TRACE(i);
    EXPECT_EQ(line("新增", "changes"), dump(added));
    EXPECT_EQ(line("修改", "changes"), dump(changed));
    EXPECT_EQ(line("修改", "snapshot"), dump(snapshot));
  }
}
