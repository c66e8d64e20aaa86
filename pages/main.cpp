/*
 * Builds the query page's controls and handles their clicks. The search button fills qry1 from the
 * two keyword inputs and renders the results script into BZTable. The login button checks the
 * typed name and password against every row of table power. Login state lives in the session
 * fields UserLoginName, UserPower and LoginName: login sets them, and logout and failed or
 * throttled attempts clear them. The edit link reads UserPower to decide who may switch forms.
 */
#include "pages/main.h"

#include <nlohmann/json.hpp>

#include "pages/Edit.h"
#include "pages/search.h"
#include "records/users.h"
#include "server/Passwords.h"
#include "server/ServerController.h"
#include "server/WebUtils.h"

using namespace web;

// The throttle is a function-local static, so one instance serves the whole process. It is built
// on the first call with default Settings, and every form and session shares its counts.
LoginThrottle& LoginAttempts() {
  static LoginThrottle throttle{LoginThrottle::Settings{}};
  return throttle;
}

namespace {

// Whether an administrator disabled this login name; nobody is when our
// tables cannot be read.
bool Disabled(const std::string& name) {
  // Any exception from the connection or the lookup makes the answer false, so a failed lookup
  // never marks a name disabled.
  try {
    return records::WithDatabase("SQLite", [&](sqlite3* db) { return records::UserDisabled(db, name); });
  } catch (const std::exception&) {
    return false;
  }
}

std::string ToastError(const std::string& text) {
  // nlohmann::json dumps the text as a quoted JSON string with quotes, backslashes and control
  // characters escaped, so it stays one string argument in the script. For example, a"b becomes
  // "a\"b".
  return "toastr.error(" + nlohmann::json(text).dump() + ");";
}

}  // namespace

// Builds the control tree in rendering order: the navigation bar, then the login well and the
// search well inside the input form, then the results area. Each Add names the control and
// attaches it under its parent.
TMainForm::TMainForm() : TIWAppForm("MainForm") {
  IWBSNavBar1 = Add<TIWBSNavBar>("IWBSNavBar1");
  IWBSNavBarHeader1 = IWBSNavBar1->Add<TIWBSNavBarHeader>("IWBSNavBarHeader1");
  IWBSNavBarHeader1->BSGridFloat = bsgfLeft;
  IWLink1 = IWBSNavBarHeader1->Add<TIWBSButton>("IWLink1");
  IWLink1->BSButtonStyle = bsbsLink;
  IWLink1->SetCaption("主　　页");
  IWLink2 = IWBSNavBarHeader1->Add<TIWBSButton>("IWLink2");
  IWLink2->BSButtonStyle = bsbsLink;
  IWLink2->SetCaption("编辑资料");
  IWLink1->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWLink1AsyncClick(s, p); };
  IWLink2->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWLink2AsyncClick(s, p); };

  IWBSInputForm1 = Add<TIWBSInputForm>("IWBSInputForm1");
  IWBSRegion1 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion1");
  IWBSRegion1->BSRegionType = bsrtWellSmall;
  IWBSRegion6 = IWBSRegion1->Add<TIWBSRegion>("IWBSRegion6");
  IWBSRegion6->BSRegionType = bsrtContainer;
  IWBSLabel1 = IWBSRegion6->Add<TIWBSLabel>("IWBSLabel1");
  IWEdit3 = IWBSRegion6->Add<TIWBSInput>("IWEdit3");
  IWEdit3->SetCaption("用户名");
  IWEdit4 = IWBSRegion6->Add<TIWBSInput>("IWEdit4");
  IWEdit4->InputType = bsitPassword;
  IWEdit4->SetCaption("密　码");
  IWBSRegion4 = IWBSRegion1->Add<TIWBSRegion>("IWBSRegion4");
  IWBSRegion4->BSRegionType = bsrtContainer;
  IWBSButtonGroup1 = IWBSRegion4->Add<TIWBSButtonGroup>("IWBSButtonGroup1");
  IWButton5 = IWBSButtonGroup1->Add<TIWBSButton>("IWButton5");
  IWButton5->SetCaption("登录");
  IWButton5->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWButton5AsyncClick(s, p); };
  IWButton6 = IWBSButtonGroup1->Add<TIWBSButton>("IWButton6");
  IWButton6->SetCaption("退出登录");
  IWButton6->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWButton6AsyncClick(s, p); };

  IWBSRegion7 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion7");
  IWBSRegion7->BSRegionType = bsrtWellSmall;
  IWBSRegion2 = IWBSRegion7->Add<TIWBSRegion>("IWBSRegion2");
  IWBSRegion2->BSRegionType = bsrtContainer;
  IWEdit1 = IWBSRegion2->Add<TIWBSInput>("IWEdit1");
  IWEdit1->SetCaption("标准号");
  IWEdit1->SetHint("输入要查询的“标准号”的关键字");
  IWEdit2 = IWBSRegion2->Add<TIWBSInput>("IWEdit2");
  IWEdit2->SetCaption("标准名称");
  IWEdit2->SetHint("输入要查询的“标准名称”的关键字");
  IWBSRegion3 = IWBSRegion7->Add<TIWBSRegion>("IWBSRegion3");
  IWBSRegion3->BSRegionType = bsrtContainer;
  IWBSButtonGroup2 = IWBSRegion3->Add<TIWBSButtonGroup>("IWBSButtonGroup2");
  IWButton1 = IWBSButtonGroup2->Add<TIWBSButton>("IWButton1");
  IWButton1->SetCaption("查询");
  IWButton1->SetHint("根据“标准号”或“标准名称”的关键字进行查询。");
  IWButton1->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWButton1AsyncClick(s, p); };
  IWButton3 = IWBSButtonGroup2->Add<TIWBSButton>("IWButton3");
  IWButton3->SetCaption("清空输入查询内容");
  IWButton3->SetHint("重新输入“标准号”及“标准名称”查询关键字或词。");
  IWButton3->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWButton3AsyncClick(s, p); };
  IWButton2 = IWBSButtonGroup2->Add<TIWBSButton>("IWButton2");
  IWButton2->SetCaption("标准清单预览");
  IWButton2->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWButton2AsyncClick(s, p); };
  IWButton4 = IWBSButtonGroup2->Add<TIWBSButton>("IWButton4");
  IWButton4->SetCaption("打印标准清单");
  IWButton4->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWButton4AsyncClick(s, p); };

  IWBSText1 = IWBSInputForm1->Add<TIWBSText>("IWBSText1");
  IWBSText1->TagType = "div";
  IWBSRegion5 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion5");
  IWBSRegion5->BSRegionType = bsrtContainer;
  BZTable = IWBSRegion5->Add<TIWBSText>("BZTable");
  BZTable->TagType = "Table";
  BZTable->RawText = true;
  BZTable->ScriptInsideTag = false;
  // Sends the grid's click-cell.bs.table event to the server, where
  // BZTableCustomAsyncEvents0AsyncEvent reads the field and row named in the argument list.
  BZTable->CustomAsyncEvents.push_back(
      {"click-cell.bs.table", "elem, field, value, row", false,
       [this](Control* s, const TEventParams& p) { BZTableCustomAsyncEvents0AsyncEvent(s, p); }});

  // Both data objects are owned by the form and use the connection named SQLite. ADOTable1 reads
  // table power, which supplies the name, password, dispname, Power and Filesize fields at login.
  qry1 = std::make_unique<data::TFDQuery>("qry1");
  qry1->ConnectionName = "SQLite";
  qry1->SQL.Add("select * from bz");
  ADOTable1 = std::make_unique<data::TFDTable>("ADOTable1");
  ADOTable1->ConnectionName = "SQLite";
  ADOTable1->TableName = "power";
  ADOTable1->UpdateOptions.UpdateTableName = "power";

  ShowHint = true;
  LockUntilLoaded = false;
  LockOnSubmit = false;
  RenderInvisibleControls = true;
  Title = "标准查询 - Norvaly";
  Heading = "标准查询";
}

