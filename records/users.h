// The users of table power as an administrator manages them, and their
// disabled state, which lives in norvaly_user. Rows are written as other
// programs expect them: texts as text, Filesize as an integer. A login name
// with several rows is handled as one user: every change applies to all of
// its rows (the login lets in any row whose password matches, so leaving
// one behind would leave a way in). Passwords arrive here already hashed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/store.h"

struct sqlite3;

namespace records {

inline constexpr const char kAdministratorRole[] = "管理员";
inline constexpr const char kEditorRole[] = "资料编辑";
inline constexpr const char kPlainRole[] = "普通用户";
// Actions of user lines in norvaly_history; their number is NULL.
inline const std::vector<std::string> kUserActions = {"新增用户", "修改用户", "重置密码", "停用用户",
                                                      "启用用户", "删除用户", "修改密码"};
// The shortest password the pages accept.
inline constexpr std::size_t kMinPasswordLength = 8;

struct User {
  std::string name, dispname, role;  // of the last row, as the login takes them
  std::int64_t filesize = 0;
  bool disabled = false;
  int rows = 1;  // rows of power with this name
};

// One per login name, in the order of their first rows.
std::vector<User> ReadUsers(sqlite3* db);
bool UserDisabled(sqlite3* db, const std::string& name);
// Every disabled login name; empty when norvaly_user cannot be read.
std::vector<std::string> DisabledNames(sqlite3* db);

// Why a change would leave no active 管理员, or empty when it would not.
// `role` is the user's role after it, `active` whether still enabled and present.
std::string LastAdministratorRefusal(const std::vector<User>& users, const std::string& name,
                                     const std::string& role, bool active);

struct UserValues {
  std::string name, dispname, role;
  std::int64_t filesize = 0;
};

// Each throws data::Error in the staff's words when refused, and writes its
// history line in the same savepoint.
void AddUser(sqlite3* db, const UserValues& user, const std::string& password_hash, const Actor& actor);
void ChangeUser(sqlite3* db, const UserValues& user, const Actor& actor);
void ResetPassword(sqlite3* db, const std::string& name, const std::string& password_hash, const Actor& actor);
void SetDisabled(sqlite3* db, const std::string& name, bool disabled, const Actor& actor);
void RemoveUser(sqlite3* db, const std::string& name, const Actor& actor);
// The user's own change: `old_matches` tells whether a stored password is
// the old one typed; refused unless one of the name's rows matches.
void ChangeOwnPassword(sqlite3* db, const std::string& name,
                       const std::function<bool(const std::string& stored)>& old_matches,
                       const std::string& new_hash, const Actor& actor);

// Empty when the new password may be used, else why not.
std::string CheckNewPassword(const std::string& password, const std::string& repeated);

// Lines of user changes, newest first.
std::vector<HistoryLine> ReadUserHistory(sqlite3* db, int limit = 50);

// Counts every change of users in this process, so that sessions can tell
// when to look at their user again.
std::uint64_t UserChanges();

}  // namespace records
