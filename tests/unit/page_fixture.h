// A page in a session over a temporary database, with no server around it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/connection.h"
#include "server/ServerController.h"
#include "web/session.h"

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so parallel test processes and
    // the tests of one run each get their own database file.
    dir_ = std::filesystem::temp_directory_path() /
           ("norvaly-page-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "BZ.DB").string();
    // This runs before the connection is registered or opened, so Exec opens and closes its own
    // handle to create the tables.
    Exec("CREATE TABLE BZ (标准号 TEXT, 标准名称 TEXT, 使用部门 TEXT, 文件名称 TEXT);"
         "CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER);");
    connection_.Params["Database"] = path_;
    data::RegisterConnection(&connection_);
    session_ = std::make_unique<web::Session>("test");
    session_->SetData(std::make_unique<TIWUserSession>(session_.get()));
    // The scope makes this session the current one for the page code under test. TearDown resets
    // the scope first, before the session it points to.
    scope_ = std::make_unique<web::CurrentSessionScope>(session_.get());
  }
  void TearDown() override {
    scope_.reset();
    session_.reset();
    // The directory is removed only after the connection is unregistered and set disconnected.
    data::UnregisterConnection(&connection_);
    connection_.SetConnected(false);
    std::filesystem::remove_all(dir_);
  }
  // Through the page's own connection once it is open, as another page would.
  void Exec(const std::string& sql) {
    // When the page has opened the connection, writes go through that handle so the page sees them
    // at once. Otherwise a short-lived handle is opened and closed.
    const bool shared = connection_.Connected();
    sqlite3* db = shared ? connection_.handle() : nullptr;
    if (!shared) ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it. The handle is closed before the
    // assertion, so a failure cannot leave it open.
    std::string message = error ? error : "";
    sqlite3_free(error);
    if (!shared) sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }
  // A single text value of a query on the shared connection.
  std::string Query(const std::string& sql) {
    std::lock_guard guard(connection_.lock());
    connection_.EnsureConnectedLocked();
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(connection_.handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::string out = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out = text ? text : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  template <class Form>
  Form* Open() {
    auto* form = static_cast<Form*>(session_->CreateForm(&Form::New));
    form->Show();
    form->RenderPage();  // the browser has the page from now on
    return form;
  }
  // The session data set in SetUp, cast back to its concrete type.
  TIWUserSession* Record() { return static_cast<TIWUserSession*>(session_->Data()); }

  std::filesystem::path dir_;
  std::string path_;
  data::TFDConnection connection_;
  std::unique_ptr<web::Session> session_;
  std::unique_ptr<web::CurrentSessionScope> scope_;
};
