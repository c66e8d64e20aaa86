#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "data/connection.h"
#include "data/query.h"

namespace {

TEST(Connection, MissingFolderFailsThenAutoConnectsOnceItExists) {
  auto dir = std::filesystem::temp_directory_path() / ("norvaly-conn-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  data::TFDConnection connection;
  connection.ConnectionName = "Late";
  connection.Params["Database"] = (dir / "DB" / "BZ.DB").string();
  data::RegisterConnection(&connection);
  EXPECT_THROW(connection.SetConnected(true), data::Error);
  EXPECT_FALSE(connection.Connected());

  std::filesystem::create_directories(dir / "DB");
  data::TFDQuery query("q");
  query.ConnectionName = "late";  // names compare without regard to case
  query.SQL.Add("select 1 as one");
  query.Open();
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(query.FieldByName("ONE").AsString(), "1");
  query.Close();
  data::UnregisterConnection(&connection);
  connection.SetConnected(false);
  std::filesystem::remove_all(dir);
}

}  // namespace
