// The query page's handlers run on a page object in a session, with no
// server around them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "data/connection.h"
#include "pages/Edit.h"
#include "pages/main.h"
#include "server/Passwords.h"
#include "server/ServerController.h"
#include "server/WebUtils.h"
#include "web/escape.h"
#include "web/session.h"
#include "tests/support/page.h"

namespace {

class QueryPage : public support::PageTest {
 protected:
  TMainForm* Open() { return PageTest::Open<TMainForm>(); }
  void Login(TMainForm* page, const std::string& name, const std::string& password) {
    page->IWEdit3->ApplyBrowserValue(name);
    page->IWEdit4->ApplyBrowserValue(password);
    page->IWButton5AsyncClick(page->IWButton5, {});
  }
  // nullptr when the link is refused.
  TEditForm* OpenEditPage(TMainForm* from) {
    from->IWLink2AsyncClick(from->IWLink2, {});
    return dynamic_cast<TEditForm*>(session_->ActiveForm());
  }
};

const std::string kToast = "toastr.error(\"用户名和密码错误!\");";

TEST_F(QueryPage, LoginScanRules) {
  const std::string hashed = HashPassword("s3cret");
  Exec("INSERT INTO power VALUES ('alice', 'pw', '爱丽丝', '管理员', 2);"
       "INSERT INTO power VALUES ('bob', 'pw', 'Bob 1', '资料编辑', 3);"
       "INSERT INTO power VALUES ('bob', 'pw', 'Bob 2', '普通', NULL);"
       "INSERT INTO power VALUES ('', NULL, NULL, '访客', 1);"
       "INSERT INTO power VALUES ('carol', '" + hashed + "', 'Carol', '资料编辑', 4);"
       "INSERT INTO power VALUES ('dave', 'a''\"\\<', 'D<b>', '', 5);");
  struct Case {
    std::string name, password;
    bool matched;
    std::string display, role;
    int file_size;
  } cases[] = {
      {"alice", "pw", true, "爱丽丝", "管理员", 2048},
      {"Alice", "pw", false, "", "", 2048},          // letter case counts; FileSize kept
      {"alice ", "pw", false, "", "", 2048},         // no trimming
      {"alice", "pw ", false, "", "", 2048},
      {"bob", "pw", true, "Bob 2", "普通", 0},        // the last matching row wins; NULL reads 0
      {"", "", true, "", "访客", 1024},               // empty name and NULL password
      {"carol", "s3cret", true, "Carol", "资料编辑", 4096},
      {"carol", hashed, false, "", "", 4096},        // the stored hash is no password
      {"dave", "a'\"\\<", true, "D<b>", "", 5120},
      {"nobody", "", false, "", "", 5120},
  };
  for (const auto& c : cases) {
    // Each attempt on a logged-out page; FileSize carries over on purpose.
    Record()->UserLoginName.clear();
    Record()->UserPower.clear();
    TMainForm* page = Open();
    Login(page, c.name, c.password);
    SCOPED_TRACE(c.name + "/" + c.password);
    EXPECT_EQ(Record()->UserLoginName, c.display);
    EXPECT_EQ(Record()->UserPower, c.role);
    EXPECT_EQ(Record()->FileSize, c.file_size);
    EXPECT_EQ(page->IWEdit3->Visible(), !c.matched);
    EXPECT_EQ(page->IWEdit4->Visible(), !c.matched);
    EXPECT_EQ(page->IWButton5->Enabled(), !c.matched);
    EXPECT_EQ(page->IWBSText1->Script(), c.matched ? "" : kToast);
    if (c.matched)
      EXPECT_EQ(page->IWBSLabel1->Caption(), TimeOfDayGreeting() + "好," + c.display);
    else
      EXPECT_EQ(page->IWBSLabel1->Caption(), "");
    page->Release();
    session_->DestroyReleasedForms();
  }
}

// Users kept in a table WITHOUT ROWID, or keyed by a declared primary key.
TEST_F(QueryPage, LoginReadsPowerTablesOfAnyKey) {
  for (const char* key : {"PRIMARY KEY) WITHOUT ROWID", "PRIMARY KEY)", ")"}) {
    SCOPED_TRACE(key);
    Rebuild(std::string(support::kBzTable) +
            "CREATE TABLE power (dispname TEXT, Power TEXT, Filesize INTEGER, password TEXT, name TEXT " + key +
            ";INSERT INTO power VALUES ('爱丽丝', '管理员', 2, 'pw', 'alice')");
    Record()->UserLoginName.clear();
    TMainForm* page = Open();
    Login(page, "alice", "pw");
    EXPECT_EQ(Record()->UserLoginName, "爱丽丝");
    EXPECT_EQ(Record()->FileSize, 2048);
    page->Release();
    session_->DestroyReleasedForms();
  }
}

TEST_F(QueryPage, EditPageRefusedBeforeLogin) {
  TMainForm* page = Open();
  page->IWLink2AsyncClick(page->IWLink2, {});
  EXPECT_EQ(session_->TakeMessages(), std::vector<std::string>{"没有此权限或未登录！"});
  EXPECT_EQ(session_->ActiveForm(), page);
}

TEST_F(QueryPage, RoleWithATrailingBlankIsNoEditingRole) {
  Exec("INSERT INTO power VALUES ('adm', 'pw', '管', '管理员 ', 1);");
  TMainForm* page = Open();
  Login(page, "adm", "pw");
  page->IWLink2AsyncClick(page->IWLink2, {});
  EXPECT_EQ(session_->TakeMessages().size(), 1u);
}

TEST_F(QueryPage, LogoutRestoresTheLoginControlsAndForgetsTheUser) {
  Exec("INSERT INTO power VALUES ('adm', 'pw', '管', '管理员 ', 1);");
  TMainForm* page = Open();
  Login(page, "adm", "pw");
  page->IWButton6AsyncClick(page->IWButton6, {});
  EXPECT_TRUE(page->IWEdit3->Visible());
  EXPECT_TRUE(page->IWButton5->Enabled());
  EXPECT_EQ(page->IWBSLabel1->Caption(), "");
  EXPECT_EQ(page->IWEdit3->Caption(), "");
  EXPECT_EQ(Record()->FileSize, 0);
  EXPECT_EQ(Record()->UserPower, "");
}

// An editor with an empty display name: logged-out look on a new page, yet let through.
TEST_F(QueryPage, EditorWithoutDisplayNameLooksLoggedOutYetReachesTheEditPage) {
  Exec("INSERT INTO power VALUES ('ed', 'pw', '', '资料编辑', 1);");
  TMainForm* page = Open();
  Login(page, "ed", "pw");
  page->IWLink1AsyncClick(page->IWLink1, {});
  auto* home = static_cast<TMainForm*>(session_->ActiveForm());
  ASSERT_NE(home, page);
  EXPECT_TRUE(page->Released());
  session_->DestroyReleasedForms();
  EXPECT_TRUE(home->IWEdit3->Visible());
  EXPECT_EQ(home->IWEdit3->Caption(), "用户名");
  auto* edit = OpenEditPage(home);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->ADOTable1->State(), data::dsBrowse);
}

