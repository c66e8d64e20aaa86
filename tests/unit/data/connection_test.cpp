/*
 * Checks two behaviours of a connection. A registered connection whose database folder is missing
 * fails to connect, then connects on its own once a query names it. Its kept prepared statements
 * are lent to one caller at a time, come back reset, and are prepared again on the new handle
 * after a close.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "data/connection.h"
#include "data/query.h"
#include "data/statement.h"

namespace {

TEST(Connection, MissingFolderFailsThenAutoConnectsOnceItExists) {
  // The process id keeps parallel test runs apart, and remove_all clears any leftover folder so
  // the first connect really meets a missing directory.
  auto dir = std::filesystem::temp_directory_path() / ("norvaly-conn-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  data::TFDConnection connection;
  connection.ConnectionName = "Late";
  connection.Params["Database"] = (dir / "DB" / "BZ.DB").string();
  data::RegisterConnection(&connection);
  // An explicit connect fails with data::Error while the DB folder is absent, and it leaves the
  // connection closed.
  EXPECT_THROW(connection.SetConnected(true), data::Error);
  EXPECT_FALSE(connection.Connected());

  std::filesystem::create_directories(dir / "DB");
  data::TFDQuery query("q");
  query.ConnectionName = "late";  // names compare without regard to case
  query.SQL.Add("select 1 as one");
  // No SetConnected(true) comes first: opening the query is what connects the registered
  // connection.
  query.Open();
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(query.FieldByName("ONE").AsString(), "1");
  query.Close();
  // The registry holds this local object's address, so it is unregistered before the object goes
  // out of scope.
  data::UnregisterConnection(&connection);
  connection.SetConnected(false);
  std::filesystem::remove_all(dir);
}

// Kept statements serve one user at a time, come back reset, and belong to
// one opening: after a reopen they are made again on the new handle.
TEST(Connection, KeptStatementsAreLentOnceAndMadeAgainAfterAReopen) {
  auto dir = std::filesystem::temp_directory_path() / ("norvaly-kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  data::TFDConnection connection;
  // No connect call is made here; the first PreparedLocked is expected to hand out a statement
  // anyway.
  connection.Params["Database"] = (dir / "BZ.DB").string();
  const std::string sql = "SELECT column1 FROM (VALUES (1), (2), (3))";
  const std::string count = "SELECT 1";
  {
    std::lock_guard guard(connection.lock());
    data::Statement* first = connection.PreparedLocked(sql);
    ASSERT_NE(first, nullptr);
    // While first is still lent out, asking for the same SQL gives nullptr rather than a second
    // statement.
    EXPECT_EQ(connection.PreparedLocked(sql), nullptr) << "lent twice at once";
    ASSERT_TRUE(first->Step());
    EXPECT_EQ(first->Int64(0), 1);
    connection.ReturnPreparedLocked(first);
    data::Statement* again = connection.PreparedLocked(sql);
    EXPECT_EQ(again, first);
    ASSERT_TRUE(again->Step());
    // Had the statement come back unreset, this Step would yield the second row, 2.
    EXPECT_EQ(again->Int64(0), 1) << "handed back without a reset";
    connection.ReturnPreparedLocked(again);
    EXPECT_NE(connection.PreparedLocked(count), nullptr);  // never returned: the close finalizes it all the same
  }
  connection.SetConnected(false);
  {
    std::lock_guard guard(connection.lock());
    data::Statement* reopened = connection.PreparedLocked(sql);
    ASSERT_NE(reopened, nullptr);
    // The statement is bound to the current handle, so it was prepared after the reopen and not
    // kept from before.
    EXPECT_EQ(reopened->database(), connection.handle());
    ASSERT_TRUE(reopened->Step());
    connection.ReturnPreparedLocked(reopened);
  }
  connection.SetConnected(false);
  std::filesystem::remove_all(dir);
}

}  // namespace
