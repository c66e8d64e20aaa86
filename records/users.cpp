/*
 * Reads and changes the users of table power, folding all rows of one login name into one User,
 * and keeps each name's disabled flag in norvaly_user. Each change opens a savepoint and rereads
 * the users inside it. It throws data::Error when the name is gone or when the change would leave
 * no enabled 管理员. It then writes every row of the name and appends a history line whose number is
 * NULL, which also bumps a process-wide counter. ReadUserHistory finds those lines again by the
 * same action names.
 */
#include "records/users.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "data/error.h"
#include "data/statement.h"
#include "data/transaction.h"

namespace records {

namespace {

using Json = nlohmann::json;

// Bumped after each user history line is executed; UserChanges reads it.
std::atomic<std::uint64_t> user_changes{0};

// History times are stored as UTC in ISO form ending in Z; readers turn them back into local time
// with LocalTimeOf.
std::string UtcNow(std::time_t at) {
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A missing value becomes JSON null, so a line can tell no value apart from an empty text.
Json Value(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A user line: the login name first (same before and after unless added or
// removed), then what changed. Never a password or its hash.
void AppendUserLine(sqlite3* db, const std::string& action, const std::string& name,
                    const std::vector<FieldChange>& changes, const Actor& actor) {
  Json list = Json::array();
  const bool added = action == "新增用户", removed = action == "删除用户";
  // The name triple reads [登录名, null, name] for an addition and [登录名, name, null] for a removal;
  // otherwise the name is on both sides.
  list.push_back(Json::array({"登录名", added ? Json(nullptr) : Json(name), removed ? Json(nullptr) : Json(name)}));
  for (const auto& c : changes) list.push_back(Json::array({c.field, Value(c.before), Value(c.after)}));
  data::Statement s(db, "INSERT INTO norvaly_history (at, user, number, action, changes) VALUES (?, ?, NULL, ?, ?)");
  s.Bind(1, UtcNow(actor.at));
  s.Bind(2, actor.user);
  s.Bind(3, action);
  // Invalid UTF-8 in a value is replaced rather than making dump throw and losing the line.
  s.Bind(4, list.dump(-1, ' ', false, Json::error_handler_t::replace));
  s.Execute();
  ++user_changes;
}

const User* Find(const std::vector<User>& users, const std::string& name) {
  for (const auto& u : users)
    if (u.name == name) return &u;
  return nullptr;
}

// Throws when the name has no power row any more, for example after another administrator removed
// it since the page was loaded.
const User& Existing(const std::vector<User>& users, const std::string& name) {
  const User* user = Find(users, name);
  if (!user) throw data::Error("找不到用户“" + name + "”，可能已被他人删除，请刷新页面。");
  return *user;
}

// An empty reason means the change is allowed; this pairs with LastAdministratorRefusal's empty
// result.
void Refuse(const std::string& why) {
  if (!why.empty()) throw data::Error(why);
}

// Lengths are counted in bytes, as std::string::size gives them; filesize must lie between 0 and
// 2097151 inclusive.
void CheckValues(const UserValues& user) {
  if (user.dispname.size() > 200) throw data::Error("显示名称太长。");
  if (user.role.empty()) throw data::Error("请选择角色。");
  if (user.filesize < 0 || user.filesize > 2097151) throw data::Error("文件大小须为 0 到 2097151 之间的整数。");
}

// An upsert keyed on name: a name with no row gets one, and an existing row gets the new flag and
// who and when. The conflict target needs name to be unique in norvaly_user.
void WriteDisabled(sqlite3* db, const std::string& name, bool disabled, const Actor& actor) {
  data::Statement s(db,
                    "INSERT INTO norvaly_user (name, disabled, changed_at, changed_by) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT (name) DO UPDATE SET disabled = excluded.disabled, "
                    "changed_at = excluded.changed_at, changed_by = excluded.changed_by");
  s.Bind(1, name);
  s.BindInt64(2, disabled ? 1 : 0);
  s.Bind(3, UtcNow(actor.at));
  s.Bind(4, actor.user);
  s.Execute();
}

std::string Text(std::int64_t n) { return std::to_string(n); }

}  // namespace

// Rows come in rowid order, so a name keeps the place of its first row while each later row
// overwrites dispname, role and filesize. For example, two rows of "li" give one User with rows 2
// and the second row's values. A NULL Filesize reads as 0.
std::vector<User> ReadUsers(sqlite3* db) {
  std::vector<User> users;
  data::Statement s(db, "SELECT name, dispname, Power, Filesize FROM power ORDER BY rowid");
  while (s.Step()) {
    const std::string name = s.Text(0);
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
    if (it == users.end()) {
      // rows starts at 0 here; the increment below then counts this first row.
      users.push_back({name, "", "", 0, false, 0});
      it = users.end() - 1;
    }
    it->dispname = s.Text(1);
    it->role = s.Text(2);
    it->filesize = s.IsNull(3) ? 0 : s.Int64(3);
    ++it->rows;
  }
  // A disabled name that has no power row is ignored.
  for (const auto& name : DisabledNames(db))
    for (auto& u : users)
      if (u.name == name) u.disabled = true;
  return users;
}

bool UserDisabled(sqlite3* db, const std::string& name) {
  const auto names = DisabledNames(db);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> DisabledNames(sqlite3* db) {
  std::vector<std::string> names;
  try {
    data::Statement s(db, "SELECT name FROM norvaly_user WHERE disabled <> 0");
    while (s.Step()) names.push_back(s.Text(0));
  } catch (const data::Error&) {
    // No table of ours (a read-only file never migrated): nobody is disabled.
  }
  return names;
}

// Only an enabled 管理员 can be the last one, so any other target returns empty, and staying enabled
// as 管理员 needs no check. Otherwise the change is refused only when no other enabled 管理员 exists.
// For example, with a enabled and b disabled, both 管理员, demoting a is refused.
std::string LastAdministratorRefusal(const std::vector<User>& users, const std::string& name, const std::string& role,
                                     bool active) {
  const User* user = Find(users, name);
  if (!user || user->role != kAdministratorRole || user->disabled) return "";
  if (active && role == kAdministratorRole) return "";
  for (const auto& u : users)
    if (u.name != name && u.role == kAdministratorRole && !u.disabled) return "";
  return "“" + name + "”是最后一个启用的管理员，不能删除、停用或改为其他角色。请先另设一位管理员。";
}

void AddUser(sqlite3* db, const UserValues& user, const std::string& password_hash, const Actor& actor) {
  if (user.name.empty()) throw data::Error("请填写登录名。");
  if (user.name.size() > 100) throw data::Error("登录名太长。");
  CheckValues(user);
  // The duplicate test runs inside the savepoint, so the check and the insert form one step.
  data::Savepoint step(db);
  if (Find(ReadUsers(db), user.name)) throw data::Error("登录名“" + user.name + "”已存在。");
  data::Statement s(db, "INSERT INTO power (name, password, dispname, Power, Filesize) VALUES (?, ?, ?, ?, ?)");
  s.Bind(1, user.name);
  s.Bind(2, password_hash);
  s.Bind(3, user.dispname);
  s.Bind(4, user.role);
  s.BindInt64(5, user.filesize);
  s.Execute();
  // A name used before may have been disabled: a new user starts enabled.
  data::Statement clear(db, "DELETE FROM norvaly_user WHERE name = ?");
  clear.Bind(1, user.name);
  clear.Execute();
  // The addition line records each starting value with null as its before.
  AppendUserLine(db, "新增用户", user.name,
                 {{"显示名称", std::nullopt, user.dispname}, {"角色", std::nullopt, user.role},
                  {"文件大小", std::nullopt, Text(user.filesize)}},
                 actor);
  step.Release();
}

void ChangeUser(sqlite3* db, const UserValues& user, const Actor& actor) {
  CheckValues(user);
  data::Savepoint step(db);
  const auto users = ReadUsers(db);
  const User before = Existing(users, user.name);
  // active is true because the user stays present and enabled; only the role can take away the
  // administrator.
  Refuse(LastAdministratorRefusal(users, user.name, user.role, true));
  std::vector<FieldChange> changes;
  if (before.dispname != user.dispname) changes.push_back({"显示名称", before.dispname, user.dispname});
  if (before.role != user.role) changes.push_back({"角色", before.role, user.role});
  if (before.filesize != user.filesize) changes.push_back({"文件大小", Text(before.filesize), Text(user.filesize)});
  // With several rows, the update runs even when no field changed, bringing every row of the name
  // to the same values. A single unchanged row writes nothing.
  if (changes.empty() && before.rows == 1) return;
  data::Statement s(db, "UPDATE power SET dispname = ?, Power = ?, Filesize = ? WHERE name = ?");
  s.Bind(1, user.dispname);
  s.Bind(2, user.role);
  s.BindInt64(3, user.filesize);
  s.Bind(4, user.name);
  s.Execute();
  AppendUserLine(db, "修改用户", user.name, changes, actor);
  step.Release();
}

namespace {

// Every row of the name: the login lets in any row that matches.
void WritePassword(sqlite3* db, const std::string& name, const std::string& hash) {
  data::Statement s(db, "UPDATE power SET password = ? WHERE name = ?");
  s.Bind(1, hash);
  s.Bind(2, name);
  s.Execute();
}

}  // namespace

void ResetPassword(sqlite3* db, const std::string& name, const std::string& password_hash, const Actor& actor) {
  data::Savepoint step(db);
  Existing(ReadUsers(db), name);
  WritePassword(db, name, password_hash);
  AppendUserLine(db, "重置密码", name, {}, actor);
  step.Release();
}

void SetDisabled(sqlite3* db, const std::string& name, bool disabled, const Actor& actor) {
  data::Savepoint step(db);
  const auto users = ReadUsers(db);
  const User& user = Existing(users, name);
  if (user.disabled == disabled) return;
  // Enabling cannot take away an administrator, so only disabling is checked.
  if (disabled) Refuse(LastAdministratorRefusal(users, name, user.role, false));
  WriteDisabled(db, name, disabled, actor);
  AppendUserLine(db, disabled ? "停用用户" : "启用用户", name,
                 {{"状态", disabled ? "启用" : "已停用", disabled ? "已停用" : "启用"}}, actor);
  step.Release();
}

void RemoveUser(sqlite3* db, const std::string& name, const Actor& actor) {
  data::Savepoint step(db);
  const auto users = ReadUsers(db);
  const User user = Existing(users, name);
  Refuse(LastAdministratorRefusal(users, name, user.role, false));
  // Every power row of the name is deleted, and its norvaly_user row too, so a later user of that
  // name starts enabled.
  data::Statement s(db, "DELETE FROM power WHERE name = ?");
  s.Bind(1, name);
  s.Execute();
  data::Statement clear(db, "DELETE FROM norvaly_user WHERE name = ?");
  clear.Bind(1, name);
  clear.Execute();
  AppendUserLine(db, "删除用户", name,
                 {{"显示名称", user.dispname, std::nullopt}, {"角色", user.role, std::nullopt}}, actor);
  step.Release();
}

void ChangeOwnPassword(sqlite3* db, const std::string& name,
                       const std::function<bool(const std::string& stored)>& old_matches,
                       const std::string& new_hash, const Actor& actor) {
  data::Savepoint step(db);
  bool matched = false;
  {
    // old_matches is called before the OR on every row, so each stored password is checked even
    // after an earlier row matched.
    data::Statement s(db, "SELECT password FROM power WHERE name = ?");
    s.Bind(1, name);
    while (s.Step()) matched = old_matches(s.Text(0)) || matched;
  }
  // A disabled user gets the same message as a wrong old password.
  if (!matched || UserDisabled(db, name)) throw data::Error("原密码不正确，密码没有修改。");
  WritePassword(db, name, new_hash);
  AppendUserLine(db, "修改密码", name, {}, actor);
  step.Release();
}

std::string CheckNewPassword(const std::string& password, const std::string& repeated) {
  if (password != repeated) return "两次输入的新密码不一致。";
  // Counted in characters, not bytes: a Chinese character counts once.
  const auto characters = std::count_if(password.begin(), password.end(), [](char c) { return (c & 0xC0) != 0x80; });
  // characters counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For example,
  // 密码abc123 is 12 bytes but 8 characters, so it passes.
  if (static_cast<std::size_t>(characters) < kMinPasswordLength)
    return "新密码至少需要 " + std::to_string(kMinPasswordLength) + " 个字符。";
  return "";
}

std::vector<HistoryLine> ReadUserHistory(sqlite3* db, int limit) {
  std::vector<HistoryLine> lines;
  // number IS NULL together with these actions picks out the user lines from all history.
  data::Statement s(db,
                    "SELECT id, at, user, action, changes FROM norvaly_history WHERE number IS NULL AND action IN "
                    "('新增用户', '修改用户', '重置密码', '停用用户', '启用用户', '删除用户', '修改密码') "
                    "ORDER BY id DESC LIMIT ?");
  s.BindInt64(1, limit);
  while (s.Step()) {
    HistoryLine line;
    line.id = s.Int64(0);
    line.at = LocalTimeOf(s.Text(1));
    line.user = s.Text(2);
    line.action = s.Text(3);
    // Parsed without exceptions: a text that is not JSON gives a non-array value, and the line
    // comes back with no changes.
    const Json list = Json::parse(s.Text(4), nullptr, false);
    if (list.is_array())
      for (const auto& c : list)
        if (c.is_array() && c.size() == 3 && c[0].is_string()) {
          // Only [field, before, after] entries with a string field are kept; a before or after
          // that is not a string becomes no value.
          auto text = [](const Json& v) { return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt; };
          line.changes.push_back({c[0].get<std::string>(), text(c[1]), text(c[2])});
        }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::uint64_t UserChanges() { return user_changes.load(); }

}  // namespace records
