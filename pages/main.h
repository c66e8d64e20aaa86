// The query page: anybody searches the standards list here; users log in
// and out and go on to the edit page.
#pragma once

#include <memory>

#include "data/query.h"
#include "data/table.h"
#include "web/controls.h"
#include "web/form.h"

class TMainForm : public web::TIWAppForm {
 public:
  TMainForm();
  static std::unique_ptr<web::TIWAppForm> New();

  void IWAppFormCreate(web::Control* Sender) override;
  void IWButton1AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWButton5AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWButton6AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWLink1AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWLink2AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWButton3AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWButton2AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void IWButton4AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);
  void BZTableCustomAsyncEvents0AsyncEvent(web::Control* Sender, const web::TEventParams& EventParams);

  web::TIWBSNavBar* IWBSNavBar1;
  web::TIWBSNavBarHeader* IWBSNavBarHeader1;
  web::TIWBSButton* IWLink1;
  web::TIWBSButton* IWLink2;
  web::TIWBSInputForm* IWBSInputForm1;
  web::TIWBSRegion* IWBSRegion1;
  web::TIWBSRegion* IWBSRegion6;
  web::TIWBSLabel* IWBSLabel1;
  web::TIWBSInput* IWEdit3;
  web::TIWBSInput* IWEdit4;
  web::TIWBSRegion* IWBSRegion4;
  web::TIWBSButtonGroup* IWBSButtonGroup1;
  web::TIWBSButton* IWButton5;
  web::TIWBSButton* IWButton6;
  web::TIWBSRegion* IWBSRegion7;
  web::TIWBSRegion* IWBSRegion2;
  web::TIWBSInput* IWEdit1;
  web::TIWBSInput* IWEdit2;
  web::TIWBSRegion* IWBSRegion3;
  web::TIWBSButtonGroup* IWBSButtonGroup2;
  web::TIWBSButton* IWButton1;
  web::TIWBSButton* IWButton3;
  web::TIWBSButton* IWButton2;
  web::TIWBSButton* IWButton4;
  web::TIWBSText* IWBSText1;
  web::TIWBSRegion* IWBSRegion5;
  web::TIWBSText* BZTable;

  std::unique_ptr<data::TFDQuery> qry1;
  std::unique_ptr<data::TFDTable> ADOTable1;
};
