/*
 * Builds the administrators' user-management page: a count line, a table of users with a pick
 * button per row, an edit form for the picked user, an add form and the recent user history. Load
 * reads users and history in one database call and keeps the users in shown_, which the pick event
 * indexes and the edit buttons search; chosen_ holds the picked login name across reloads. Every
 * edit button goes through Change, which writes, reloads and confirms. RecheckSessionUser is
 * separate: it refreshes a logged-in session after user data changed.
 */
#include "pages/users_page.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "data/error.h"
#include "data/statement.h"
#include "pages/actor.h"
#include "pages/main.h"
#include "server/Passwords.h"
#include "server/ServerController.h"
#include "web/escape.h"

using namespace web;

namespace {

// First item of the edit form's role list: Save replaces it with the role shown_ holds for the
// user, and Choose shows it for a role outside kRoles.
constexpr const char kKeepRole[] = "（不变）";
const std::vector<std::string> kRoles = {records::kAdministratorRole, records::kEditorRole, records::kPlainRole};

// Delegated from the block's element to any button carrying data-iw-row, so the handler still
// applies after the table's HTML is replaced; the row index goes out as the pick event's row
// value.
constexpr const char kPickScript[] =
    "$(\"#{%htmlname%}\").on(\"click\", \"button[data-iw-row]\", function () {\n"
    "  iwbs.sendEvent(\"{%htmlname%}\", \"pick\", { row: this.getAttribute(\"data-iw-row\") });\n"
    "});";

TIWBSInput* Input(Control* parent, const char* name, const char* caption, bool password = false) {
  auto* input = parent->Add<TIWBSInput>(name);
  input->SetCaption(caption);
  if (password) input->InputType = bsitPassword;
  return input;
}

TIWBSButton* Button(Control* parent, const char* name, const char* caption, TIWBSButtonStyle style,
                    TAsyncEvent handler) {
  auto* button = parent->Add<TIWBSButton>(name);
  button->SetCaption(caption);
  button->BSButtonStyle = style;
  button->LockOnAsyncEvents = true;
  button->OnAsyncClick = std::move(handler);
  return button;
}

TIWBSRegion* Well(Control* parent, const char* name, const char* heading) {
  auto* region = parent->Add<TIWBSRegion>(name);
  region->BSRegionType = bsrtWellSmall;
  // The heading block is named after its region, so each region's controls keep distinct names.
  region->Add<MarkupBlock>(std::string(name) + "Heading")->SetHtml("<h3 class=\"h4\">" + HtmlEscape(heading) + "</h3>");
  return region;
}

template <typename F>
auto OnDatabase(F&& f) {
  return records::WithDatabase("SQLite", std::forward<F>(f));
}

// Items are joined by a full-width semicolon and an absent value reads as （无）; an unchanged 登录名 is
// written once as the user's name rather than as a change, e.g. 登录名：lab1.
std::string ChangesText(const records::HistoryLine& line) {
  std::string text;
  for (const auto& c : line.changes) {
    if (!text.empty()) text += "；";
    if (c.field == "登录名" && c.before == c.after) {
      text += "登录名：" + c.after.value_or("");
      continue;
    }
    text += c.field + "：" + c.before.value_or("（无）") + " → " + c.after.value_or("（无）");
  }
  return text;
}

}  // namespace

std::int64_t ParseFilesize(const std::string& text) {
  std::int64_t value = 0;
  // from_chars takes no plus sign or spaces, and end must reach the text's end: "12a" and " 5" are
  // refused, "-1" parses but is below 0, and a value past int64 fails with an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0 || value > 2097151)
    throw data::Error("文件大小须为 0 到 2097151 之间的整数。");
  return value;
}

std::string UsersTableHtml(const std::string& id, const std::vector<records::User>& users) {
  std::string out =
      "<div class=\"table-responsive\"><table class=\"table table-condensed table-hover iw-users-table\">"
      "<caption class=\"sr-only\">用户列表</caption><thead><tr>"
      "<th scope=\"col\">登录名</th><th scope=\"col\">显示名称</th><th scope=\"col\">角色</th>"
      "<th scope=\"col\">文件大小</th><th scope=\"col\">状态</th><th scope=\"col\">操作</th></tr></thead><tbody>";
  for (std::size_t i = 0; i < users.size(); ++i) {
    const records::User& u = users[i];
    out += "<tr>";
    AppendCell(out, u.name);
    AppendCell(out, u.dispname);
    AppendCell(out, u.role);
    AppendCell(out, std::to_string(u.filesize));
    std::string state = u.disabled ? "已停用" : "启用";
    // A login name with several power rows carries the row count here, as every change applies to
    // all of them.
    if (u.rows > 1) state += fmt::format("（同名 {} 行，修改作用于全部）", u.rows);
    AppendCell(out, state);
    // Named by the row: login names are the laboratory's own, often in Latin letters.
    out += fmt::format("<td><button type=\"button\" class=\"btn btn-default btn-xs\" id=\"{}_P{}\" data-iw-row=\"{}\" "
                       "aria-label=\"选择第 {} 行的用户\">选择</button></td></tr>", id, i, i, i + 1);
  }
  return out + "</tbody></table></div>";
}

