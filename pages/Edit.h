// The edit page: editors step through the standards table, change, add and
// delete records, find by standard number, page through a grid and upload
// the standards' files.
#pragma once

#include <memory>

#include "data/table.h"
#include "grid/TTIWDBAdvWebGrid.h"
#include "web/controls.h"
#include "web/form.h"
#include "web/rest.h"
#include "web/session.h"

// Made once when the program starts: "/$iwbs/" and the upload body type.
void RegisterEditUnit();

class TEditForm : public web::TIWAppForm {
 public:
  TEditForm();
  static std::unique_ptr<web::TIWAppForm> New();

  void IWAppFormCreate(web::Control* Sender) override;
  void IWAppFormDestroy(web::Control* Sender) override;
  void IWLink1AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void DataSource1StateChange(data::TDataSource* Sender);
  void btnFirstAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void btnPriorAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void btnNextAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void btnLastAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWBSButton1AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWBSButton2AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void btnEditAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void btnPostAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void btnCancelAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWButton2AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWBSFile1CustomRestEvents0RestEvent(web::Session* aApplication, web::TIWRestRequest& aRequest,
                                           web::TIWRestReply& aReply, const web::TStringList& aParams);
  void IWBSFile1CustomAsyncEvents0AsyncEvent(web::Control* Sender, const web::TEventParams& EventParams);

  web::TIWBSNavBar* IWBSNavBar1;
  web::TIWBSNavBarHeader* IWBSNavBarHeader1;
  web::TIWBSButton* IWLink1;
  web::TIWBSInputForm* IWBSInputForm1;
  web::TIWBSRegion* IWBSRegion1;
  web::TIWBSInputGroup* IWBSInputGroup1;
  web::TIWBSInput* TIWAdvEdit1;
  web::TIWBSButton* IWButton2;
  web::TIWBSInput* IWDBEdit1;
  web::TIWBSInput* IWDBEdit2;
  web::TIWBSInput* IWDBEdit3;
  web::TIWBSSelect* IWDBComboBox1;
  web::TIWBSButtonGroup* IWBSButtonGroup1;
  web::TIWBSFile* IWBSFile1;
  web::TIWBSButtonGroup* IWBSRegion5;
  web::TIWBSButton* btnFirst;
  web::TIWBSButton* btnPrior;
  web::TIWBSButton* btnNext;
  web::TIWBSButton* btnLast;
  web::TIWBSButton* IWBSButton1;
  web::TIWBSButton* IWBSButton2;
  web::TIWBSButton* btnEdit;
  web::TIWBSButton* btnPost;
  web::TIWBSButton* btnCancel;
  web::TIWBSRegion* IWBSRegion3;
  web::TIWBSRegion* IWBSRegion2;
  grid::TTIWDBAdvWebGrid* TIWDBAdvWebGrid1;

  std::unique_ptr<data::TFDTable> ADOTable1;
  std::unique_ptr<data::TDataSource> DataSource1;

 private:
  void ReportFailedUpdates();
};