TEST_F(QueryPage, LeavingTheEditPageClosesItsTable) {
  Exec("INSERT INTO power VALUES ('ed', 'pw', '', '资料编辑', 1);");
  TMainForm* page = Open();
  Login(page, "ed", "pw");
  auto* edit = OpenEditPage(page);
  ASSERT_NE(edit, nullptr);
  session_->DestroyReleasedForms();

  edit->IWLink1AsyncClick(edit->IWLink1, {});
  EXPECT_EQ(edit->ADOTable1->State(), data::dsInactive);
  EXPECT_NE(dynamic_cast<TMainForm*>(session_->ActiveForm()), nullptr);
  session_->DestroyReleasedForms();
}

TEST_F(QueryPage, ClearListButtonsAndCellClicks) {
  Exec("INSERT INTO BZ VALUES ('GB 1', '钢', '', '')");
  TMainForm* page = Open();
  page->IWEdit1->ApplyBrowserValue("GB");
  page->IWButton2AsyncClick(page->IWButton2, {});
  page->IWButton4AsyncClick(page->IWButton4, {});
  EXPECT_FALSE(page->qry1->Active());
  nlohmann::json ops = nlohmann::json::array();
  page->CollectChanges(ops);
  EXPECT_TRUE(ops.empty()) << ops.dump();

  page->IWButton3AsyncClick(page->IWButton3, {});
  EXPECT_EQ(page->IWEdit1->Text(), "");
  page->CollectChanges(ops);
  ASSERT_EQ(ops.size(), 1u);  // only the changed input
  EXPECT_EQ(ops[0]["op"], "value");

  const std::pair<std::vector<std::pair<std::string, std::string>>, std::string> cases[] = {
      {{{"field", "标准号"}, {"row", "3"}}, "You clicked field 标准号 row 3"},
      {{{"field", "Action"}, {"row", "1"}}, "You clicked field Action row 1"},
      {{{"row", "2"}}, "You clicked field  row 2"},
      {{{"field", "<b>x</b>"}}, "You clicked field <b>x</b> row "},
      {{{"field", "action"}, {"row", "1"}}, ""},
  };
  for (const auto& [pairs, text] : cases) {
    web::TEventParams params;
    for (const auto& [k, v] : pairs) params.Add(k, v);
    nlohmann::json alert_ops = nlohmann::json::array();
    page->BZTableCustomAsyncEvents0AsyncEvent(page->BZTable, params);
    page->CollectChanges(alert_ops);
    if (text.empty()) {
      EXPECT_TRUE(alert_ops.empty());
      continue;
    }
    ASSERT_EQ(alert_ops.size(), 1u);
    EXPECT_EQ(alert_ops[0]["op"], "append");
    const std::string html = alert_ops[0]["html"];
    EXPECT_NE(html.find("alert-success"), std::string::npos);
    EXPECT_NE(html.find(web::HtmlEscape(text)), std::string::npos) << html;
  }
  // Four alerts open at once, each with its own name; closing frees one.
  auto* first = page->FindControl("IWBSALERT1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(page->FindControl("IWBSALERT4"), nullptr);
  first->CustomAsyncEvents[0].OnAsyncEvent(first, {});
  EXPECT_EQ(page->FindControl("IWBSALERT1"), nullptr);
  EXPECT_NE(page->FindControl("IWBSALERT2"), nullptr);
}

}  // namespace

