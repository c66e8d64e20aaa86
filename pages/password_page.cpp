/*
 * Runs the own-password change page. The /$/password route makes it the visitor's active form when
 * that visitor is logged in, and then always redirects to "/". The page itself is a RegisterPage
 * of role kUser with inputs for the old, new and repeated password. Its async click checks login
 * throttling and the new password, hashes it, then replaces the stored hash in one database call
 * that also checks the old password. Any data::Error from that call counts as a failed attempt for
 * the name and address. Success clears the count and the three inputs.
 */
#include "pages/password_page.h"

#include <fmt/format.h>

#include "data/error.h"
#include "pages/actor.h"
#include "pages/main.h"
#include "records/users.h"
#include "server/Passwords.h"
#include "server/ServerController.h"
#include "web/app_routes.h"
#include "web/escape.h"

using namespace web;

namespace {

TIWBSInput* PasswordInput(Control* parent, const char* name, const char* caption) {
  auto* input = parent->Add<TIWBSInput>(name);
  input->SetCaption(caption);
  input->InputType = bsitPassword;
  return input;
}

http::Response ServePasswordPage(const http::Request& request, std::string_view, Session* session) {
  if (session) {
    // The session's lock and the current-session scope cover both the login check and the form
    // swap. CurrentUserLoggedIn reads the session made current here.
    std::lock_guard guard(session->Lock());
    CurrentSessionScope scope(session);
    if (!session->Ended() && session->Data() && CurrentUserLoggedIn()) {
      // The active form is released before the new one is made. CreateForm can return a form that
      // is already released, since a RegisterPage may refuse its user at creation; such a form is
      // not shown.
      if (TIWAppForm* active = session->ActiveForm()) active->Release();
      TIWAppForm* form = session->CreateForm(&PasswordPage::New);
      if (!form->Released()) form->Show();
    }
  }
  // Anybody else simply lands on the query page.
  auto response = http::MakeResponse(request, http::bhttp::status::see_other, "text/plain; charset=UTF-8", "");
  response.set(http::bhttp::field::location, "/");
  response.set(http::bhttp::field::cache_control, "no-store");
  return response;
}

}  // namespace

PasswordPage::PasswordPage() : RegisterPage("PasswordPage", "修改密码", RegisterRole::kUser) {
  auto* region = Content->Add<TIWBSRegion>("PasswordRegion");
  region->BSRegionType = bsrtWellSmall;
  WhoLine = region->Add<MarkupBlock>("WhoLine");
  OldPassword = PasswordInput(region, "OldPassword", "原密码");
  NewPassword = PasswordInput(region, "NewPassword", "新密码");
  // Uses the same constant as Load's notice, so the hint and the notice agree.
  NewPassword->SetHint(fmt::format("至少 {} 个字符", records::kMinPasswordLength));
  RepeatPassword = PasswordInput(region, "RepeatPassword", "再次输入新密码");
  ChangeButton = region->Add<TIWBSButton>("ChangeButton");
  ChangeButton->SetCaption("修改密码");
  ChangeButton->BSButtonStyle = bsbsPrimary;
  ChangeButton->LockOnAsyncEvents = true;
  ChangeButton->OnAsyncClick = [this](Control* s, const TEventParams& p) { ChangeButtonAsyncClick(s, p); };
}

std::unique_ptr<TIWAppForm> PasswordPage::New() { return std::make_unique<PasswordPage>(); }

void PasswordPage::Load() {
  WhoLine->SetHtml("<p class=\"iw-password-who\">登录名：" + HtmlEscape(CurrentUserSession()->LoginName) +
                   fmt::format("。新密码至少 {} 个字符。</p>", records::kMinPasswordLength));
}

void PasswordPage::ChangeButtonAsyncClick(Control*, const TEventParams&) {
  // The name comes from the current session. An empty name means nobody is logged in, and nothing
  // is checked or counted then.
  const std::string name = CurrentUserSession()->LoginName;
  if (name.empty()) throw data::Error("没有此权限或未登录！");
  // Guessing the old password is throttled like the login.
  const std::string address = WebApplication()->last_address;
  // Throttling is checked first, with the request's address, so a user who must wait never reaches
  // the old-password comparison. A non-zero value is the wait in seconds.
  if (const int wait = LoginAttempts().WaitSeconds(name, address)) throw data::Error(TooManyAttemptsText(wait));
  // The new password is checked before any hashing or database work. A non-empty reason is the
  // message shown to the user.
  if (const std::string why = records::CheckNewPassword(NewPassword->Text(), RepeatPassword->Text()); !why.empty())
    throw data::Error(why);
  const std::string old_password = OldPassword->Text();
  // The new hash is made before the database is opened, so the database callback only has to
  // compare the old password.
  const std::string hash = HashPassword(NewPassword->Text());
  try {
    records::WithDatabase("SQLite", [&](sqlite3* db) {
      records::ChangeOwnPassword(
          db, name, [&](const std::string& stored) { return PasswordMatches(stored, old_password); }, hash,
          CurrentActor());
    });
  } catch (const data::Error&) {
    // Every data::Error of the change is counted, a wrong old password among them. The error is
    // rethrown so its message still reaches the user. Other exception types pass without being
    // counted.
    LoginAttempts().Failed(name, address);
    throw;
  }
  LoginAttempts().Succeeded(name, address);
  // The inputs are emptied so that no password is sent back with the page.
  OldPassword->SetText("");
  NewPassword->SetText("");
  RepeatPassword->SetText("");
  TIWBSAlert::Create("密码已修改，下次登录请使用新密码。", bsasSuccess);
}

void RegisterPasswordRoute() { RegisterAppRoute("/$/password", ServePasswordPage); }
