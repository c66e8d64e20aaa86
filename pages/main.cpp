#include "pages/main.h"

#include "pages/search.h"
#include "server/ServerController.h"
#include "server/WebUtils.h"

using namespace web;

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
  IWButton6 = IWBSButtonGroup1->Add<TIWBSButton>("IWButton6");
  IWButton6->SetCaption("退出登录");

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
  IWButton2 = IWBSButtonGroup2->Add<TIWBSButton>("IWButton2");
  IWButton2->SetCaption("标准清单预览");
  IWButton4 = IWBSButtonGroup2->Add<TIWBSButton>("IWButton4");
  IWButton4->SetCaption("打印标准清单");

  IWBSText1 = IWBSInputForm1->Add<TIWBSText>("IWBSText1");
  IWBSText1->TagType = "div";
  IWBSRegion5 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion5");
  IWBSRegion5->BSRegionType = bsrtContainer;
  BZTable = IWBSRegion5->Add<TIWBSText>("BZTable");
  BZTable->TagType = "Table";
  BZTable->RawText = true;
  BZTable->ScriptInsideTag = false;
  BZTable->CustomAsyncEvents.push_back({"click-cell.bs.table", "elem, field, value, row", false, nullptr});

  qry1 = std::make_unique<data::TFDQuery>("qry1");
  qry1->ConnectionName = "SQLite";
  qry1->SQL.Add("select * from bz");

  ShowHint = true;
  LockUntilLoaded = false;
  LockOnSubmit = false;
  RenderInvisibleControls = true;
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
  IWButton1AsyncClick(this, TEventParams());
}

void TMainForm::IWButton1AsyncClick(Control*, const TEventParams&) {
  const std::string a = IWEdit1->Text();
  const std::string b = IWEdit2->Text();
  PrepareSearch(*qry1, a, b);
  BZTable->SetScript(RunSearch(*qry1, a.empty() && b.empty()));
  qry1->Close();
}