std::unique_ptr<TIWAppForm> TMainForm::New() { return std::make_unique<TMainForm>(); }

void TMainForm::IWAppFormCreate(Control*) {
  LayoutMgr()->AddLinkFile("iwbs/toastr.min.css");
  LayoutMgr()->AddLinkFile("iwbs/toastr.min.js");
  LayoutMgr()->AddLinkFile("iwbs/jquery.jqGrid.min.js");
  LayoutMgr()->AddLinkFile("iwbs/ui.jqgrid-bootstrap.css");
  if (!CurrentUserSession()->UserLoginName.empty()) {
    IWEdit3->SetVisible(false);
    IWEdit4->SetVisible(false);
    IWButton5->SetEnabled(false);
    IWBSLabel1->SetCaption(TimeOfDayGreeting() + "好," + CurrentUserSession()->UserLoginName);
  }
  // The first display runs the search with whatever the keyword inputs hold, so the grid is filled
  // before any click.
  IWButton1AsyncClick(this, TEventParams());
}

void TMainForm::IWButton1AsyncClick(Control*, const TEventParams&) {
  const std::string a = IWEdit1->Text();
  const std::string b = IWEdit2->Text();
  PrepareSearch(*qry1, a, b);
  BZTable->SetScript(RunSearch(*qry1, a, b));
  qry1->Close();
}

