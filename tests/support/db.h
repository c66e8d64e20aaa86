// Temporary databases: a folder of its own for each test, a database file
// in it, and the connection the code under test reaches it by.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "data/connection.h"
#include "tests/support/sql.h"

namespace support {

inline constexpr const char kBzTable[] = "CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT);";
inline constexpr const char kPowerTable[] =
    "CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER);";
inline constexpr const char kSchema[] =
    "CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT);"
    "CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER);";

// Named after the test, so a test left behind by a crash is easy to place
// and two tests never share one.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix,
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = base / (prefix + "-" + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The working folder of a server under test: wwwroot/DB/BZ.DB and wwwroot/files.
class Workdir : public TempDir {
 public:
  Workdir() : TempDir("norvaly-http") {}
  std::filesystem::path db() const { return path() / "wwwroot" / "DB" / "BZ.DB"; }
  void MakeDb(const std::string& sql = kSchema) {
    std::filesystem::create_directories(db().parent_path());
    std::filesystem::create_directories(path() / "wwwroot" / "files");
    ExecSql(db(), sql);
  }
};

struct DbOptions {
  std::string schema = {};           // run before the connection is registered
  std::string connection_name = {};  // one of its own keeps tests apart in the process-wide registry
  bool in_memory = false;            // under /dev/shm where there is one: many small transactions
};

// A database file behind a registered connection.
class DbTest : public ::testing::Test {
 protected:
  explicit DbTest(DbOptions options = {})
      : options_(std::move(options)), dir_("norvaly-db", Base(options_.in_memory)),
        path_((dir_.path() / "BZ.DB").string()) {}

  void SetUp() override {
    if (!options_.schema.empty()) Exec(options_.schema);
    if (!options_.connection_name.empty()) connection_.ConnectionName = options_.connection_name;
    connection_.Params["Database"] = path_;
    data::RegisterConnection(&connection_);
  }
  void TearDown() override {
    data::UnregisterConnection(&connection_);
    connection_.SetConnected(false);
  }

  // Through the connection once it is open, as another page would; before
  // that on a handle of its own, which leaves the connection closed.
  void Exec(const std::string& sql) {
    if (!connection_.Connected()) {
      ExecSql(path_, sql);
      return;
    }
    ExecOn(connection_.handle(), sql);
  }
  // A new database file made from sql in place of the test's own, for tests
  // that run over several layouts: no table of a file is ever altered. The
  // connection opens the new file on its next use.
  void Rebuild(const std::string& sql) {
    connection_.SetConnected(false);
    std::filesystem::remove(path_);
    ExecSql(path_, sql);
  }
  // Through the connection, opened first: it holds its file lock once used.
  void ExecConnected(const std::string& sql) {
    std::lock_guard guard(connection_.lock());
    connection_.EnsureConnectedLocked();
    ExecOn(connection_.handle(), sql);
  }
  // Each row as its cells joined by '|', NULL as "~", on the connection.
  std::vector<std::string> Select(const std::string& sql) {
    std::lock_guard guard(connection_.lock());
    connection_.EnsureConnectedLocked();
    auto rows = TrySelectOn(connection_.handle(), sql);
    EXPECT_TRUE(rows) << sqlite3_errmsg(connection_.handle());
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<Row>{})) out.push_back(Joined(row, "~"));
    return out;
  }
  // The first value of a query on the connection: "<none>" without a row, "<null>" for NULL.
  std::string Query(const std::string& sql) {
    std::lock_guard guard(connection_.lock());
    connection_.EnsureConnectedLocked();
    auto rows = TrySelectOn(connection_.handle(), sql);
    EXPECT_TRUE(rows) << sqlite3_errmsg(connection_.handle());
    if (!rows || rows->empty()) return "<none>";
    return rows->front().front().value_or("<null>");
  }

  DbOptions options_;
  TempDir dir_;
  std::string path_;
  data::TFDConnection connection_;

 private:
  static std::filesystem::path Base(bool in_memory) {
    return in_memory && std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                            : std::filesystem::temp_directory_path();
  }
};

}  // namespace support