std::string UserHistoryHtml(const std::vector<records::HistoryLine>& lines) {
  // With no lines only a sentence is shown, not an empty table.
  if (lines.empty()) return "<p>还没有用户修改记录。</p>";
  std::string out =
      "<div class=\"table-responsive\"><table class=\"table table-condensed iw-user-history\">"
      "<caption class=\"sr-only\">最近的用户修改记录</caption><thead><tr><th scope=\"col\">时间</th>"
      "<th scope=\"col\">操作人</th><th scope=\"col\">操作</th><th scope=\"col\">内容</th></tr></thead><tbody>";
  for (const auto& line : lines) {
    out += "<tr>";
    AppendCell(out, line.at);
    AppendCell(out, line.user);
    AppendCell(out, line.action);
    AppendCell(out, ChangesText(line));
    out += "</tr>";
  }
  return out + "</tbody></table></div>";
}

UsersPage::UsersPage() : RegisterPage("UsersPage", "用户管理", RegisterRole::kAdministrator) {
  // Blocks appear in the order added: count, users table, edit form, add form, history.
  CountLine = Content->Add<MarkupBlock>("CountLine");
  UsersTable = Content->Add<MarkupBlock>("UsersTable");
  UsersTable->LockOnEvents = true;
  UsersTable->SetScript(kPickScript);
  UsersTable->CustomAsyncEvents.push_back(
      {"pick", "", false, [this](Control* s, const TEventParams& p) { UsersTablePick(s, p); }});
  BuildEditForm();
  BuildAddForm();
  auto* history = Well(Content, "HistoryRegion", "最近的用户修改记录");
  HistoryTable = history->Add<MarkupBlock>("HistoryTable");
}

void UsersPage::BuildAddForm() {
  auto* add = Well(Content, "AddRegion", "新增用户");
  NewName = Input(add, "NewName", "登录名");
  NewDisplay = Input(add, "NewDisplay", "显示名称");
  NewRole = add->Add<TIWBSSelect>("NewRole");
  NewRole->SetCaption("角色");
  // The add form starts with the plain role and a file size of 0.
  NewRole->Items = kRoles;
  NewRole->SetText(records::kPlainRole);
  NewPassword = Input(add, "NewPassword", "初始密码", true);
  NewPassword->SetHint(fmt::format("至少 {} 个字符", records::kMinPasswordLength));
  NewFilesize = Input(add, "NewFilesize", "文件大小");
  NewFilesize->SetText("0");
  AddButton = Button(add, "AddButton", "新增用户", bsbsPrimary,
                     [this](Control* s, const TEventParams& p) { AddButtonAsyncClick(s, p); });
}

void UsersPage::BuildEditForm() {
  auto* edit = Well(Content, "EditRegion", "修改所选用户");
  ChosenLine = edit->Add<MarkupBlock>("ChosenLine");
  ChosenLine->SetHtml("<p class=\"iw-chosen\">请先在上面的列表中点“选择”。</p>");
  EditDisplay = Input(edit, "EditDisplay", "显示名称");
  EditRole = edit->Add<TIWBSSelect>("EditRole");
  EditRole->SetCaption("角色");
  // kKeepRole comes first and is the default, so a save leaves the role alone unless another is
  // picked.
  EditRole->Items = {kKeepRole};
  EditRole->Items.insert(EditRole->Items.end(), kRoles.begin(), kRoles.end());
  EditRole->SetText(kKeepRole);
  EditFilesize = Input(edit, "EditFilesize", "文件大小");
  SaveButton = Button(edit, "SaveButton", "保存修改", bsbsPrimary,
                      [this](Control* s, const TEventParams& p) { SaveButtonAsyncClick(s, p); });
  ResetPasswordInput = Input(edit, "ResetPasswordInput", "新密码", true);
  ResetPasswordInput->SetHint(fmt::format("至少 {} 个字符", records::kMinPasswordLength));
  ResetButton = Button(edit, "ResetButton", "重置密码", bsbsDefault,
                       [this](Control* s, const TEventParams& p) { ResetButtonAsyncClick(s, p); });
  DisableButton = Button(edit, "DisableButton", "停用", bsbsDefault,
                         [this](Control* s, const TEventParams& p) { DisableButtonAsyncClick(s, p); });
  EnableButton = Button(edit, "EnableButton", "启用", bsbsDefault,
                        [this](Control* s, const TEventParams& p) { EnableButtonAsyncClick(s, p); });
  RemoveButton = Button(edit, "RemoveButton", "删除用户", bsbsDefault,
                        [this](Control* s, const TEventParams& p) { RemoveButtonAsyncClick(s, p); });
}

