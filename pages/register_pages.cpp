/*
 * Builds the frame and nav links shared by the register pages. RegisterPage makes the bar, the
 * escaped title, the notice and the content region. IWAppFormCreate first checks the page's role,
 * then opens the database so the tables exist, and only then calls the subclass's Load. A refused
 * page is released and replaced by the query page with an alert. Tables that cannot be used hide
 * Content and put the reason in Notice. OpenRegisterPage releases the active form before creating
 * the new one and shows it only if creation did not release it.
 */
#include "pages/register_pages.h"

#include "pages/Edit.h"
#include "pages/actor.h"
#include "pages/archive_page.h"
#include "pages/import_page.h"
#include "pages/main.h"
#include "pages/password_page.h"
#include "pages/review_page.h"
#include "pages/summary_page.h"
#include "pages/users_page.h"
#include "records/schema.h"
#include "records/store.h"
#include "server/WebUtils.h"
#include "web/escape.h"
#include "web/session.h"

using namespace web;

namespace {

TIWBSButton* NavLink(Control* parent, const char* name, const char* caption, TAsyncEvent handler) {
  auto* link = parent->Add<TIWBSButton>(name);
  link->BSButtonStyle = bsbsLink;
  link->SetCaption(caption);
  link->OnAsyncClick = std::move(handler);
  return link;
}

TAsyncEvent Opens(TIWAppFormClass form_class) {
  // form_class is captured by value, so each link keeps the page it opens.
  return [form_class](Control*, const TEventParams&) { OpenRegisterPage(form_class); };
}

// Pages made without a session (none in the server) show no 归档 link.
bool Administers() {
  Session* session = CurrentSessionOrNull();
  // The session and its data are checked before CurrentUserAdministers, so a page built without a
  // session gets false.
  return session && session->Data() && CurrentUserAdministers();
}

bool Allowed(RegisterRole role) {
  switch (role) {
    case RegisterRole::kUser: return CurrentUserLoggedIn();
    case RegisterRole::kEditor: return CurrentUserEdits();
    case RegisterRole::kAdministrator: return CurrentUserAdministers();
  }
  // Reached only for a value outside the enum; such a role is refused.
  return false;
}

// The query page takes the refused page's place and says why.
void Refuse(TIWAppForm* page) {
  // The refused page is released first. The query page is then made and shown, and the alert is
  // raised on it.
  page->Release();
  CurrentSession().CreateForm(&TMainForm::New)->Show();
  TIWBSAlert::Create("没有此权限或未登录！", bsasDanger);
}

// Opens the connection first: the tables are made when it opens.
records::Availability TablesAvailability() {
  try {
    // The empty callback means only the opening matters, since that is when the tables are made. A
    // failure to open becomes "not ready" with the exception's message.
    records::WithDatabase("SQLite", [](sqlite3*) {});
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  // Availability is read only after the opening, because the opening decides it.
  return records::Current();
}

}  // namespace

void AddRegisterLinks(TIWBSNavBar* bar) {
  auto* header = bar->Add<TIWBSNavBarHeader>("RegisterLinks");
  header->BSGridFloat = bsgfLeft;
  NavLink(header, "ReviewLink", "查新", Opens(&ReviewPage::New));
  NavLink(header, "SummaryLink", "统计", Opens(&SummaryPage::New));
  NavLink(header, "ImportLink", "导入", Opens(&ImportPage::New));
  // Hidden rather than left out: the page itself still refuses others.
  NavLink(header, "ArchiveLink", "归档", Opens(&ArchivePage::New))->SetVisible(Administers());
  NavLink(header, "UsersLink", "用户管理", Opens(&UsersPage::New))->SetVisible(Administers());
  NavLink(header, "PasswordLink", "修改密码", Opens(&PasswordPage::New));
}

void OpenRegisterPage(TIWAppFormClass form_class) {
  Session& session = CurrentSession();
  // There must already be an active form; it is dereferenced without a check.
  session.ActiveForm()->Release();
  TIWAppForm* form = session.CreateForm(form_class);
  if (!form->Released()) form->Show();
}

void MarkupBlock::SetHtml(std::string html) {
  // Only different markup marks the whole block for redraw; the same markup leaves it untouched.
  if (html != html_) MarkChanged(kWhole);
  html_ = std::move(html);
}

void MarkupBlock::RenderSelf(std::string& out) const {
  out += "<div";
  RenderCommonAttributes(out, HTMLName());
  // A hidden block is still written, with display:none, instead of being left out.
  if (!Visible()) out += " style=\"display:none\"";
  if (LockOnEvents) out += " data-iw-lock";
  out += '>';
  out += html_;
  RenderScriptElement(out);
  out += "</div>";
}

std::string AlertHtml(const std::string& style, const std::string& text) {
  std::string out = "<div class=\"alert alert-" + style + "\" role=\"alert\">";
  AppendHtmlEscaped(out, text);
  return out + "</div>";
}

void AppendCell(std::string& out, const std::string& text) {
  out += "<td>";
  AppendHtmlEscaped(out, text);
  out += "</td>";
}

RegisterPage::RegisterPage(std::string name, std::string heading, RegisterRole role)
    : TIWAppForm(std::move(name)), role_(role) {
  NavBar = Add<TIWBSNavBar>("IWBSNavBar1");
  auto* header = NavBar->Add<TIWBSNavBarHeader>("IWBSNavBarHeader1");
  header->BSGridFloat = bsgfLeft;
  // The caption's gaps are full-width spaces.
  HomeLink = NavLink(header, "IWLink1", "主　　页", [](Control*, const TEventParams&) { SwitchToForm(&TMainForm::New); });
  EditLink = NavLink(header, "EditLink", "返回资料编辑",
                     [](Control*, const TEventParams&) { SwitchToForm(&TEditForm::New); });
  Body = Add<TIWBSInputForm>("IWBSInputForm1");
  auto* region = Body->Add<TIWBSRegion>("PageRegion");
  region->BSRegionType = bsrtContainer;
  region->Add<MarkupBlock>("PageTitle")->SetHtml("<h2 class=\"h3\">" + HtmlEscape(heading) + "</h2>");
  Notice = region->Add<MarkupBlock>("Notice");
  Content = region->Add<TIWBSRegion>("Content");
  Title = heading + " - Norvaly";
  Heading = std::move(heading);
  LockUntilLoaded = true;
}

void RegisterPage::IWAppFormCreate(Control*) {
  // The role check comes first, so a refused user triggers no database opening.
  if (!Allowed(role_)) return Refuse(this);
  // Users who may not edit have no edit page to go back to.
  EditLink->SetVisible(CurrentUserEdits());
  const records::Availability availability = TablesAvailability();
  if (!availability.ready) {
    // Content is hidden and Load is never called, so the subclass's controls stay empty.
    Notice->SetHtml(AlertHtml("warning", "此页面暂不可用：" + availability.reason));
    Content->SetVisible(false);
    return;
  }
  Load();
}
