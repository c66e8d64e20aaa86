/*
 * Exercises TFDTable, a dataset over table BZ with cached updates. Edit, Append, Delete and Post
 * change only the records held in memory and count as pending changes; ApplyUpdates writes them,
 * and any rejected or stale change stays pending with its error. The fixtures share one connection
 * registered under their own name. Helpers render rows as space-joined text, with "~" for NULL, so
 * whole states compare as strings. Tests cover every operation from every state, notifications,
 * constraints and triggers, locked files, competing editors, declared keys, row blocks shared
 * between tables, and keys of every storage type.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/connection.h"
#include "data/query.h"
#include "data/table.h"
#include "tests/support/db.h"

namespace {

using data::TFDTable;

// This is the name the fixture registers its connection under, and every table made here uses it.
constexpr const char* kConnection = "TableTest";
// Delete throws this message on a dataset with no records; it names the table by its component
// name.
const std::string kEmptyError = "ADOTable1: Cannot perform this operation on an empty dataset";

// NULL is shown as "~", the same mark Keys uses, so dataset rows and file rows compare as equal
// strings.
std::string Cell(const std::optional<std::string>& value) { return value ? *value : "~"; }

// Cells are joined by single spaces with none in front: {"A1","B2"} gives "A1 B2", and an empty
// list gives "".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The 标准号 of the current record; "" when there is none, "~" when NULL.
std::string Current(TFDTable& t) {
  // A negative RecNo means there is no current record, as in an empty or closed dataset.
  if (t.RecNo() < 0) return "";
  auto field = t.FieldByName("标准号");
  return field.IsNull() ? "~" : field.AsString();
}

// Lists the column over all records in dataset order, such as "A1 B2 C3"; an empty dataset gives
// "".
std::string Rows(TFDTable& t, const std::string& column = "标准号") {
  std::vector<std::string> rows;
  const int index = t.FieldIndex(column);
  for (int i = 0; i < t.RecordCount(); ++i) rows.push_back(Cell(t.ValueAt(i, index)));
  return Join(rows);
}

// A connection name of its own, so tests sharing the process-wide registry
// cannot meet.
class TableDb : public support::DbTest {
 protected:
  TableDb() : DbTest({.connection_name = kConnection, .in_memory = true}) {}

  // CachedUpdates keeps changes in the dataset until ApplyUpdates, and UpdateTableName is the
  // table they are written to.
  std::unique_ptr<TFDTable> MakeTable() {
    auto t = std::make_unique<TFDTable>("ADOTable1");
    t->ConnectionName = kConnection;
    t->TableName = "BZ";
    t->UpdateOptions.UpdateTableName = "BZ";
    t->CachedUpdates = true;
    return t;
  }

  // Through the shared connection: it holds its file lock once used.
  void Exec(const std::string& sql) { ExecConnected(sql); }
  // Queries through a raw engine handle instead of the shared connection. A failed query is
  // reported with the engine's message and treated as no rows.
  static std::vector<std::string> SelectOn(sqlite3* db, const std::string& sql) {
    auto rows = support::TrySelectOn(db, sql);
    EXPECT_TRUE(rows) << sqlite3_errmsg(db);
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<support::Row>{})) out.push_back(support::Joined(row, "~"));
    return out;
  }
  // Gives the file's 标准号 values in rowid order as one string, in the same form Rows gives for a
  // dataset.
  std::string Keys() { return Join(Select("SELECT coalesce(标准号, '~') FROM BZ ORDER BY rowid")); }
};

constexpr const char* kSchema = "CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT)";

// Every operation from every state. current: 标准号 of the current record,
// alternatives split by '|'. written: BZ after the operation, nullptr when
// it must write nothing.
struct OperationCase {
  // start is a key of starts and op a key of ops.
  std::string start, op;
  data::TDataSetState state;
  // current lists the allowed keys of the current record; rows gives 标准号 of every record after op,
  // space-joined.
  std::string current, rows;
  // changes is the expected ChangeCount, and notifications is how many OnStateChange calls op
  // alone causes.
  int changes, notifications;
  const char* written = nullptr;
  // error is the what() of the data::Error op must throw; it is empty when op must not throw.
  std::string error = {};
};

TEST_F(TableDb, EveryOperationFromEveryState) {
  Exec(kSchema);
  using data::dsBrowse, data::dsEdit, data::dsInsert, data::dsInactive;
  // Each start maps to whether BZ is seeded with A1 B2 C3 and to the steps that put a freshly
  // opened table in that state. MoveTo(1) makes B2 current.
  const std::map<std::string, std::pair<bool, std::function<void(TFDTable&)>>> starts = {
      {"browse", {true, [](TFDTable& t) { t.MoveTo(1); }}},
      {"on first", {true, [](TFDTable& t) { t.First(); }}},
      {"on last", {true, [](TFDTable& t) { t.Last(); }}},
      {"empty", {false, [](TFDTable&) {}}},
      {"edit", {true, [](TFDTable& t) {
         t.MoveTo(1);
         t.Edit();
         t.FieldByName("标准号").SetAsString("Bx");
       }}},
      {"edit untouched", {true, [](TFDTable& t) {
         t.MoveTo(1);
         t.Edit();
       }}},
      {"insert", {true, [](TFDTable& t) {
         t.MoveTo(1);
         t.Append();
         t.FieldByName("标准号").SetAsString("N");
       }}},
      {"insert untouched", {true, [](TFDTable& t) {
         t.MoveTo(1);
         t.Append();
       }}},
      {"edit again", {true, [](TFDTable& t) {
         t.MoveTo(1);
         t.Edit();
         t.FieldByName("标准号").SetAsString("Bx");
         // Bx is already posted and pending when the second edit begins.
         t.Post();
         t.Edit();
         t.FieldByName("标准号").SetAsString("By");
       }}},
      {"insert after delete", {true, [](TFDTable& t) {
         t.MoveTo(1);
         // The deletion stays pending alongside the insert that follows it.
         t.Delete();
         t.Append();
         t.FieldByName("标准号").SetAsString("N");
       }}},
      {"insert into empty", {false, [](TFDTable& t) {
         // On an empty dataset Edit enters insert mode, just as the "empty" / "Edit" case expects
         // dsInsert.
         t.Edit();
         t.FieldByName("标准号").SetAsString("N");
       }}},
  };
  // ApplyUpdates checks its own result of zero failures. Locate with a partial key "C" can only
  // match C3.
  const std::map<std::string, std::function<void(TFDTable&)>> ops = {
      {"First", [](TFDTable& t) { t.First(); }},
      {"Prior", [](TFDTable& t) { t.Prior(); }},
      {"Next", [](TFDTable& t) { t.Next(); }},
      {"Last", [](TFDTable& t) { t.Last(); }},
      {"Edit", [](TFDTable& t) { t.Edit(); }},
      {"Append", [](TFDTable& t) { t.Append(); }},
      {"Post", [](TFDTable& t) { t.Post(); }},
      {"Cancel", [](TFDTable& t) { t.Cancel(); }},
      {"Delete", [](TFDTable& t) { t.Delete(); }},
      {"ApplyUpdates", [](TFDTable& t) { EXPECT_EQ(t.ApplyUpdates(-1), 0); }},
      {"Locate", [](TFDTable& t) { t.Locate("标准号", "C", data::loPartialKey); }},
      {"Close", [](TFDTable& t) { t.Close(); }},
  };
  // Each entry gives the start, the op, the expected state, the allowed current keys, the dataset
  // rows, ChangeCount, the notification count, and optionally the written file and an error.
  // written is set only where ApplyUpdates writes a real change, so every other operation must
  // leave BZ as it was. Example: "edit" / "Cancel" returns to B2 with rows A1 B2 C3. It leaves no
  // change pending and sends one notification, for leaving dsEdit.
  const OperationCase cases[] = {
      {"browse", "First", dsBrowse, "A1", "A1 B2 C3", 0, 0},
      {"browse", "Prior", dsBrowse, "A1", "A1 B2 C3", 0, 0},
      {"browse", "Next", dsBrowse, "C3", "A1 B2 C3", 0, 0},
      {"browse", "Last", dsBrowse, "C3", "A1 B2 C3", 0, 0},
      {"on first", "Prior", dsBrowse, "A1", "A1 B2 C3", 0, 0},
      {"on last", "Next", dsBrowse, "C3", "A1 B2 C3", 0, 0},
      {"browse", "Edit", dsEdit, "B2", "A1 B2 C3", 0, 1},
      {"browse", "Append", dsInsert, "~", "A1 B2 C3 ~", 0, 1},
      {"browse", "Post", dsBrowse, "B2", "A1 B2 C3", 0, 0},
      {"browse", "Cancel", dsBrowse, "B2", "A1 B2 C3", 0, 0},
      {"browse", "Delete", dsBrowse, "A1|C3", "A1 C3", 1, 0},
      {"on last", "Delete", dsBrowse, "B2", "A1 B2", 1, 0},
      {"browse", "ApplyUpdates", dsBrowse, "B2", "A1 B2 C3", 0, 0},
      {"browse", "Locate", dsBrowse, "C3", "A1 B2 C3", 0, 0},
      {"browse", "Close", dsInactive, "", "", 0, 1},

      {"empty", "First", dsBrowse, "", "", 0, 0},
      {"empty", "Prior", dsBrowse, "", "", 0, 0},
      {"empty", "Next", dsBrowse, "", "", 0, 0},
      {"empty", "Last", dsBrowse, "", "", 0, 0},
      {"empty", "Edit", dsInsert, "~", "~", 0, 1},
      {"empty", "Append", dsInsert, "~", "~", 0, 1},
      {"empty", "Post", dsBrowse, "", "", 0, 0},
      {"empty", "Cancel", dsBrowse, "", "", 0, 0},
      {"empty", "Delete", dsBrowse, "", "", 0, 0, nullptr, kEmptyError},
      {"empty", "ApplyUpdates", dsBrowse, "", "", 0, 0},
      {"empty", "Locate", dsBrowse, "", "", 0, 0},
      {"empty", "Close", dsInactive, "", "", 0, 1},

      // A set field means the record is stored before anything else happens.
      {"edit", "First", dsBrowse, "A1", "A1 Bx C3", 1, 1},
      {"edit", "Prior", dsBrowse, "A1", "A1 Bx C3", 1, 1},
      {"edit", "Next", dsBrowse, "C3", "A1 Bx C3", 1, 1},
      {"edit", "Last", dsBrowse, "C3", "A1 Bx C3", 1, 1},
      {"edit", "Edit", dsEdit, "Bx", "A1 Bx C3", 0, 0},
      {"edit", "Append", dsInsert, "~", "A1 Bx C3 ~", 1, 2},
      {"edit", "Post", dsBrowse, "Bx", "A1 Bx C3", 1, 1},
      {"edit", "Cancel", dsBrowse, "B2", "A1 B2 C3", 0, 1},
      {"edit", "Delete", dsBrowse, "A1|C3", "A1 C3", 1, 1},
      {"edit", "ApplyUpdates", dsBrowse, "Bx", "A1 Bx C3", 0, 1, "A1 Bx C3"},
      {"edit", "Locate", dsBrowse, "C3", "A1 Bx C3", 1, 1},
      {"edit", "Close", dsInactive, "", "", 0, 1},

      // Nothing set: editing ends as by Cancel.
      {"edit untouched", "First", dsBrowse, "A1", "A1 B2 C3", 0, 1},
      {"edit untouched", "Next", dsBrowse, "C3", "A1 B2 C3", 0, 1},
      {"edit untouched", "Append", dsInsert, "~", "A1 B2 C3 ~", 0, 2},
      {"edit untouched", "Cancel", dsBrowse, "B2", "A1 B2 C3", 0, 1},
      {"edit untouched", "Delete", dsBrowse, "A1|C3", "A1 C3", 1, 1},
      {"edit untouched", "ApplyUpdates", dsBrowse, "B2", "A1 B2 C3", 0, 1},
      {"edit untouched", "Locate", dsBrowse, "C3", "A1 B2 C3", 0, 1},

      {"insert", "First", dsBrowse, "A1", "A1 B2 C3 N", 1, 1},
      {"insert", "Prior", dsBrowse, "C3", "A1 B2 C3 N", 1, 1},
      {"insert", "Next", dsBrowse, "N", "A1 B2 C3 N", 1, 1},
      {"insert", "Last", dsBrowse, "N", "A1 B2 C3 N", 1, 1},
      {"insert", "Edit", dsInsert, "N", "A1 B2 C3 N", 0, 0},
      {"insert", "Append", dsInsert, "~", "A1 B2 C3 N ~", 1, 2},
      {"insert", "Post", dsBrowse, "N", "A1 B2 C3 N", 1, 1},
      {"insert", "Cancel", dsBrowse, "B2|C3", "A1 B2 C3", 0, 1},
      {"insert", "Delete", dsBrowse, "B2|C3", "A1 B2 C3", 0, 1},
      {"insert", "ApplyUpdates", dsBrowse, "N", "A1 B2 C3 N", 0, 1, "A1 B2 C3 N"},
      {"insert", "Locate", dsBrowse, "C3", "A1 B2 C3 N", 1, 1},
      {"insert", "Close", dsInactive, "", "", 0, 1},

      {"insert untouched", "First", dsBrowse, "A1", "A1 B2 C3", 0, 1},
      {"insert untouched", "Next", dsBrowse, "C3", "A1 B2 C3", 0, 1},
      {"insert untouched", "Append", dsInsert, "~", "A1 B2 C3 ~", 0, 2},
      {"insert untouched", "Post", dsBrowse, "~", "A1 B2 C3 ~", 1, 1},
      {"insert untouched", "ApplyUpdates", dsBrowse, "B2|C3", "A1 B2 C3", 0, 1},
      {"insert untouched", "Locate", dsBrowse, "C3", "A1 B2 C3", 0, 1},

      // What was stored before editing began outlives the editing.
      {"edit again", "Edit", dsEdit, "By", "A1 By C3", 1, 0},
      {"edit again", "Post", dsBrowse, "By", "A1 By C3", 1, 1},
      {"edit again", "Cancel", dsBrowse, "Bx", "A1 Bx C3", 1, 1},
      {"edit again", "Delete", dsBrowse, "A1|C3", "A1 C3", 1, 1},
      {"edit again", "ApplyUpdates", dsBrowse, "By", "A1 By C3", 0, 1, "A1 By C3"},
      {"insert after delete", "Cancel", dsBrowse, "A1|C3", "A1 C3", 1, 1},
      {"insert after delete", "Delete", dsBrowse, "A1|C3", "A1 C3", 1, 1},
      {"insert after delete", "ApplyUpdates", dsBrowse, "N", "A1 C3 N", 0, 1, "A1 C3 N"},

      {"insert into empty", "First", dsBrowse, "N", "N", 1, 1},
      {"insert into empty", "Post", dsBrowse, "N", "N", 1, 1},
      {"insert into empty", "Cancel", dsBrowse, "", "", 0, 1},
      {"insert into empty", "Delete", dsBrowse, "", "", 0, 1},
      {"insert into empty", "ApplyUpdates", dsBrowse, "N", "N", 0, 1, "N"},
      {"insert into empty", "Close", dsInactive, "", "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " / " + c.op);
    const auto& [with_rows, enter] = starts.at(c.start);
    // The file is emptied and reseeded before each case, because the ApplyUpdates cases write to
    // it.
    Exec(std::string("DELETE FROM BZ;") + (with_rows ? "INSERT INTO BZ (标准号) VALUES ('A1'), ('B2'), ('C3');" : ""));
    // Taken before the table opens, this is what the file must still hold when the case writes
    // nothing.
    const std::string before = Keys();
    auto t = MakeTable();
    t->Open();
    enter(*t);

    std::vector<data::TDataSetState> notified;
    // The source is attached only after the start steps, so only notifications caused by op are
    // counted. Each one records State() at the moment of the call.
    data::TDataSource source(t.get());
    source.OnStateChange = [&](data::TDataSource*) { notified.push_back(t->State()); };
    std::string error;
    // Only data::Error is caught; any other exception fails the test.
    try {
      ops.at(c.op)(*t);
    } catch (const data::Error& e) {
      error = e.what();
    }

    EXPECT_EQ(error, c.error);
    EXPECT_EQ(t->State(), c.state);
    const std::string current = Current(*t);
    std::vector<std::string> allowed;
    // Splits current at each '|': "A1|C3" gives {"A1","C3"}, and "" gives {""}. bar is capped at
    // the string's size, so the last piece sets from to size + 1 and ends the loop.
    for (std::size_t from = 0, bar; from <= c.current.size(); from = bar + 1) {
      bar = std::min(c.current.find('|', from), c.current.size());
      allowed.push_back(c.current.substr(from, bar - from));
    }
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), current), allowed.end()) << "current " << current;
    EXPECT_EQ(Rows(*t), c.rows);
    // An empty dataset must have no current record, and a non-empty one must have one.
    EXPECT_EQ(t->RecNo() < 0, c.rows.empty());
    EXPECT_EQ(t->ChangeCount(), c.changes);
    EXPECT_EQ(static_cast<int>(notified.size()), c.notifications);
    if (!notified.empty()) {
      EXPECT_EQ(notified.back(), c.state);  // told after the change
    }
    // Cases with written compare the file against it; all other cases require the file to be
    // unchanged.
    EXPECT_EQ(Keys(), c.written ? c.written : before);
  }
}

TEST_F(TableDb, OpenAndCloseKeepNothingPendingAndWriteNothing) {
  auto t = MakeTable();
  int notified = 0;
  data::TDataSource source(t.get());
  source.OnStateChange = [&](data::TDataSource*) { ++notified; };

  try {
    // Open fails on the missing table with the engine's message.
    t->Open();
    FAIL() << "opened a missing table";
  } catch (const data::Error& e) {
    EXPECT_STREQ(e.what(), "no such table: BZ");
  }
  EXPECT_EQ(t->State(), data::dsInactive);
  // A failed Open leaves the dataset inactive and notifies no one.
  EXPECT_EQ(notified, 0);

  Exec(kSchema);
  t->Open();
  EXPECT_EQ(t->State(), data::dsBrowse);
  // An empty table opens in dsBrowse with no current record.
  EXPECT_EQ(t->RecNo(), -1);
  EXPECT_EQ(t->RecordCount(), 0);
  t->Close();
  // Open and Close each notify once.
  EXPECT_EQ(notified, 2);

  Exec("INSERT INTO BZ VALUES ('A1', '钢', '公用', 'a.pdf'), ('B2', '铁', NULL, NULL)");
  t->Open();
  EXPECT_EQ(notified, 3);
  // With rows present, Open makes the first record current.
  EXPECT_EQ(t->RecNo(), 0);
  EXPECT_EQ(Current(*t), "A1");
  EXPECT_EQ(t->ChangeCount(), 0);
  EXPECT_EQ(t->FieldNames(), (std::vector<std::string>{"标准号", "标准名称", "使用部门", "文件名称"}));

  t->Edit();
  t->FieldByName("标准名称").SetAsString("改");
  t->Post();
  t->Last();
  t->Delete();
  t->Append();
  t->FieldByName("标准号").SetAsString("C3");
  t->Post();
  t->Append();
  t->FieldByName("标准号").SetAsString("D4");  // still being inserted
  // Three changes are counted: the posted edit of A1, the deletion of B2 and the posted insert C3.
  // D4 is still being inserted and is not counted.
  EXPECT_EQ(t->ChangeCount(), 3);
  const auto before = Select("SELECT * FROM BZ ORDER BY rowid");
  notified = 0;
  t->Close();
  t->Close();
  // The second Close, on an inactive table, sends no notification.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(t->State(), data::dsInactive);
  EXPECT_EQ(t->RecordCount(), 0);
  // Closing discarded the changes and wrote nothing.
  EXPECT_EQ(Select("SELECT * FROM BZ ORDER BY rowid"), before);

  // The thrown-away changes do not come back on the next open.
  t->Open();
  EXPECT_EQ(t->ChangeCount(), 0);
  EXPECT_EQ(Rows(*t, "标准名称"), "钢 铁");
  // Nothing is pending, so ApplyUpdates reports no failures and writes nothing.
  EXPECT_EQ(t->ApplyUpdates(-1), 0);
  EXPECT_EQ(Select("SELECT * FROM BZ ORDER BY rowid"), before);
}

TEST_F(TableDb, RejectedChangesStayPendingAndEveryOtherChangeIsWrittenOnce) {
  // The schema rejects changes four ways: the CHECK on 标准号, guard on a forbidden 标准名称, keep on
  // deleting a 'locked' row, and the CHECK again on an insert. The log triggers record each write
  // that reaches BZ. The untouched trigger reveals an UPDATE that names columns which were not
  // edited. log is emptied after seeding so that it starts blank.
  Exec(R"(
    CREATE TABLE BZ (标准号 TEXT CONSTRAINT 号 CHECK (标准号 <> 'bad'), 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT,
                     备注 TEXT, 状态 TEXT DEFAULT '有效');
    CREATE TABLE log (what TEXT);
    CREATE TRIGGER guard BEFORE UPDATE OF 标准名称 ON BZ WHEN new.标准名称 = 'forbidden'
      BEGIN SELECT RAISE(ABORT, '名称不可用'); END;
    CREATE TRIGGER keep BEFORE DELETE ON BZ WHEN old.备注 = 'locked' BEGIN SELECT RAISE(ABORT, '不可删除'); END;
    CREATE TRIGGER ins AFTER INSERT ON BZ BEGIN INSERT INTO log VALUES ('insert ' || coalesce(new.标准号, '~')); END;
    CREATE TRIGGER upd AFTER UPDATE ON BZ BEGIN INSERT INTO log VALUES ('update ' || new.标准号); END;
    CREATE TRIGGER del AFTER DELETE ON BZ BEGIN INSERT INTO log VALUES ('delete ' || old.标准号); END;
    -- Fires only when an UPDATE names a column the edit page never touched.
    CREATE TRIGGER untouched AFTER UPDATE OF 使用部门, 文件名称, 备注, 状态 ON BZ
      BEGIN INSERT INTO log VALUES ('untouched ' || new.标准号); END;
    INSERT INTO BZ (标准号, 标准名称, 使用部门, 文件名称, 备注, 状态) VALUES
      ('A1', '钢', '公用', 'a.pdf', 'keep-a', '作废'), ('B2', '铁', NULL, NULL, 'keep-b', NULL),
      ('C3', '铜', NULL, NULL, NULL, NULL), ('D4', '锡', NULL, NULL, NULL, NULL), ('D4', '锡', NULL, NULL, NULL, NULL),
      ('G7', '金', NULL, NULL, 'locked', NULL);
    DELETE FROM log;
  )");
  auto t = MakeTable();
  t->Open();
  // Finds key by prefix, sets one field and posts it, leaving one pending modification.
  auto set = [&](const char* key, const char* field, const char* value) {
    ASSERT_TRUE(t->Locate("标准号", key, data::loPartialKey)) << key;
    t->Edit();
    t->FieldByName(field).SetAsString(value);
    t->Post();
  };
  // Adds and posts a record, setting 标准号 only when key is not null.
  auto append = [&](const char* key) {
    t->Append();
    if (key) t->FieldByName("标准号").SetAsString(key);
    t->Post();
  };
  set("A1", "标准名称", "新钢");
  set("B2", "标准号", "bad");
  set("C3", "标准名称", "forbidden");
  // Of two identical rows, only the one deleted goes.
  ASSERT_TRUE(t->Locate("标准号", "D4", data::loPartialKey));
  // Locate lands on the first of the two D4 rows, and Next moves to its twin.
  t->Next();
  t->Delete();
  // G7's 备注 is 'locked', so the keep trigger will refuse this deletion.
  ASSERT_TRUE(t->Locate("标准号", "G7", data::loPartialKey));
  t->Delete();
  append("E5");
  append(nullptr);
  append("bad");
  // Three edits, two deletions and three inserts.
  EXPECT_EQ(t->ChangeCount(), 8);

  int failures = -1;
  EXPECT_NO_THROW(failures = t->ApplyUpdates(-1));
  // Four changes are refused: B2 renamed 'bad', the 'bad' insert, C3's forbidden name and G7's
  // deletion. The other four are written and leave the pending list.
  EXPECT_EQ(failures, 4);
  EXPECT_EQ(t->ChangeCount(), 4);
  auto errors = t->PendingErrors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "名称不可用"), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "不可删除"), 1);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& e) { return e.rfind("CHECK constraint failed", 0) == 0; }),
            2);

  auto log = [&] {
    auto rows = Select("SELECT what FROM log");
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  using Lines = std::vector<std::string>;
  // Sorted so the check does not depend on write order. No "untouched" line appears, so each
  // UPDATE named only the edited columns.
  EXPECT_EQ(log(), (Lines{"delete D4", "insert E5", "insert ~", "update A1"}));
  // Rejected rows are as they were in the file, only one D4 remains, and both written inserts got
  // 状态's default.
  EXPECT_EQ(Select("SELECT 标准号, 标准名称, 使用部门, 文件名称, 备注, 状态 FROM BZ ORDER BY rowid"),
            (Lines{"A1|新钢|公用|a.pdf|keep-a|作废", "B2|铁|~|~|keep-b|~", "C3|铜|~|~|~|~", "D4|锡|~|~|~|~",
                   "G7|金|~|~|locked|~", "E5|~|~|~|~|有效", "~|~|~|~|~|有效"}));
  // The dataset shows what the table filled in; the rejected rows keep their edits.
  EXPECT_EQ(Rows(*t), "A1 bad C3 D4 E5 ~ bad");
  EXPECT_EQ(Rows(*t, "标准名称"), "新钢 铁 forbidden 锡 ~ ~ ~");
  // E5 and the NULL-key insert show the default read back after their insert; the rejected 'bad'
  // insert was never stored, so it shows ~.
  EXPECT_EQ(Rows(*t, "状态"), "作废 ~ ~ ~ 有效 有效 ~");
  EXPECT_EQ(Rows(*t, "备注"), "keep-a keep-b ~ ~ ~ ~ ~");

  // Another apply writes nothing new and fails the same way.
  EXPECT_EQ(t->ApplyUpdates(-1), 4);
  // The log still has four lines: changes already written are not written again.
  EXPECT_EQ(log().size(), 4u);

  // The first 'bad' record is B2's rejected rename, which comes before the appended one.
  ASSERT_TRUE(t->Locate("标准号", "bad", data::loPartialKey));
  t->Edit();
  t->FieldByName("标准号").SetAsString("B2ok");
  t->Post();
  set("C3", "标准名称", "铜2");
  set("E5", "标准名称", "锌");  // written before: now changed in place
  // The last record is the rejected 'bad' insert; renaming it F6 lets it pass the CHECK.
  t->Last();
  t->Edit();
  t->FieldByName("标准号").SetAsString("F6");
  t->Post();
  // Without keep, the pending G7 deletion can go through.
  Exec("DROP TRIGGER keep");
  EXPECT_EQ(t->ApplyUpdates(-1), 0);
  EXPECT_EQ(t->ChangeCount(), 0);
  EXPECT_TRUE(t->PendingErrors().empty());
  EXPECT_EQ(t->ApplyUpdates(-1), 0);
  // The second round adds the B2ok, C3 and E5 updates, the F6 insert and the G7 deletion. Each
  // earlier write still appears only once.
  EXPECT_EQ(log(), (Lines{"delete D4", "delete G7", "insert E5", "insert F6", "insert ~", "update A1",
                          "update B2ok", "update C3", "update E5"}));
  EXPECT_EQ(Select("SELECT 标准号, 标准名称, 备注, 状态 FROM BZ ORDER BY rowid"),
            (Lines{"A1|新钢|keep-a|作废", "B2ok|铁|keep-b|~", "C3|铜2|~|~", "D4|锡|~|~", "E5|锌|~|有效",
                   "~|~|~|有效", "F6|~|~|有效"}));
}

TEST_F(TableDb, LocateAndFieldReads) {
  Exec(kSchema);
  // The first record has a NULL 文件名称, and the last has a NULL 标准号.
  Exec("INSERT INTO BZ (标准号, 文件名称) VALUES ('gb 1', NULL), ('GB/T 2', '42'), ('GB/T 3', 'abc'),"
       "('HJ 4', '12abc'), (NULL, '-7')");
  auto t = MakeTable();
  t->Open();

  struct LocateCase {
    std::string key;
    bool found;
    std::string current;
  } locates[] = {
      {"GB", true, "GB/T 2"},  // letters compared with regard to case, from the first record
      {"gb", true, "gb 1"},
      {"GB/T 3", true, "GB/T 3"},
      {"HJ 4 longer", false, "~"},
      {"Z", false, "~"},
  };
  // Each search starts from the last record. A miss reports "~", the last record's NULL key, so a
  // failed Locate keeps the position.
  for (const auto& c : locates) {
    t->Last();
    EXPECT_EQ(t->Locate("标准号", c.key, data::loPartialKey), c.found) << c.key;
    EXPECT_EQ(Current(*t), c.current) << c.key;
  }

  struct ReadCase {
    std::string text;
    bool throws;
    int integer;
  } reads[] = {{"", false, 0}, {"42", false, 42}, {"abc", true, 0}, {"12abc", true, 0}, {"-7", false, -7}};
  // Records are visited in order, so each case matches the 文件名称 of its own record.
  t->First();
  for (const auto& c : reads) {
    SCOPED_TRACE(Current(*t));
    auto field = t->FieldByName("文件名称");
    EXPECT_EQ(field.AsString(), c.text);
    if (c.throws)
      EXPECT_THROW(field.AsInteger(), data::Error);
    else
      EXPECT_EQ(field.AsInteger(), c.integer);
    try {
      field.SetAsString("x");
      ADD_FAILURE() << "set a field while browsing";
    } catch (const data::Error& e) {
      // Only the message's prefix is checked.
      EXPECT_EQ(std::string(e.what()).rfind("Dataset not in edit or insert mode", 0), 0u) << e.what();
    }
    t->Next();
  }
  // The refused sets left nothing pending.
  EXPECT_EQ(t->ChangeCount(), 0);
}

TEST_F(TableDb, AppliedChangesReachTheFileButNotATableAlreadyOpen) {
  Exec(kSchema);
  Exec("INSERT INTO BZ (标准号) VALUES ('A1'), ('B2')");
  auto writer = MakeTable();
  auto reader = MakeTable();
  writer->Open();
  reader->Open();
  writer->Edit();
  writer->FieldByName("标准号").SetAsString("A1x");
  writer->Next();
  writer->Delete();
  writer->Append();
  writer->FieldByName("标准号").SetAsString("C3");
  EXPECT_EQ(writer->ApplyUpdates(-1), 0);

  // A query on the same registered connection sees the applied rows at once.
  data::TFDQuery query("qry1");
  query.ConnectionName = kConnection;
  query.SQL.Add("select 标准号 from BZ order by rowid");
  query.Open();
  std::vector<std::string> seen;
  for (; !query.Eof(); query.Next()) seen.push_back(query.FieldByName("标准号").AsString());
  query.Close();
  EXPECT_EQ(Join(seen), "A1x C3");

  // reader opened before the apply and keeps the rows it read until it is reopened.
  EXPECT_EQ(Rows(*reader), "A1 B2");
  reader->Close();
  reader->Open();
  EXPECT_EQ(Rows(*reader), "A1x C3");

  // A separate engine connection reads the file itself.
  connection_.SetConnected(false);
  // The shared connection has just been closed; this separate handle opens path_, the fixture's
  // file, and reads what was written.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(SelectOn(db, "SELECT 标准号 FROM BZ ORDER BY rowid"), (std::vector<std::string>{"A1x", "C3"}));
  sqlite3_close(db);
}

TEST_F(TableDb, LockedFileLeavesChangesPendingUntilALaterApply) {
  Exec(kSchema);
  struct LockCase {
    std::string name;
    // Whether the shared connection starts afresh, holding no lock.
    bool reconnect;
    std::string take, release;
  } cases[] = {
      {"other program first", true, "BEGIN EXCLUSIVE", "COMMIT"},
      // Our connection already holds its read lock, so the other can only
      // reserve the file, and can only give it up by rolling back.
      {"other program writing", false, "BEGIN IMMEDIATE", "ROLLBACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reseeds through the shared connection, which leaves it holding the file.
    Exec("DELETE FROM BZ; INSERT INTO BZ (标准号) VALUES ('A1'), ('B2')");
    connection_.SetConnected(false);  // having written, it would hold the file for good
    auto t = MakeTable();
    // Three changes become pending: A1 modified, B2 deleted and C3 inserted.
    t->Open();
    t->Edit();
    t->FieldByName("标准号").SetAsString("A1x");
    t->Next();
    t->Delete();
    t->Append();
    t->FieldByName("标准号").SetAsString("C3");
    t->Post();
    if (c.reconnect) {
      connection_.SetConnected(false);
      connection_.SetConnected(true);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    // The other handle takes its lock before the apply; ASSERT ends the case if the lock cannot be
    // had.
    ASSERT_EQ(sqlite3_exec(other, c.take.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);

    int failures = -1;
    // Locking does not make ApplyUpdates throw. Each of the three changes fails with the engine's
    // busy message, and none is dropped.
    EXPECT_NO_THROW(failures = t->ApplyUpdates(-1));
    EXPECT_EQ(failures, 3);
    EXPECT_EQ(t->ChangeCount(), 3);
    EXPECT_EQ(t->PendingErrors(), std::vector<std::string>(3, "database is locked"));

    EXPECT_EQ(sqlite3_exec(other, c.release.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);
    // Once the lock is released, the same pending changes are written with no extra step.
    EXPECT_EQ(t->ApplyUpdates(-1), 0);
    EXPECT_EQ(t->ChangeCount(), 0);
    EXPECT_TRUE(t->PendingErrors().empty());
    EXPECT_EQ(Keys(), "A1x C3");
  }
}

}  // namespace

namespace {

// Two editors: one deletes the row the other then saves. The save was
// written nowhere, so it stays pending with an error instead of vanishing.
TEST_F(TableDb, SaveToARowAnotherTableDeletedStaysPending) {
  Exec(kSchema);
  Exec("INSERT INTO BZ VALUES ('X-1', 'a', NULL, NULL), ('X-2', 'b', NULL, NULL)");
  auto first = MakeTable();
  auto second = MakeTable();
  first->Open();
  second->Open();
  // second's current record is X-1, the first row; it deletes it and writes the deletion.
  second->Delete();
  EXPECT_EQ(second->ApplyUpdates(-1), 0);
  first->Edit();
  first->FieldByName("标准名称").SetAsString("saved by first");
  first->Post();
  // first still holds X-1. Its update matches no row, so it is counted as a failure instead of
  // being lost.
  EXPECT_EQ(first->ApplyUpdates(-1), 1);
  EXPECT_EQ(first->PendingErrors(), std::vector<std::string>{"Update command updated 0 instead of 1 record"});
  EXPECT_EQ(first->ChangeCount(), 1);
  EXPECT_EQ(Keys(), "X-2");
  // Deleting a row that is already gone is no failure.
  first->Next();
  second->First();
  second->Delete();
  second->ApplyUpdates(-1);
  first->Delete();
  // Deleting the already removed X-2 adds no failure.
  EXPECT_EQ(first->ApplyUpdates(-1), 1);  // only the lost save remains pending
  EXPECT_EQ(Keys(), "");
}

}  // namespace

namespace {

// Describes each failed update as its kind, 标准号 and a conflict mark, such as "modify n3 conflict".
// f.Kind is used to index kinds, so it must be 0, 1 or 2. Values is read at the dataset index of
// 标准号.
std::string Failures(TFDTable& t) {
  static const char* const kinds[] = {"insert", "modify", "delete"};
  std::vector<std::string> out;
  const int number = t.FieldIndex("标准号");
  for (const auto& f : t.FailedUpdates())
    out.push_back(std::string(kinds[f.Kind]) + " " + Cell(f.Values[number]) + (f.Conflict ? " conflict" : ""));
  return Join(out);
}

// Another editor (a second table on the same connection) got there first.
// A stale change is written only where the row still holds every value as
// read; otherwise it stays pending as a conflict and touches nothing.
TEST_F(TableDb, StaleChangesAreWrittenOnlyWhereTheRowIsStillAsRead) {
  struct Case {
    std::string name;
    std::string rows;                            // VALUES of BZ (标准号, 标准名称, 使用部门, 文件名称)
    std::function<void(TFDTable&)> other;        // what the other editor writes first
    std::function<void(TFDTable&)> stale;        // this editor's change on its old rows
    std::string failures;                        // Failures() after the apply
    std::vector<std::string> stored;             // BZ afterwards
  };
  // Returns a step to run later on whichever table the case gives it; Locate is called with
  // options 0.
  auto set = [](const char* key, const char* field, const char* value) {
    return [=](TFDTable& t) {
      ASSERT_TRUE(t.Locate("标准号", key, 0)) << key;
      t.Edit();
      t.FieldByName(field).SetAsString(value);
      t.Post();
    };
  };
  auto remove = [](const char* key) {
    return [=](TFDTable& t) {
      ASSERT_TRUE(t.Locate("标准号", key, 0)) << key;
      t.Delete();
    };
  };
  // The last row deleted and a new one added: it takes the freed rowid.
  auto replace_last = [](TFDTable& t) {
    // After this delete and append, theirs applies both in the same ApplyUpdates.
    t.Last();
    t.Delete();
    t.Append();
    t.FieldByName("标准号").SetAsString("B-new");
    t.Post();
  };
  auto nothing = [](TFDTable&) {};
  const std::string abc = "('n1', 'a', NULL, NULL), ('n2', 'b', NULL, NULL), ('n3', 'c', NULL, NULL)";
  // Seven cases end in one pending conflict with BZ left exactly as theirs wrote it: both rowid
  // cases, other column, same column, NULL to empty, deleted by the other, and case only. The
  // other four write mine or find nothing left to do. Example: B-new takes n3's freed rowid but
  // holds none of n3's values, so mine's stale update and delete of n3 are refused.
  const Case cases[] = {
      {"rowid reused, stale update", abc, replace_last, set("n3", "标准名称", "n3 edited"), "modify n3 conflict",
       {"n1|a|~|~", "n2|b|~|~", "B-new|~|~|~"}},
      {"rowid reused, stale delete", abc, replace_last, remove("n3"), "delete n3 conflict",
       {"n1|a|~|~", "n2|b|~|~", "B-new|~|~|~"}},
      {"other column changed, update", abc, set("n2", "文件名称", "b.pdf"), set("n2", "标准名称", "mine"),
       "modify n2 conflict", {"n1|a|~|~", "n2|b|~|b.pdf", "n3|c|~|~"}},
      {"same column changed, delete", abc, set("n2", "标准名称", "theirs"), remove("n2"), "delete n2 conflict",
       {"n1|a|~|~", "n2|theirs|~|~", "n3|c|~|~"}},
      // NULL and '' differ; = instead of IS would call every NULL a conflict.
      {"NULL became empty", abc, set("n1", "使用部门", ""), set("n1", "标准名称", "mine"), "modify n1 conflict",
       {"n1|a||~", "n2|b|~|~", "n3|c|~|~"}},
      {"NULLs untouched", abc, nothing, set("n1", "标准名称", "mine"), "", {"n1|mine|~|~", "n2|b|~|~", "n3|c|~|~"}},
      {"deleted by the other, update", abc, remove("n2"), set("n2", "标准名称", "mine"), "modify n2 conflict",
       {"n1|a|~|~", "n3|c|~|~"}},
      {"deleted by both", abc, remove("n2"), remove("n2"), "", {"n1|a|~|~", "n3|c|~|~"}},
      // Values that are not text compare as the text this table read.
      {"numbers and blobs unchanged", "('n1', 5, 1.5, x'4142'), ('n2', -0.1, 1e300, 7)", nothing,
       set("n1", "标准号", "n1x"), "", {"n1x|5|1.5|AB", "n2|-0.1|1.0e+300|7"}},
      {"a number became the same text", "('n1', 5, NULL, NULL)",
       [this](TFDTable&) { Exec("UPDATE BZ SET 标准名称 = '5'"); }, set("n1", "文件名称", "f"), "", {"n1|5|~|f"}},
      // Only letter case changed: still a change, whatever the column's collation.
      {"case only", abc, set("n3", "标准名称", "C"), set("n3", "文件名称", "c.pdf"), "modify n3 conflict",
       {"n1|a|~|~", "n2|b|~|~", "n3|C|~|~"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new BZ. Only 标准号 has a type, so the other columns keep numbers and
    // blobs as they were inserted.
    Rebuild("CREATE TABLE BZ (标准号 TEXT, 标准名称 COLLATE NOCASE, 使用部门, 文件名称);"
            "INSERT INTO BZ VALUES " + c.rows);
    auto mine = MakeTable();
    auto theirs = MakeTable();
    mine->Open();
    theirs->Open();
    c.other(*theirs);
    // theirs must write without failure before mine's apply means anything.
    ASSERT_EQ(theirs->ApplyUpdates(-1), 0) << Join(theirs->PendingErrors());
    c.stale(*mine);
    // A failed apply must leave this many changes counted, and a successful one must leave none.
    const int pending = mine->ChangeCount();
    const int failures = mine->ApplyUpdates(-1);
    EXPECT_EQ(Failures(*mine), c.failures);
    EXPECT_EQ(failures, c.failures.empty() ? 0 : 1);
    EXPECT_EQ(mine->ChangeCount(), c.failures.empty() ? 0 : pending);
    EXPECT_EQ(Select("SELECT * FROM BZ ORDER BY rowid"), c.stored);
    // Applying again changes nothing; a reload drops the change and shows the table.
    EXPECT_EQ(mine->ApplyUpdates(-1), failures);
    EXPECT_EQ(Select("SELECT * FROM BZ ORDER BY rowid"), c.stored);
    // Refresh drops the pending conflict and reloads the table's rows.
    mine->Refresh();
    EXPECT_EQ(mine->ChangeCount(), 0);
    EXPECT_EQ(Failures(*mine), "");
    EXPECT_EQ(static_cast<int>(c.stored.size()), mine->RecordCount());
  }
}

// The table's declared primary key identifies rows; a table WITHOUT ROWID
// has no rowid at all.
TEST_F(TableDb, DeclaredPrimaryKeysIdentifyRows) {
  const char* const schemas[] = {
      "CREATE TABLE BZ (标准号 TEXT PRIMARY KEY, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT) WITHOUT ROWID",
      "CREATE TABLE BZ (标准号 TEXT NOT NULL, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT,"
      " PRIMARY KEY (文件名称, 标准号)) WITHOUT ROWID",
      // A key without a type keeps integers: bound as text it would match nothing.
      "CREATE TABLE BZ (id PRIMARY KEY, 标准号 TEXT UNIQUE, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT) WITHOUT ROWID",
      "CREATE TABLE BZ (id INTEGER PRIMARY KEY, 标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT)",
      "CREATE TABLE BZ (标准号 TEXT PRIMARY KEY, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT)",
  };
  for (const char* schema : schemas) {
    SCOPED_TRACE(schema);
    // Schemas with an id column get explicit ids. In every schema the insert order B2, A1, C3
    // differs from key order.
    const bool with_id = std::string(schema).find("(id ") != std::string::npos;
    Rebuild(schema);
    Exec(with_id ? "INSERT INTO BZ (id, 标准号, 标准名称, 文件名称) VALUES (3, 'B2', '乙', 'b'), (1, 'A1', '甲', 'a'),"
                   " (2, 'C3', '丙', 'c')"
                 : "INSERT INTO BZ (标准号, 标准名称, 文件名称) VALUES ('B2', '乙', 'b'), ('A1', '甲', 'a'), ('C3', '丙', 'c')");
    auto t = MakeTable();
    t->Open();
    auto mark = [&](const char* key, const char* name) {
      ASSERT_TRUE(t->Locate("标准号", key, 0)) << key;
      t->Edit();
      t->FieldByName("标准名称").SetAsString(name);
      t->Post();
    };
    // The key column itself changes, then the row is changed again by its new key.
    ASSERT_TRUE(t->Locate("标准号", "A1", 0));
    t->Edit();
    t->FieldByName("标准号").SetAsString("A1x");
    t->Post();
    // The change to the key column itself must reach the row found by its old key.
    EXPECT_EQ(t->ApplyUpdates(-1), 0) << Join(t->PendingErrors());
    mark("A1x", "甲2");
    ASSERT_TRUE(t->Locate("标准号", "C3", 0));
    t->Delete();
    t->Append();
    t->FieldByName("标准号").SetAsString("D4");
    t->FieldByName("文件名称").SetAsString("d");
    // id is set as the text "9", which the untyped key of the third schema would store as text.
    if (with_id) t->FieldByName("id").SetAsString("9");
    t->Post();
    EXPECT_EQ(t->ApplyUpdates(-1), 0) << Join(t->PendingErrors());
    // The new row is found by the key the insert gave it.
    mark("D4", "丁");  // the new row, found by the key the insert gave it
    EXPECT_EQ(t->ApplyUpdates(-1), 0) << Join(t->PendingErrors());
    EXPECT_EQ(Select("SELECT 标准号 || '|' || 标准名称 FROM BZ ORDER BY 标准号"),
              (std::vector<std::string>{"A1x|甲2", "B2|乙", "D4|丁"}));

    // Someone else changes a row: the stale change is refused, and a reload
    // keeps the same record current.
    Exec("UPDATE BZ SET 标准名称 = '他人' WHERE 标准号 = 'B2'");
    mark("B2", "mine");
    EXPECT_EQ(t->ApplyUpdates(-1), 1);
    EXPECT_EQ(Failures(*t), "modify B2 conflict");
    // Refresh drops the conflict, keeps B2 current wherever it now sits and shows the other
    // writer's value.
    t->Refresh();
    EXPECT_EQ(Current(*t), "B2");
    EXPECT_EQ(t->FieldByName("标准名称").AsString(), "他人");
    EXPECT_EQ(t->ChangeCount(), 0);
  }
}

}  // namespace

// Tables that read one version of the table hold its rows once; what one
// changes stays its own until applied and read again, and the version read
// after a save shares every block of rows the save left alone.
class SharedTableDb : public TableDb {
 protected:
  // Seeds 1500 rows N1 to N1500, so record r holds N(r+1). chunk_ then records which shared block
  // b_ gives for each sampled record before anything changes.
  void SetUp() override {
    TableDb::SetUp();
    Exec(kSchema);
    Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
         "INSERT INTO BZ (标准号, 标准名称) SELECT 'N' || i, 'name' || i FROM n");
    a_ = MakeTable();
    b_ = MakeTable();
    a_->Open();
    b_->Open();
    for (int r : {0, 100, 101, 600, 1400, 1499}) chunk_[r] = b_->SharedChunk(r);
  }

  // Changes row 600, deletes row 100 and adds one at the end; pending.
  void ChangeA() {
    // Record 600 is N601. Deleting record 100 (N101) shifts every later record down by one, so the
    // renamed record ends up at 599.
    a_->MoveTo(600);
    a_->Edit();
    a_->FieldByName("标准号").SetAsString("N601x");
    a_->Post();
    a_->MoveTo(100);
    a_->Delete();
    a_->Append();
    a_->FieldByName("标准号").SetAsString("N1501");
    a_->Post();
  }

  std::unique_ptr<TFDTable> a_, b_;
  // Maps a record number of b_ to the block address SharedChunk gave for it; only the addresses
  // are compared.
  std::map<int, const void*> chunk_;
};

TEST_F(SharedTableDb, PendingChangesStayTheEditorsOwn) {
  // Before any change, both tables read the same version and give the same block for every sampled
  // record.
  for (const auto& [r, chunk] : chunk_) {
    ASSERT_NE(chunk, nullptr) << r;
    EXPECT_EQ(a_->SharedChunk(r), chunk) << r;
  }
  // Records 0 and 1400 lie in different blocks.
  EXPECT_NE(chunk_[0], chunk_[1400]);
  ChangeA();
  EXPECT_EQ(a_->SharedChunk(100), chunk_[101]);  // N102, still shared
  EXPECT_EQ(a_->SharedChunk(599), nullptr);    // the changed record is a's own
  EXPECT_EQ(Cell(a_->ValueAt(599, 0)), "N601x");
  EXPECT_EQ(Cell(a_->ValueAt(1499, 0)), "N1501");
  // 1500 minus one deletion plus one append.
  EXPECT_EQ(a_->RecordCount(), 1500);
  EXPECT_EQ(a_->ChangeCount(), 3);
  EXPECT_EQ(Cell(b_->ValueAt(600, 0)), "N601");
  EXPECT_EQ(Cell(b_->ValueAt(100, 0)), "N101");
  EXPECT_EQ(b_->ChangeCount(), 0);
  a_->Close();  // never applied: nothing written, b's rows untouched
  EXPECT_EQ(Keys(), Rows(*b_));
  // b's block for record 600 is unchanged by a's edits and close.
  EXPECT_EQ(b_->SharedChunk(600), chunk_[600]);
}

TEST_F(SharedTableDb, AVersionAfterASaveSharesTheBlocksItLeftAlone) {
  ChangeA();
  // The apply succeeds and leaves nothing pending.
  EXPECT_EQ(a_->ApplyUpdates(-1), 0);
  EXPECT_EQ(a_->ChangeCount(), 0);
  // Not seen by another until it reads again.
  EXPECT_EQ(Cell(b_->ValueAt(600, 0)), "N601");
  EXPECT_EQ(b_->RecordCount(), 1500);
  auto c = MakeTable();
  // c opens after the save, so it reads the new version, which matches both the file and a's
  // records.
  c->Open();
  EXPECT_EQ(Rows(*c), Keys());
  EXPECT_EQ(Rows(*c), Rows(*a_));
  EXPECT_EQ(c->SharedChunk(0), chunk_[0]);        // untouched
  EXPECT_NE(c->SharedChunk(99), chunk_[100]);     // the deletion's block
  EXPECT_NE(c->SharedChunk(599), chunk_[600]);    // the change's block
  EXPECT_EQ(c->SharedChunk(1399), chunk_[1400]);  // untouched, shifted by the deletion
  EXPECT_EQ(c->SharedChunk(1498), chunk_[1499]);
  // Refresh makes b read the current version, after which it gives the same blocks as c.
  b_->Refresh();
  EXPECT_EQ(Rows(*b_), Rows(*c));
  for (int r : {0, 99, 599, 1399, 1499}) EXPECT_EQ(b_->SharedChunk(r), c->SharedChunk(r)) << r;
  // Read afresh once no table holds the shared rows: the same table.
  a_->Close();
  b_->Close();
  c->Close();
  // All three holders are closed, so a new table reads the file again and still matches it.
  auto fresh = MakeTable();
  fresh->Open();
  EXPECT_EQ(Rows(*fresh), Keys());
}

namespace {

// Keys are found again by their type and bytes (integer 1, text '1' and blob
// '1' are three rows), NULL stays apart from empty text, and a text keeps
// the NUL bytes inside it, through reading, writing, deleting and reading
// the table again.
TEST_F(TableDb, KeysAndValuesKeepTheirTypesAndBytes) {
  struct Case {
    std::string name, key, rows;  // the key column's declaration; VALUES of (k, 标准号)
    bool without_rowid = true;
  };
  // The last case keeps a rowid table so that its key may hold NULL.
  const Case cases[] = {
      {"real key", "k REAL PRIMARY KEY", "(1.5, 'A'), (-0.25, 'B'), (1e300, 'C')"},
      {"blob key", "k BLOB PRIMARY KEY", "(x'00ff', 'A'), (x'', 'B'), (x'41', 'C')"},
      {"untyped key", "k PRIMARY KEY",
       "(1, 'A'), ('1', 'B'), (x'31', 'C'), (-9223372036854775808, 'D'), (9223372036854775807, 'E'), (2.5, 'F')"},
      {"text key with a NUL inside", "k TEXT PRIMARY KEY", "(CAST(x'610062' AS TEXT), 'A'), ('a', 'B'), ('', 'C')"},
      {"NULL key of a rowid table", "k TEXT PRIMARY KEY", "(NULL, 'A'), ('', 'B'), ('~', 'C')", false},
  };
  // hex shows exact bytes and typeof shows storage types, so a key written back with another type
  // or a dropped NUL would change this result.
  const std::string named =
      "SELECT 标准号, typeof(k), hex(k), hex(标准名称), typeof(使用部门), 文件名称 FROM BZ ORDER BY 标准号";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 标准名称 becomes 'n', a NUL byte and then 标准号; 使用部门 becomes empty text, while 文件名称 stays NULL.
    Rebuild("CREATE TABLE BZ (" + c.key + ", 标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT)" +
            (c.without_rowid ? " WITHOUT ROWID" : "") + "; INSERT INTO BZ (k, 标准号) VALUES " + c.rows +
            "; UPDATE BZ SET 标准名称 = 'n' || char(0) || 标准号, 使用部门 = ''");
    auto t = MakeTable();
    t->Open();
    const int name = t->FieldIndex("标准名称"), number = t->FieldIndex("标准号");
    for (int i = 0; i < t->RecordCount(); ++i) {
      const std::string key = t->ValueAt(i, number).value_or("?");
      // The NUL survives reading: the expected value starts with the two bytes 'n' and NUL.
      EXPECT_EQ(t->ValueAt(i, name), std::string("n\0", 2) + key) << key;
      // Empty text and NULL stay distinct when read.
      EXPECT_EQ(t->ValueAt(i, t->FieldIndex("使用部门")), std::string()) << key;
      EXPECT_EQ(t->ValueAt(i, t->FieldIndex("文件名称")), std::nullopt) << key;
    }
    // Every record changed and written: each change finds its own row.
    std::vector<std::string> expected = Select(named);
    // Each row's final "~" (NULL 文件名称) is replaced by the row's first character plus ".pdf".
    // Because every 标准号 here is a single letter, "A|...|~" becomes "A|...|A.pdf", which is what
    // the loop writes.
    for (auto& row : expected) row = row.substr(0, row.size() - 1) + row.substr(0, 1) + ".pdf";  // ~: NULL
    for (int i = 0; i < t->RecordCount(); ++i) {
      t->MoveTo(i);
      t->Edit();
      t->FieldByName("文件名称").SetAsString(t->FieldByName("标准号").AsString() + ".pdf");
      t->Post();
    }
    EXPECT_EQ(t->ApplyUpdates(-1), 0) << Join(t->PendingErrors());
    EXPECT_EQ(Select(named), expected);
    // Another editor deletes the first record; read again, the last record
    // stays current, found by its key and not by its place.
    t->Last();
    const std::string last = Current(*t);
    auto other = MakeTable();
    other->Open();
    // other opens on the first record in its own order and deletes that record.
    const std::string first = Current(*other);
    other->Delete();
    EXPECT_EQ(other->ApplyUpdates(-1), 0) << Join(other->PendingErrors());
    // After the refresh, t finds its current record by key even though the record's place has
    // changed.
    t->Refresh();
    EXPECT_EQ(Current(*t), last);
    EXPECT_EQ(t->FieldByName("标准名称").AsString(), std::string("n\0", 2) + last);
    t->Delete();
    EXPECT_EQ(t->ApplyUpdates(-1), 0) << Join(t->PendingErrors());
    // Drops the two deleted keys' rows by their first character, which is enough because every key
    // here is a single letter.
    std::erase_if(expected, [&](const std::string& row) { return row[0] == first[0] || row[0] == last[0]; });
    EXPECT_EQ(Select(named), expected);
  }
}

}  // namespace
