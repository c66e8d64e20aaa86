// Users as the administrator manages them: the last-管理员 guard, rows the
// login still reads, passwords stored as hashes, disabled users, and the
// history lines, which never carry a password.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "pages/main.h"
#include "pages/users_page.h"
#include "records/schema.h"
#include "records/users.h"
#include "server/Passwords.h"
#include "tests/support/page.h"

namespace {

using records::User;

// LastAdministratorRefusal takes the users, the name being changed, its new role and whether it
// stays active; active false stands for disabling or removing. It returns a nonempty reason when
// the change would leave no enabled user whose role is exactly 管理员. Disabled administrators do not
// count, and "管理员 " with a trailing blank is not 管理员, so the last case is refused.
TEST(LastAdministrator, GuardTable) {
  const User admin{"admin", "管", "管理员"}, other_admin{"root", "根", "管理员"}, editor{"li", "李", "资料编辑"};
  User disabled_admin{"old", "旧", "管理员"};
  disabled_admin.disabled = true;
  struct Case {
    const char* title;
    std::vector<User> users;
    std::string name, role;
    bool active, refused;
  } cases[] = {
      {"demoting the only administrator", {admin, editor}, "admin", "资料编辑", true, true},
      {"disabling or removing the only administrator", {admin, editor}, "admin", "管理员", false, true},
      {"a disabled administrator does not count", {admin, disabled_admin}, "admin", "普通用户", true, true},
      {"keeping the role and changing the rest", {admin}, "admin", "管理员", true, false},
      {"another active administrator remains", {admin, other_admin}, "admin", "资料编辑", false, false},
      {"an editor is never the last administrator", {admin, editor}, "li", "普通用户", false, false},
      {"the disabled administrator may go", {admin, disabled_admin}, "old", "普通用户", false, false},
      {"a role with a trailing blank is no administrator", {admin, {"x", "", "管理员 "}}, "admin", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string why = records::LastAdministratorRefusal(c.users, c.name, c.role, c.active);
    // A refusal must also name 最后一个启用的管理员.
    EXPECT_EQ(!why.empty(), c.refused) << why;
    if (c.refused) {
      EXPECT_NE(why.find("最后一个启用的管理员"), std::string::npos);
    }
  }
}

// CheckNewPassword returns "" only when both entries agree and hold at least eight characters,
// counted as UTF-8 characters. So "密码密码", four characters in twelve bytes, is refused, while eight
// such characters pass.
TEST(NewPassword, LengthAndRepeat) {
  EXPECT_EQ(records::CheckNewPassword("abcdefgh", "abcdefgh"), "");
  EXPECT_NE(records::CheckNewPassword("abcdefg", "abcdefg"), "");
  EXPECT_NE(records::CheckNewPassword("abcdefgh", "abcdefgx"), "");
  EXPECT_EQ(records::CheckNewPassword("密码密码密码密码", "密码密码密码密码"), "");  // characters, not bytes
  EXPECT_NE(records::CheckNewPassword("密码密码", "密码密码"), "");
}

// A page fixture that migrates the records tables on each connect and holds one administrator
// whose password is stored as plain text, which the login accepts in OwnPasswordNeedsTheOldOne.
class Users : public support::PageTest {
 protected:
  void SetUp() override {
    PageTest::SetUp();
    connection_.AfterConnect = [](sqlite3* db) { records::Migrate(db); };
    Exec("INSERT INTO power VALUES ('admin', 'admin123', '系统管理员', '管理员', 1024);");
  }
  template <typename F>
  void Db(F&& f) {
    records::WithDatabase("SQLite", [&](sqlite3* db) { f(db, records::Actor{"admin", 1700000000}); });
  }
  // Logs in through a fresh main page: it clears the login name, fills IWEdit3 and IWEdit4, and
  // clicks IWButton5. Success is read from the button being disabled afterwards. The page script
  // goes to script_ for message checks, and the page is released and destroyed so the next attempt
  // starts over.
  bool LogsIn(const std::string& name, const std::string& password) {
    Record()->UserLoginName.clear();  // a logged-out page for each attempt
    TMainForm* page = Open<TMainForm>();
    page->IWEdit3->ApplyBrowserValue(name);
    page->IWEdit4->ApplyBrowserValue(password);
    page->IWButton5AsyncClick(page->IWButton5, {});
    const bool in = !page->IWButton5->Enabled();
    script_ = page->IWBSText1->Script();
    page->Release();
    session_->DestroyReleasedForms();
    return in;
  }
  std::vector<records::HistoryLine> UserHistory() {
    return records::WithDatabase("SQLite", [](sqlite3* db) { return records::ReadUserHistory(db); });
  }
  std::string script_;
};

// An added user's row keeps the column types the login reads: text fields, an integer Filesize,
// and a password starting with $argon2id$. Filesize 30 reaches the session as 30 * 1024. Adding an
// existing name throws data::Error.
TEST_F(Users, AnAddedUserIsARowTheLoginReadsWithAHashedPassword) {
  Db([](sqlite3* db, const records::Actor& a) {
    records::AddUser(db, {"wang", "王工", "普通用户", 30}, HashPassword("wang-pass-1"), a);
  });
  EXPECT_EQ(Query("SELECT typeof(name) || typeof(password) || typeof(dispname) || typeof(Power) || typeof(Filesize) "
                  "FROM power WHERE name = 'wang'"),
            "texttexttexttextinteger");
  EXPECT_EQ(Query("SELECT substr(password, 1, 10) FROM power WHERE name = 'wang'"), "$argon2id$");
  ASSERT_TRUE(LogsIn("wang", "wang-pass-1"));
  EXPECT_EQ(Record()->UserLoginName, "王工");
  EXPECT_EQ(Record()->UserPower, "普通用户");
  EXPECT_EQ(Record()->FileSize, 30 * 1024);
  EXPECT_THROW(Db([](sqlite3* db, const records::Actor& a) {
                 records::AddUser(db, {"wang", "", "普通用户", 0}, HashPassword("x"), a);
               }),
               data::Error);
}

TEST_F(Users, ResetDisableAndRemoveTakeEffectAtTheLoginAndLeaveLinesWithoutPasswords) {
  // Two rows share the name li. The reset hashes both, so neither old password logs in afterwards.
  Exec("INSERT INTO power VALUES ('li', 'old-pass', '李', '资料编辑', 1);"
       "INSERT INTO power VALUES ('li', 'other-pass', '李', '资料编辑', 1);");  // a duplicate name
  Db([](sqlite3* db, const records::Actor& a) { records::ResetPassword(db, "li", HashPassword("new-pass-1"), a); });
  EXPECT_EQ(Query("SELECT count(*) FROM power WHERE name = 'li' AND password LIKE '$argon2id$%'"), "2");
  EXPECT_FALSE(LogsIn("li", "old-pass"));
  EXPECT_FALSE(LogsIn("li", "other-pass"));
  EXPECT_TRUE(LogsIn("li", "new-pass-1"));

  Db([](sqlite3* db, const records::Actor& a) { records::SetDisabled(db, "li", true, a); });
  // A disabled user with the right password sees 此用户已停用.
  EXPECT_FALSE(LogsIn("li", "new-pass-1"));
  EXPECT_NE(script_.find("此用户已停用"), std::string::npos);
  EXPECT_FALSE(LogsIn("li", "wrong"));
  EXPECT_NE(script_.find("用户名和密码错误!"), std::string::npos) << "a wrong password does not tell it is disabled";
  Db([](sqlite3* db, const records::Actor& a) { records::SetDisabled(db, "li", false, a); });
  EXPECT_TRUE(LogsIn("li", "new-pass-1"));

  Db([](sqlite3* db, const records::Actor& a) { records::RemoveUser(db, "li", a); });
  EXPECT_EQ(Query("SELECT count(*) FROM power WHERE name = 'li'"), "0");
  EXPECT_FALSE(LogsIn("li", "new-pass-1"));

  // ifnull shows "-" for lines without a standard number. changes is JSON of [field, before,
  // after] triples, with the login name given as both before and after. The four lines are reset,
  // disable, enable and remove.
  const auto history = Select("SELECT user || '|' || ifnull(number, '-') || '|' || action || '|' || changes "
                              "FROM norvaly_history ORDER BY id");
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0], "admin|-|重置密码|[[\"登录名\",\"li\",\"li\"]]");
  EXPECT_EQ(history[1], "admin|-|停用用户|[[\"登录名\",\"li\",\"li\"],[\"状态\",\"启用\",\"已停用\"]]");
  for (const auto& line : history) {
    EXPECT_EQ(line.find("argon2"), std::string::npos) << line;
    EXPECT_EQ(line.find("new-pass"), std::string::npos) << line;
  }
  // ReadUserHistory returns the newest line first, so the removal leads.
  EXPECT_EQ(UserHistory().front().action, "删除用户");
}

