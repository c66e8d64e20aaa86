// The edit page: editors step through the standards table, change, add and
// delete records, find by standard number, page through a grid and upload
// the standards' files.
#pragma once

#include <memory>

#include "data/table.h"
#include "web/controls.h"
#include "web/form.h"

class TEditForm : public web::TIWAppForm {
 public:
  TEditForm();
  static std::unique_ptr<web::TIWAppForm> New();

  void IWAppFormCreate(web::Control* Sender) override;
  void IWAppFormDestroy(web::Control* Sender) override;
  void IWLink1AsyncClick(web::Control* Sender, const web::TEventParams& EventParams);

  web::TIWBSNavBar* IWBSNavBar1;
  web::TIWBSNavBarHeader* IWBSNavBarHeader1;
  web::TIWBSButton* IWLink1;
  web::TIWBSInputForm* IWBSInputForm1;
  web::TIWBSRegion* IWBSRegion1;
  web::TIWBSRegion* IWBSRegion3;
  web::TIWBSRegion* IWBSRegion2;

  std::unique_ptr<data::TFDTable> ADOTable1;
  std::unique_ptr<data::TDataSource> DataSource1;
};
