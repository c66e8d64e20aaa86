// 修改密码: every logged-in user changes their own password, giving the old
// one. The edit page links it; anyone else opens it at /$/password, which
// the query page's runtime links beside the greeting.
#pragma once

#include <memory>

#include "pages/register_pages.h"

class PasswordPage : public RegisterPage {
 public:
  PasswordPage();
  static std::unique_ptr<web::TIWAppForm> New();

  void ChangeButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);

  MarkupBlock* WhoLine;
  web::TIWBSInput* OldPassword;
  web::TIWBSInput* NewPassword;
  web::TIWBSInput* RepeatPassword;
  web::TIWBSButton* ChangeButton;

 protected:
  void Load() override;
};

// /$/password: shows the page in the visitor's session, then the start address.
void RegisterPasswordRoute();
