// The register's own pages beside the edit page: 查新, 统计 and 归档. Each
// checks its user's role when it is made and stays idle, saying why, while
// the laboratory's own tables cannot be used.
#pragma once

#include <string>

#include "web/controls.h"
#include "web/form.h"

// The edit page's links "查新", "统计", "导入", "修改密码" and, for
// administrators, "归档" and "用户管理".
void AddRegisterLinks(web::TIWBSNavBar* bar);

// Replaces the calling session's page by a register page, which may refuse
// its user at creation and put the query page in its place.
void OpenRegisterPage(web::TIWAppFormClass form_class);

// Markup that the page composes itself (tables of many rows, notes), drawn
// anew whole when it changes. The control's script runs inside it.
class MarkupBlock : public web::Control {
 public:
  using Control::Control;
  const std::string& Html() const { return html_; }
  void SetHtml(std::string html);
  // Events of the block lock the page until their answer is in.
  bool LockOnEvents = false;

 protected:
  void RenderSelf(std::string& out) const override;

 private:
  std::string html_;
};

// A Bootstrap alert as markup: the text escaped, the style one of "success",
// "info", "warning", "danger".
std::string AlertHtml(const std::string& style, const std::string& text);
// A table cell's text, escaped.
void AppendCell(std::string& out, const std::string& text);

// kUser: anybody logged in, also with a role that may not edit.
enum class RegisterRole { kUser, kEditor, kAdministrator };

class RegisterPage : public web::TIWAppForm {
 public:
  RegisterPage(std::string name, std::string heading, RegisterRole role);

  void IWAppFormCreate(web::Control* sender) override;

  web::TIWBSNavBar* NavBar;
  web::TIWBSButton* HomeLink;  // 主　　页
  web::TIWBSButton* EditLink;  // 返回资料编辑
  web::TIWBSInputForm* Body;   // everything below the bar
  web::TIWBSRegion* Content;   // the page's own controls
  MarkupBlock* Notice;         // why the page cannot work now

 protected:
  // Fills the page once the user may see it and the tables are usable.
  virtual void Load() = 0;

 private:
  RegisterRole role_;
};