namespace {

// Once any stored password is a hash, every attempt pays one verification,
// so an unknown name answers no sooner than a known one.
TEST_F(QueryPage, EveryAttemptPaysOneHashOnceAnyPasswordIsHashed) {
  Exec("INSERT INTO power VALUES ('plain', 'pw', 'P', '管理员', 1);");
  struct Case {
    std::string name, password;
    unsigned long long verifications;
  };
  const Case plain_only[] = {{"plain", "pw", 0}, {"plain", "x", 0}, {"nobody", "x", 0}};
  const Case with_hash[] = {{"plain", "pw", 1}, {"nobody", "x", 1}, {"carol", "wrong", 1}, {"carol", "s3cret", 1}};
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name + "/" + c.password);
    TMainForm* page = Open();
    const auto before = PasswordHashVerifications();
    Login(page, c.name, c.password);
    EXPECT_EQ(PasswordHashVerifications() - before, c.verifications);
    page->Release();
    session_->DestroyReleasedForms();
  };
  for (const auto& c : plain_only) run(c);
  Exec("INSERT INTO power VALUES ('carol', '" + HashPassword("s3cret") + "', 'Carol', '资料编辑', 4);");
  for (const auto& c : with_hash) run(c);
  EXPECT_EQ(Record()->UserLoginName, "Carol");
}

// The web layer gives the session a new id after a login and a logout, not
// after a failed attempt.
TEST_F(QueryPage, LoginAndLogoutAskForANewSessionId) {
  Exec("INSERT INTO power VALUES ('ed', 'pw', 'Ed', '资料编辑', 1);");
  TMainForm* page = Open();
  Login(page, "ed", "wrong");
  EXPECT_FALSE(session_->TakeRenewRequest());
  Login(page, "ed", "pw");
  EXPECT_TRUE(session_->TakeRenewRequest());
  page->IWButton6AsyncClick(page->IWButton6, {});
  EXPECT_TRUE(session_->TakeRenewRequest());
}

}  // namespace

namespace {

// A switch whose new page fails to open can be undone by the web layer: the
// page left stays the session's page, alive, so that its error is shown on it.
TEST_F(QueryPage, FailedSwitchCanKeepTheOldPage) {
  Exec("INSERT INTO power VALUES ('ed', 'pw', 'Ed', '资料编辑', 1);");
  TMainForm* page = Open();
  Login(page, "ed", "pw");
  Rebuild(support::kPowerTable);  // a database whose BZ has gone
  EXPECT_THROW(page->IWLink2AsyncClick(page->IWLink2, {}), std::exception);
  EXPECT_TRUE(page->Released());
  session_->KeepForm(page);
  EXPECT_EQ(session_->ActiveForm(), page);
  EXPECT_FALSE(page->Released());
  session_->DestroyReleasedForms();
  // Still alive and working: another click runs on it.
  page->IWButton3AsyncClick(page->IWButton3, {});
  EXPECT_EQ(session_->ActiveForm(), page);
}

}  // namespace