TEST_F(Users, TheLastAdministratorStaysAndAChangedRoleIsRecorded) {
  // Returns true only when the change threw with the last-administrator text; a change that goes
  // through returns false.
  auto refused = [&](auto change) {
    try {
      Db(change);
    } catch (const data::Error& e) {
      return std::string(e.what()).find("最后一个启用的管理员") != std::string::npos;
    }
    return false;
  };
  EXPECT_TRUE(refused([](sqlite3* db, const records::Actor& a) { records::RemoveUser(db, "admin", a); }));
  EXPECT_TRUE(refused([](sqlite3* db, const records::Actor& a) { records::SetDisabled(db, "admin", true, a); }));
  EXPECT_TRUE(refused([](sqlite3* db, const records::Actor& a) {
    records::ChangeUser(db, {"admin", "系统管理员", "资料编辑", 1024}, a);
  }));
  // The refused changes left the role as it was.
  EXPECT_EQ(Query("SELECT Power FROM power WHERE name = 'admin'"), "管理员");
  Db([](sqlite3* db, const records::Actor& a) {
    records::AddUser(db, {"root", "根", "管理员", 0}, HashPassword("root-pass"), a);
    records::ChangeUser(db, {"admin", "管理员甲", "资料编辑", 2048}, a);
  });
  // Once root is added as a second administrator, admin may be demoted, and its display name and
  // file size change too.
  EXPECT_EQ(Query("SELECT dispname || Power || Filesize FROM power WHERE name = 'admin'"), "管理员甲资料编辑2048");
  const auto lines = UserHistory();
  // The history holds the add and the change, newest first. The change lists four fields, the
  // third being 角色 from 管理员 to 资料编辑.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].action, "修改用户");
  ASSERT_EQ(lines[0].changes.size(), 4u);
  EXPECT_EQ(lines[0].changes[2].field, "角色");
  EXPECT_EQ(lines[0].changes[2].before.value_or(""), "管理员");
  EXPECT_EQ(lines[0].changes[2].after.value_or(""), "资料编辑");
}

// ChangeOwnPassword is given a check on the stored password. A wrong old password throws and
// leaves the login unchanged; the right one replaces it.
TEST_F(Users, OwnPasswordNeedsTheOldOne) {
  auto change = [&](const std::string& old_password) {
    Db([&](sqlite3* db, const records::Actor& a) {
      records::ChangeOwnPassword(
          db, "admin", [&](const std::string& stored) { return PasswordMatches(stored, old_password); },
          HashPassword("brand-new-1"), a);
    });
  };
  EXPECT_THROW(change("wrong"), data::Error);
  EXPECT_TRUE(LogsIn("admin", "admin123"));
  change("admin123");
  EXPECT_FALSE(LogsIn("admin", "admin123"));
  EXPECT_TRUE(LogsIn("admin", "brand-new-1"));
}

}  // namespace
