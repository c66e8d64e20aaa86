// The query page: anybody searches the standards list here; users log in
// and out and go on to the edit page.
#pragma once

#include <memory>

#include "data/query.h"
#include "data/table.h"
#include "web/controls.h"
#include "web/form.h"
#include "web/login_throttle.h"

// Failed logins of this process, by login name and by client address.
web::LoginThrottle& LoginAttempts();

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

  web::TIWBSNavBar* IWBSNavBar1;  // navigation bar
  web::TIWBSNavBarHeader* IWBSNavBarHeader1;  // its left-hand links
  web::TIWBSButton* IWLink1;  // 主　　页
  web::TIWBSButton* IWLink2;  // 编辑资料
  web::TIWBSInputForm* IWBSInputForm1;  // everything below the bar
  web::TIWBSRegion* IWBSRegion1;  // login area
  web::TIWBSRegion* IWBSRegion6;  // greeting and login inputs
  web::TIWBSLabel* IWBSLabel1;  // greeting
  web::TIWBSInput* IWEdit3;  // 用户名
  web::TIWBSInput* IWEdit4;  // 密　码
  web::TIWBSRegion* IWBSRegion4;  // login buttons
  web::TIWBSButtonGroup* IWBSButtonGroup1;  // login buttons
  web::TIWBSButton* IWButton5;  // 登录
  web::TIWBSButton* IWButton6;  // 退出登录
  web::TIWBSRegion* IWBSRegion7;  // search area
  web::TIWBSRegion* IWBSRegion2;  // search keywords
  web::TIWBSInput* IWEdit1;  // 标准号 keyword
  web::TIWBSInput* IWEdit2;  // 标准名称 keyword
  web::TIWBSRegion* IWBSRegion3;  // search buttons
  web::TIWBSButtonGroup* IWBSButtonGroup2;  // search buttons
  web::TIWBSButton* IWButton1;  // 查询
  web::TIWBSButton* IWButton3;  // 清空输入查询内容
  web::TIWBSButton* IWButton2;  // 标准清单预览
  web::TIWBSButton* IWButton4;  // 打印标准清单
  web::TIWBSText* IWBSText1;  // carries the failed-login toast
  web::TIWBSRegion* IWBSRegion5;  // results area
  web::TIWBSText* BZTable;  // results grid (jqGrid script)

  std::unique_ptr<data::TFDQuery> qry1;        // the search statement
  std::unique_ptr<data::TFDTable> ADOTable1;   // table power, read at login
};
