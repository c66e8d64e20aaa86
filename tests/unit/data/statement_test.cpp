/*
 * Tests the wrappers over the SQL engine. Transaction rolls back unless Commit is called, on
 * normal and exceptional exit alike. Statement binds by name or by position and reads typed,
 * nullable columns. Database turns C++ callables into SQL functions. In every case an engine
 * failure or an exception from a callback reaches the caller as data::Error carrying the original
 * message.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "data/database.h"
#include "data/statement.h"
#include "data/transaction.h"

namespace {

// count(*) always yields exactly one row, so Step must succeed; column 0 holds the count.
int CountRows(data::Database& db) {
  data::Statement count(db.handle(), "SELECT count(*) FROM t");
  EXPECT_TRUE(count.Step());
  return static_cast<int>(count.Int64(0));
}

TEST(Transaction, RollsBackUnlessCommittedAndOnEveryPathOut) {
  data::Database db(":memory:", data::Database::kCreate);
  db.Exec("CREATE TABLE t (v)");
  {
    data::Transaction transaction(db.handle());
    db.Exec("INSERT INTO t VALUES (1)");
    transaction.Commit();
  }
  {
    // The block ends without Commit, so insert 2 is rolled back.
    data::Transaction transaction(db.handle());
    db.Exec("INSERT INTO t VALUES (2)");
  }
  // The exception leaves the block before any commit, so insert 3 is rolled back as well.
  EXPECT_THROW(
      {
        data::Transaction transaction(db.handle(), data::Transaction::kExclusive);
        db.Exec("INSERT INTO t VALUES (3)");
        throw std::runtime_error("failed halfway");
      },
      std::runtime_error);
  // Of the three inserts, only the committed one survives.
  EXPECT_EQ(CountRows(db), 1);
  // A second BEGIN inside an open one is refused with the engine's words.
  data::Transaction outer(db.handle(), data::Transaction::kDeferred);
  try {
    data::Transaction inner(db.handle());
    FAIL() << "nested BEGIN accepted";
  } catch (const data::Error& e) {
    EXPECT_STREQ(e.what(), "cannot start a transaction within a transaction");
  }
}

TEST(Statement, BindsReadsAndReportsTheEngineWords) {
  data::Database db(":memory:", data::Database::kCreate);
  db.Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  data::Statement insert(db.handle(), "INSERT INTO t (k, v) VALUES (:k, :v)");
  // k receives the text "7" but later reads back as an integer through the INTEGER PRIMARY KEY
  // column. The std::string carries its length of 3, so the NUL inside is kept.
  EXPECT_TRUE(insert.BindByName(":k", "7"));
  EXPECT_TRUE(insert.BindByName(":v", std::string("a\0b", 3)));
  // An unknown parameter name returns false instead of throwing.
  EXPECT_FALSE(insert.BindByName(":missing", "x"));
  EXPECT_EQ(insert.Execute(), 1);
  insert.Reset();
  // Positions count from 1, so 2 is :v.
  insert.BindNullable(2, std::nullopt);
  try {
    insert.Execute();
    FAIL() << "NULL accepted";
  } catch (const data::Error& e) {
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: t.v");
  }
  data::Statement select(db.handle(), "SELECT k, v, NULL AS n FROM t");
  ASSERT_TRUE(select.Step());
  EXPECT_TRUE(select.IsInteger(0));
  EXPECT_EQ(select.Int64(0), 7);
  EXPECT_EQ(select.Text(1), std::string("a\0b", 3));
  EXPECT_EQ(select.ColumnName(2), "n");
  EXPECT_EQ(select.NullableText(2), std::nullopt);
  // The NULL insert failed, so the table holds only one row.
  EXPECT_FALSE(select.Step());
  // Preparing against a table that does not exist throws in the constructor.
  EXPECT_THROW(data::Statement(db.handle(), "SELECT * FROM nowhere"), data::Error);
}

TEST(Database, FunctionErrorsBecomeTheStatementsError) {
  data::Database db(":memory:", data::Database::kCreate);
  db.DefineFunction("shout", [](std::string_view text) {
    if (text.empty()) throw std::runtime_error("nothing to shout");
    return std::string(text) + "!";
  });
  // The predicate's bool reaches SQL as the integer 1 or 0.
  db.DefinePredicate("is_long", [](std::string_view text) { return text.size() > 3; });
  data::Statement call(db.handle(), "SELECT shout('hi'), is_long('abcd'), is_long('ab')");
  ASSERT_TRUE(call.Step());
  EXPECT_EQ(call.Text(0), "hi!");
  EXPECT_EQ(call.Int64(1), 1);
  EXPECT_EQ(call.Int64(2), 0);
  data::Statement failing(db.handle(), "SELECT shout('')");
  try {
    // The callback's exception is raised from Step with the callback's own message.
    failing.Step();
    FAIL() << "error lost";
  } catch (const data::Error& e) {
    EXPECT_STREQ(e.what(), "nothing to shout");
  }
  // A file in a folder that does not exist cannot be opened, and the constructor throws.
  EXPECT_THROW(data::Database("/nonexistent-folder/x.db"), data::Error);
}

}  // namespace