void TMainForm::IWButton5AsyncClick(Control*, const TEventParams&) {
  // Too many failures for this name or from this address: no look at the password.
  const std::string address = WebApplication()->last_address;
  // WaitSeconds is nonzero while the name or the address is held back. Such an attempt also clears
  // any existing login, and because it returns before Failed it is not counted again.
  if (const int wait = LoginAttempts().WaitSeconds(IWEdit3->Text(), address)) {
    CurrentUserSession()->UserLoginName = "";
    CurrentUserSession()->UserPower = "";
    CurrentUserSession()->LoginName = "";
    IWBSText1->SetScript(ToastError(TooManyAttemptsText(wait)));
    return;
  }
  // The disabled lookup runs once before the scan. A disabled name whose password matches only
  // chooses the message and never signs in.
  const bool disabled = Disabled(IWEdit3->Text());
  bool disabled_matched = false;
  ADOTable1->Open();
  CurrentUserSession()->UserLoginName = "";
  CurrentUserSession()->UserPower = "";
  CurrentUserSession()->LoginName = "";
  bool matched = false;
  // Every row goes through check.Matches, whether or not its name matches, and the loop does not
  // stop at a match. Finish is called once after the scan with the typed password.
  LoginCheck check;
  while (!ADOTable1->Eof()) {
    const bool row_matches = check.Matches(ADOTable1->FieldByName("name").AsString() == IWEdit3->Text(),
                                           ADOTable1->FieldByName("password").AsString(), IWEdit4->Text());
    disabled_matched = disabled_matched || (row_matches && disabled);
    // A later matching row overwrites the session fields, so with duplicate names the last
    // matching row in table order wins.
    if (row_matches && !disabled) {
      CurrentUserSession()->UserLoginName = ADOTable1->FieldByName("dispname").AsString();
      CurrentUserSession()->UserPower = ADOTable1->FieldByName("Power").AsString();
      CurrentUserSession()->LoginName = ADOTable1->FieldByName("name").AsString();
      // Wraps like the 32-bit field it is; nothing reads it.
      CurrentUserSession()->FileSize = static_cast<std::int32_t>(
          static_cast<std::uint32_t>(ADOTable1->FieldByName("Filesize").AsInteger()) * 1024u);
      IWEdit3->SetVisible(false);
      IWEdit4->SetVisible(false);
      IWButton5->SetEnabled(false);
      IWBSLabel1->SetCaption(TimeOfDayGreeting() + "好," + CurrentUserSession()->UserLoginName);
      matched = true;
    }
    ADOTable1->Next();
  }
  ADOTable1->Close();
  check.Finish(IWEdit4->Text());
  // Success is reported to the throttle for this name and address. UserChangesSeen takes the value
  // of records::UserChanges() at the moment of login.
  if (matched) {
    LoginAttempts().Succeeded(IWEdit3->Text(), address);
    CurrentUserSession()->UserChangesSeen = records::UserChanges();
    // A new id for the new user: an id learnt before the login is worthless.
    WebApplication()->RenewSessionId();
    return;
  }
  // Every failure is counted, whichever message follows. The disabled message appears only when
  // the password matched a row, so a wrong password on a disabled name reads like any other
  // failure.
  LoginAttempts().Failed(IWEdit3->Text(), address);
  if (disabled_matched)
    IWBSText1->SetScript(ToastError("此用户已停用，请与管理员联系。"));
  else
    IWBSText1->SetScript("toastr.error(\"用户名和密码错误!\");");
}

void TMainForm::IWButton6AsyncClick(Control*, const TEventParams&) {
  IWEdit3->SetVisible(true);
  IWEdit4->SetVisible(true);
  IWBSLabel1->SetCaption("");
  CurrentUserSession()->UserLoginName = "";
  CurrentUserSession()->UserPower = "";
  CurrentUserSession()->LoginName = "";
  IWButton5->SetEnabled(true);
  IWEdit3->SetCaption("");
  IWEdit4->SetCaption("");
  CurrentUserSession()->FileSize = 0;
  // Logout renews the session id just as login does, after clearing the session's login fields and
  // FileSize.
  WebApplication()->RenewSessionId();
}

void TMainForm::IWLink1AsyncClick(Control*, const TEventParams&) { SwitchToForm(&TMainForm::New); }

void TMainForm::IWLink2AsyncClick(Control*, const TEventParams&) {
  // Only the powers 管理员 and 资料编辑 reach the edit form. Anyone else, including a visitor who is not
  // logged in and has an empty UserPower, gets an alert.
  if (CurrentUserSession()->UserPower == "管理员" || CurrentUserSession()->UserPower == "资料编辑")
    SwitchToForm(&TEditForm::New);
  else
    WebApplication()->ShowMessage("没有此权限或未登录！", smAlert);
}

void TMainForm::IWButton3AsyncClick(Control*, const TEventParams&) {
  IWEdit1->SetText("");
  IWEdit2->SetText("");
}

void TMainForm::IWButton2AsyncClick(Control*, const TEventParams&) {
  PrepareSearch(*qry1, IWEdit1->Text(), IWEdit2->Text());
  qry1->Open();
  qry1->Close();
}

void TMainForm::IWButton4AsyncClick(Control*, const TEventParams&) {
  PrepareSearch(*qry1, IWEdit1->Text(), IWEdit2->Text());
  qry1->Open();
  qry1->Close();
}

void TMainForm::BZTableCustomAsyncEvents0AsyncEvent(Control*, const TEventParams& EventParams) {
  const std::string field = EventParams.Values("field");
  // Clicks in the action column are ignored here. Any other cell shows an alert naming the field
  // and row values the event sent.
  if (field == "action") return;
  const std::string row = EventParams.Values("row");
  TIWBSAlert::Create("You clicked field " + field + " row " + row, bsasSuccess);
}