std::unique_ptr<TIWAppForm> UsersPage::New() { return std::make_unique<UsersPage>(); }

void UsersPage::Load() {
  auto [users, history] = OnDatabase([](sqlite3* db) {
    return std::pair(records::ReadUsers(db), records::ReadUserHistory(db));
  });
  // shown_ now holds exactly the rows about to be rendered, which is what later pick indexes refer
  // to.
  shown_ = std::move(users);
  std::size_t duplicated = 0;
  // Counts the login names that have more than one power row.
  for (const auto& u : shown_) duplicated += u.rows > 1;
  std::string line = fmt::format("共 {} 个用户。", shown_.size());
  if (duplicated)
    line += fmt::format("其中 {} 个登录名在 power 表中有多行：登录时每一行都可能匹配，"
                        "因此修改、重置密码、停用和删除都作用于该登录名的全部行。", duplicated);
  CountLine->SetHtml("<p class=\"iw-users-count\">" + HtmlEscape(line) + "</p>");
  // The block's HTML name prefixes the buttons' ids.
  UsersTable->SetHtml(UsersTableHtml(UsersTable->HTMLName(), shown_));
  HistoryTable->SetHtml(UserHistoryHtml(history));
  // Choosing the same name again refreshes the edit form with the values just read, or clears the
  // choice when the name no longer appears, e.g. after a removal.
  if (!chosen_.empty()) Choose(chosen_);
}

void UsersPage::Choose(const std::string& name) {
  const records::User* user = nullptr;
  // No break: with a name twice in shown_, the last entry is used.
  for (const auto& u : shown_)
    if (u.name == name) user = &u;
  chosen_ = user ? name : "";
  // Only the chosen line is reset here; the edit inputs keep what they showed.
  if (!user) {
    ChosenLine->SetHtml("<p class=\"iw-chosen\">请先在上面的列表中点“选择”。</p>");
    return;
  }
  std::string text = "正在修改：" + user->name + (user->disabled ? "（已停用）" : "");
  if (user->rows > 1) text += fmt::format("，同名 {} 行", user->rows);
  ChosenLine->SetHtml("<p class=\"iw-chosen\"><strong>" + HtmlEscape(text) + "</strong></p>");
  EditDisplay->SetText(user->dispname);
  // A role outside kRoles is shown as kKeepRole, so saving keeps it as stored.
  const bool known = std::find(kRoles.begin(), kRoles.end(), user->role) != kRoles.end();
  EditRole->SetText(known ? user->role : kKeepRole);
  EditFilesize->SetText(std::to_string(user->filesize));
}

const std::string& UsersPage::Chosen() const {
  if (chosen_.empty()) throw data::Error("请先在用户列表中选择一个用户。");
  return chosen_;
}

// The actor is taken before the write. On any exception the page is reloaded to show the stored
// state and the exception is rethrown to the caller; on success the page is reloaded and a success
// alert shows done.
template <typename F>
void UsersPage::Change(F&& change, const std::string& done) {
  const records::Actor actor = CurrentActor();
  try {
    OnDatabase([&](sqlite3* db) { change(db, actor); });
  } catch (const std::exception&) {
    Load();  // show the users as they are now
    throw;
  }
  Load();
  TIWBSAlert::Create(done, bsasSuccess);
}

void UsersPage::UsersTablePick(Control*, const TEventParams& EventParams) {
  const std::string text = EventParams.Values("row");
  std::size_t row = 0;
  // The row must be digits only and below shown_'s size: "2" picks shown_[2], while "-1", "2x" or
  // an index past the end throws.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), row);
  if (error != std::errc() || end != text.data() + text.size() || row >= shown_.size())
    throw data::Error("找不到该用户，请刷新页面后再试。");
  Choose(shown_[row].name);
}

void UsersPage::AddButtonAsyncClick(Control*, const TEventParams&) {
  // Checks run in order and the first failure throws: name, file size, role, then password, all
  // before any database work; the password is hashed before the database is entered.
  if (NewName->Text().empty()) throw data::Error("请填写登录名。");
  const records::UserValues user{NewName->Text(), NewDisplay->Text(), NewRole->Text(),
                                 ParseFilesize(NewFilesize->Text())};
  if (std::find(kRoles.begin(), kRoles.end(), user.role) == kRoles.end()) throw data::Error("请选择角色。");
  const std::string password = NewPassword->Text();
  if (const std::string why = records::CheckNewPassword(password, password); !why.empty()) throw data::Error(why);
  const std::string hash = HashPassword(password);
  Change([&](sqlite3* db, const records::Actor& actor) { records::AddUser(db, user, hash, actor); },
         "已新增用户“" + user.name + "”。");
  // Reached only when Change did not throw, so a failed add keeps what was typed, and the new user
  // then becomes the chosen one.
  NewName->SetText("");
  NewDisplay->SetText("");
  NewPassword->SetText("");
  NewFilesize->SetText("0");
  Choose(user.name);
}

