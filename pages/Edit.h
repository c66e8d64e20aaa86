// The edit page: editors step through the standards table, change, add and
// delete records, find by standard number, page through a grid and upload
// the standards' files.
#pragma once

#include <memory>

#include "data/table.h"
#include "grid/data_grid.h"
#include "pages/file_mark.h"
#include "pages/record_history.h"
#include "pages/status_panel.h"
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
  void UnreferencedFilesAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);

  web::TIWBSNavBar* IWBSNavBar1;  // navigation bar
  web::TIWBSNavBarHeader* IWBSNavBarHeader1;  // its left-hand link
  web::TIWBSButton* IWLink1;  // 主　　页
  web::TIWBSInputForm* IWBSInputForm1;  // everything below the bar
  web::TIWBSRegion* IWBSRegion1;  // the current record
  web::TIWBSInputGroup* IWBSInputGroup1;  // find by 标准号
  web::TIWBSInput* TIWAdvEdit1;  // start of the 标准号 to find
  web::TIWBSButton* IWButton2;  // 查找
  web::TIWBSInput* IWDBEdit1;  // 标准号
  web::TIWBSInput* IWDBEdit2;  // 标准名称
  web::TIWBSInput* IWDBEdit3;  // 文件名称
  FileStatusMark* FileMark;  // whether the upload folder holds that file
  web::TIWBSSelect* IWDBComboBox1;  // 使用部门
  StatusPanel* StatusPanel1;  // the record's status, dates, replacements, controlled copy
  web::TIWBSButtonGroup* IWBSButtonGroup1;  // upload group
  web::TIWBSFile* IWBSFile1;  // file upload widget
  web::TIWBSButton* UnreferencedFiles;  // lists the files no record names
  web::TIWBSButtonGroup* IWBSRegion5;  // record buttons
  web::TIWBSButton* btnFirst;  // first record
  web::TIWBSButton* btnPrior;  // previous record
  web::TIWBSButton* btnNext;  // next record
  web::TIWBSButton* btnLast;  // last record
  web::TIWBSButton* IWBSButton1;  // 新增
  web::TIWBSButton* IWBSButton2;  // 删除
  web::TIWBSButton* btnEdit;  // 编辑
  web::TIWBSButton* btnPost;  // 保存
  web::TIWBSButton* btnCancel;  // 取消
  RecordHistory* RecordHistory1;  // the record's recorded changes
  web::TIWBSRegion* IWBSRegion3;  // empty; re-rendered after each upload
  web::TIWBSRegion* IWBSRegion2;  // grid area
  grid::DataGrid* TIWDBAdvWebGrid1;  // records ten a page

  std::unique_ptr<data::TFDTable> ADOTable1;      // table BZ, with its pending changes
  std::unique_ptr<data::TDataSource> DataSource1;  // binds the inputs to it

 private:
  void ReportFailedUpdates();
  void OnChangeWritten(const data::TWrittenChange& change);
};
