// 用户管理: administrators list the users of power, add them, change their
// display name, role and file-size figure, reset their passwords, disable,
// enable and remove them, and read the recent user changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pages/register_pages.h"
#include "records/users.h"
#include "web/session.h"

// The users as a table; a 选择 button per row, named by the row's index,
// sends the block's "pick" event with that index.
std::string UsersTableHtml(const std::string& id, const std::vector<records::User>& users);
// Recent user changes, newest first; never a password.
std::string UserHistoryHtml(const std::vector<records::HistoryLine>& lines);
// A file-size figure as typed; throws data::Error when it is no whole number.
std::int64_t ParseFilesize(const std::string& text);

// Looks at the session's user again when users changed since: a disabled or
// removed user is logged out, a changed role takes effect, and a page the
// user may no longer see gives way to the query page.
void RecheckSessionUser(web::Session& session);

class UsersPage : public RegisterPage {
 public:
  UsersPage();
  static std::unique_ptr<web::TIWAppForm> New();

  void UsersTablePick(web::Control* Sender, const web::TEventParams& EventParams);
  void AddButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void SaveButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void ResetButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void DisableButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void EnableButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void RemoveButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);

  MarkupBlock* CountLine;
  MarkupBlock* UsersTable;
  web::TIWBSInput* NewName;
  web::TIWBSInput* NewDisplay;
  web::TIWBSSelect* NewRole;
  web::TIWBSInput* NewPassword;
  web::TIWBSInput* NewFilesize;
  web::TIWBSButton* AddButton;
  MarkupBlock* ChosenLine;  // whom the changes below apply to
  web::TIWBSInput* EditDisplay;
  web::TIWBSSelect* EditRole;
  web::TIWBSInput* EditFilesize;
  web::TIWBSButton* SaveButton;
  web::TIWBSInput* ResetPasswordInput;
  web::TIWBSButton* ResetButton;
  web::TIWBSButton* DisableButton;
  web::TIWBSButton* EnableButton;
  web::TIWBSButton* RemoveButton;
  MarkupBlock* HistoryTable;

 protected:
  void Load() override;

 private:
  void BuildAddForm();
  void BuildEditForm();
  void Choose(const std::string& name);
  // The chosen user's name; throws when none is chosen.
  const std::string& Chosen() const;
  template <typename F>
  void Change(F&& change, const std::string& done);

  std::vector<records::User> shown_;  // rows as the browser has them
  std::string chosen_;
};