void UsersPage::SaveButtonAsyncClick(Control*, const TEventParams&) {
  const std::string name = Chosen();
  std::string role = EditRole->Text();
  // Keeping the role means taking the role shown_ holds for this name.
  if (role == kKeepRole)
    for (const auto& u : shown_)
      if (u.name == name) role = u.role;
  const records::UserValues user{name, EditDisplay->Text(), role, ParseFilesize(EditFilesize->Text())};
  Change([&](sqlite3* db, const records::Actor& actor) { records::ChangeUser(db, user, actor); },
         "已保存用户“" + name + "”的修改。");
}

void UsersPage::ResetButtonAsyncClick(Control*, const TEventParams&) {
  const std::string name = Chosen();
  const std::string password = ResetPasswordInput->Text();
  if (const std::string why = records::CheckNewPassword(password, password); !why.empty()) throw data::Error(why);
  const std::string hash = HashPassword(password);
  Change([&](sqlite3* db, const records::Actor& actor) { records::ResetPassword(db, name, hash, actor); },
         "已重置用户“" + name + "”的密码。");
  // The password box is emptied only after a successful reset.
  ResetPasswordInput->SetText("");
}

void UsersPage::DisableButtonAsyncClick(Control*, const TEventParams&) {
  const std::string name = Chosen();
  Change([&](sqlite3* db, const records::Actor& actor) { records::SetDisabled(db, name, true, actor); },
         "已停用用户“" + name + "”。");
}

void UsersPage::EnableButtonAsyncClick(Control*, const TEventParams&) {
  const std::string name = Chosen();
  Change([&](sqlite3* db, const records::Actor& actor) { records::SetDisabled(db, name, false, actor); },
         "已启用用户“" + name + "”。");
}

void UsersPage::RemoveButtonAsyncClick(Control*, const TEventParams&) {
  const std::string name = Chosen();
  // After the removal Change reloads, and the choice is cleared when the name no longer appears.
  Change([&](sqlite3* db, const records::Actor& actor) { records::RemoveUser(db, name, actor); },
         "已删除用户“" + name + "”。");
}

void RecheckSessionUser(Session& session) {
  auto* user = dynamic_cast<TIWUserSession*>(session.Data());
  const std::uint64_t changes = records::UserChanges();
  // Returns at once when the session has no user data, nobody is logged in, or the user-change
  // count equals the one this session last saw, so an unchanged count costs no database read.
  if (!user || (user->LoginName.empty() && user->UserPower.empty()) || user->UserChangesSeen == changes) return;
  // Stored before the read: when the read fails, this session is not checked again until the count
  // changes once more.
  user->UserChangesSeen = changes;
  std::vector<std::pair<std::string, std::string>> rows;  // role, display name of each row
  bool disabled = false;
  try {
    OnDatabase([&](sqlite3* db) {
      data::Statement s(db, "SELECT Power, dispname FROM power WHERE name = ? ORDER BY rowid");
      s.Bind(1, user->LoginName);
      while (s.Step()) rows.emplace_back(s.Text(0), s.Text(1));
      disabled = records::UserDisabled(db, user->LoginName);
    });
  } catch (const std::exception&) {
    return;  // the file cannot be read now: keep what the login found
  }
  const std::string before = user->UserPower;
  // No power row, or a disabled name, logs the session out by clearing its login fields and file
  // size; a role no longer among the name's rows gives way to the last row's role and display
  // name, e.g. a session holding role A whose rows now hold only B gets B.
  if (rows.empty() || disabled) {
    user->UserLoginName = "";
    user->UserPower = "";
    user->LoginName = "";
    user->FileSize = 0;
  } else if (std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.first == before; })) {
    user->UserPower = rows.back().first;
    user->UserLoginName = rows.back().second;
  }
  // Only a changed role, a logout included, replaces the page, and only when a form other than the
  // main form is active.
  if (user->UserPower == before) return;
  TIWAppForm* active = session.ActiveForm();
  if (!active || dynamic_cast<TMainForm*>(active)) return;
  // The active form is released and a fresh main form is shown in its place.
  active->Release();
  session.CreateForm(&TMainForm::New)->Show();
}
