#include "pages/Edit.h"

#include "pages/main.h"
#include "server/WebUtils.h"

using namespace web;

TEditForm::TEditForm() : TIWAppForm("EditForm") {
  IWBSNavBar1 = Add<TIWBSNavBar>("IWBSNavBar1");
  IWBSNavBarHeader1 = IWBSNavBar1->Add<TIWBSNavBarHeader>("IWBSNavBarHeader1");
  IWBSNavBarHeader1->BSGridFloat = bsgfLeft;
  IWLink1 = IWBSNavBarHeader1->Add<TIWBSButton>("IWLink1");
  IWLink1->BSButtonStyle = bsbsLink;
  IWLink1->SetCaption("主　　页");
  IWLink1->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWLink1AsyncClick(s, p); };

  IWBSInputForm1 = Add<TIWBSInputForm>("IWBSInputForm1");
  IWBSRegion1 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion1");
  IWBSRegion1->BSRegionType = bsrtContainer;
  IWBSRegion3 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion3");
  IWBSRegion2 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion2");
  IWBSRegion2->BSRegionType = bsrtContainer;

  ADOTable1 = std::make_unique<data::TFDTable>("ADOTable1");
  ADOTable1->ConnectionName = "SQLite";
  ADOTable1->TableName = "BZ";
  ADOTable1->UpdateOptions.UpdateTableName = "BZ";
  ADOTable1->CachedUpdates = true;
  DataSource1 = std::make_unique<data::TDataSource>(ADOTable1.get());

  LockUntilLoaded = true;
  LockOnSubmit = true;
  ShowHint = true;
}

std::unique_ptr<TIWAppForm> TEditForm::New() { return std::make_unique<TEditForm>(); }

void TEditForm::IWAppFormCreate(Control*) {
  LayoutMgr()->AddLinkFile("iwbs/fileinput.min.css");
  LayoutMgr()->AddLinkFile("iwbs/fileinput.min.js");
  ADOTable1->Open();
}

void TEditForm::IWAppFormDestroy(Control*) { ADOTable1->Close(); }

void TEditForm::IWLink1AsyncClick(Control*, const TEventParams&) {
  ADOTable1->Close();
  SwitchToForm(&TMainForm::New);
}
