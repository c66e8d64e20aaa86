/*
 * Builds the page for editing table BZ on the SQLite connection. The table holds changes in its
 * cache until a handler calls ApplyUpdates. The inputs, select, file mark, status panel, history
 * and grid all follow the current record through DataSource1, and its state changes decide which
 * buttons are enabled. Adding, saving and deleting apply at once and then go through
 * ReportFailedUpdates. OnChangeWritten stores history and the kept status as each change is
 * written. The upload widget posts files to a REST event that saves them under wwwroot/files/.
 */
#include "pages/Edit.h"

#include "pages/file_mark.h"
#include "pages/main.h"
#include "pages/register_pages.h"
#include "pages/standard_files.h"
#include "pages/actor.h"
#include "pages/upload_history.h"
#include "records/schema.h"
#include "server/WebUtils.h"

using namespace web;

namespace {

using Handler = void (TEditForm::*)(Control*, const TEventParams&);

// Makes a glyph button in the given group whose async click calls the handler member on form, and
// sets LockOnAsyncEvents on each such button.
TIWBSButton* IconButton(TEditForm* form, Control* parent, const char* name, const char* icon, const char* hint,
                        Handler handler) {
  auto* button = parent->Add<TIWBSButton>(name);
  button->BSGlyphicon = icon;
  button->SetHint(hint);
  button->LockOnAsyncEvents = true;
  button->OnAsyncClick = [form, handler](Control* s, const TEventParams& p) { (form->*handler)(s, p); };
  return button;
}

// Each change the database refused, named by the record's 标准号, with the
// engine's own words, or saying that someone else got there first.
std::string FailureReport(data::TFDTable& table, const std::vector<data::TFailedUpdate>& failed) {
  // Indexed directly by TFailedUpdate::Kind, so a Kind outside 0..2 would read past the array.
  static const char* const kinds[] = {"新增", "修改", "删除"};
  // This is -1 when the table lacks a 标准号 field; then no value is looked up and every record is
  // reported with the empty-number wording.
  const int number = table.FieldIndex("标准号");
  std::string text = "以下修改未能写入数据库，仍待保存：";
  for (const auto& f : failed) {
    const auto& value = number >= 0 ? f.Values[number] : std::optional<std::string>();
    text += "\n";
    // A null value and an empty value read the same here.
    text += value && !value->empty() ? "标准号“" + *value + "”的记录" : std::string("标准号为空的记录");
    text += std::string("（") + kinds[f.Kind] + "）：";
    // For a conflict, a fixed sentence replaces the engine's own message.
    text += f.Conflict ? "记录已被他人修改或删除" : f.Error;
  }
  return text + "\n可改正后再次保存，或点击“取消”放弃这些修改并重新读取记录。";
}

}  // namespace

TEditForm::TEditForm() : TIWAppForm("EditForm") {
  ADOTable1 = std::make_unique<data::TFDTable>("ADOTable1");
  ADOTable1->ConnectionName = "SQLite";
  ADOTable1->TableName = "BZ";
  ADOTable1->UpdateOptions.UpdateTableName = "BZ";
  // Edits, inserts and deletes wait in the table's cache until ApplyUpdates, and the ones the
  // database refuses stay listed by FailedUpdates afterwards.
  ADOTable1->CachedUpdates = true;
  DataSource1 = std::make_unique<data::TDataSource>(ADOTable1.get());
  DataSource1->OnStateChange = [this](data::TDataSource* s) { DataSource1StateChange(s); };
  ADOTable1->OnChangeWritten = [this](const data::TWrittenChange& change) { OnChangeWritten(change); };
  // The panel keeps its status at each post. OnChangeWritten writes it while the row is applied,
  // or WriteAllKept writes it afterwards.
  ADOTable1->BeforePost = [this](data::TFDTable*) { StatusPanel1->KeepForPost(); };

  IWBSNavBar1 = Add<TIWBSNavBar>("IWBSNavBar1");
  IWBSNavBarHeader1 = IWBSNavBar1->Add<TIWBSNavBarHeader>("IWBSNavBarHeader1");
  IWBSNavBarHeader1->BSGridFloat = bsgfLeft;
  IWLink1 = IWBSNavBarHeader1->Add<TIWBSButton>("IWLink1");
  IWLink1->BSButtonStyle = bsbsLink;
  IWLink1->SetCaption("主　　页");
  IWLink1->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWLink1AsyncClick(s, p); };
  AddRegisterLinks(IWBSNavBar1);

  IWBSInputForm1 = Add<TIWBSInputForm>("IWBSInputForm1");
  IWBSRegion1 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion1");
  IWBSRegion1->BSRegionType = bsrtContainer;

  IWBSInputGroup1 = IWBSRegion1->Add<TIWBSInputGroup>("IWBSInputGroup1");
  IWBSInputGroup1->Caption = "根据标准号查找";
  TIWAdvEdit1 = IWBSInputGroup1->Add<TIWBSInput>("TIWAdvEdit1");
  TIWAdvEdit1->SetCaption("根据标准号查找");
  TIWAdvEdit1->RenderBorder = false;
  IWButton2 = IWBSInputGroup1->Add<TIWBSButton>("IWButton2");
  IWButton2->SetCaption("查找");
  IWButton2->OnAsyncClick = [this](Control* s, const TEventParams& p) { IWButton2AsyncClick(s, p); };

  // Each bound input is placed in the record region and shows and edits the given field of
  // DataSource1's current record.
  auto bound = [&](const char* name, const char* caption, const char* field) {
    auto* input = IWBSRegion1->Add<TIWBSInput>(name);
    input->SetCaption(caption);
    input->DataSource = DataSource1.get();
    input->DataField = field;
    return input;
  };
  IWDBEdit1 = bound("IWDBEdit1", "标准号", "标准号");
  IWDBEdit2 = bound("IWDBEdit2", "标准名称", "标准名称");
  IWDBEdit3 = bound("IWDBEdit3", "文件名称", "文件名称");
  // The mark follows the same 文件名称 field as IWDBEdit3.
  FileMark = IWBSRegion1->Add<FileStatusMark>("FileMark");
  FileMark->DataSource = DataSource1.get();
  FileMark->DataField = "文件名称";
  IWDBComboBox1 = IWBSRegion1->Add<TIWBSSelect>("IWDBComboBox1");
  IWDBComboBox1->SetCaption("使用部门");
  IWDBComboBox1->Items = {"公用", "检测部", "检验部", "鉴定部"};
  IWDBComboBox1->DataSource = DataSource1.get();
  IWDBComboBox1->DataField = "使用部门";
  StatusPanel1 = IWBSRegion1->Add<StatusPanel>("StatusPanel1");
  StatusPanel1->DataSource = DataSource1.get();

  IWBSButtonGroup1 = IWBSRegion1->Add<TIWBSButtonGroup>("IWBSButtonGroup1");
  IWBSFile1 = IWBSButtonGroup1->Add<TIWBSFile>("IWBSFile1");
  IWBSFile1->Multiple = true;
  // Attaches the uploader with the uploadUrl REST event as its target. The script removes any
  // fileuploaded handler before adding one, so running it again still leaves only one.
  IWBSFile1->SetScript(
      "$(\"#{%htmlname%}\").fileinput({uploadUrl: \"{%uploadUrl%}\", \"maxFileSize\": 0, \"allowedFileTypes\": [\"*.*\"]});\n"
      "$(\"#{%htmlname%}\").off(\"fileuploaded\").on(\"fileuploaded\", function() {{%fileuploaded%}});");
  // The uploadUrl event receives the posted files, and the fileuploaded async event runs once the
  // browser reports that an upload has finished.
  IWBSFile1->CustomRestEvents.push_back(
      {"uploadUrl", true, [this](Session* a, TIWRestRequest& r, TIWRestReply& reply, const TStringList& p) {
         IWBSFile1CustomRestEvents0RestEvent(a, r, reply, p);
       }});
  IWBSFile1->CustomAsyncEvents.push_back({"fileuploaded", "", false, [this](Control* s, const TEventParams& p) {
                                            IWBSFile1CustomAsyncEvents0AsyncEvent(s, p);
                                          }});

  UnreferencedFiles = IWBSRegion1->Add<TIWBSButton>("UnreferencedFiles");
  UnreferencedFiles->BSButtonStyle = bsbsLink;
  UnreferencedFiles->SetCaption("查看没有记录引用的文件");
  UnreferencedFiles->OnAsyncClick = [this](Control* s, const TEventParams& p) { UnreferencedFilesAsyncClick(s, p); };

  IWBSRegion5 = IWBSRegion1->Add<TIWBSButtonGroup>("IWBSRegion5");
  btnFirst = IconButton(this, IWBSRegion5, "btnFirst", "fast-backward", "First", &TEditForm::btnFirstAsyncClick);
  btnPrior = IconButton(this, IWBSRegion5, "btnPrior", "backward", "Prior", &TEditForm::btnPriorAsyncClick);
  btnNext = IconButton(this, IWBSRegion5, "btnNext", "forward", "Next", &TEditForm::btnNextAsyncClick);
  btnLast = IconButton(this, IWBSRegion5, "btnLast", "fast-forward", "Last", &TEditForm::btnLastAsyncClick);
  IWBSButton1 = IconButton(this, IWBSRegion5, "IWBSButton1", "plus", "新增", &TEditForm::IWBSButton1AsyncClick);
  IWBSButton2 = IconButton(this, IWBSRegion5, "IWBSButton2", "erase", "删除", &TEditForm::IWBSButton2AsyncClick);
  btnEdit = IconButton(this, IWBSRegion5, "btnEdit", "edit", "编辑", &TEditForm::btnEditAsyncClick);
  btnPost = IconButton(this, IWBSRegion5, "btnPost", "check", "保存", &TEditForm::btnPostAsyncClick);
  btnCancel = IconButton(this, IWBSRegion5, "btnCancel", "remove", "取消", &TEditForm::btnCancelAsyncClick);
  // The hints stay as they are; screen readers get Chinese names.
  btnFirst->AccessibleName = "第一条记录";
  btnPrior->AccessibleName = "上一条记录";
  btnNext->AccessibleName = "下一条记录";
  btnLast->AccessibleName = "最后一条记录";
  RecordHistory1 = IWBSRegion1->Add<RecordHistory>("RecordHistory1");
  RecordHistory1->DataSource = DataSource1.get();
  RecordHistory1->DataField = "标准号";
  IWBSFile1->AccessibleName = "选择要上传的文件";

  IWBSRegion3 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion3");
  IWBSRegion2 = IWBSInputForm1->Add<TIWBSRegion>("IWBSRegion2");
  IWBSRegion2->BSRegionType = bsrtContainer;
  TIWDBAdvWebGrid1 = IWBSRegion2->Add<grid::DataGrid>("TIWDBAdvWebGrid1");
  TIWDBAdvWebGrid1->DataSource = DataSource1.get();
  // The grid shows ten rows of the table at a time.
  TIWDBAdvWebGrid1->RowCount = 10;
  TIWDBAdvWebGrid1->Columns = {
      {"标准号", "标准号", 150, grid::taCenter},
      {"标准名称", "标准名称", 300, grid::taCenter},
      {"使用部门", "使用部门", 128, grid::taLeftJustify},
      {"文件名称", "文件名称", 150, grid::taCenter},
  };

  LockUntilLoaded = true;
  LockOnSubmit = true;
  ShowHint = true;
  Title = "资料编辑 - Norvaly";
  Heading = "资料编辑";
}

// Registers wwwroot/files/, the folder the upload event saves into, and the multipart/form-data
// body type for uploads.
void RegisterEditUnit() {
  RegisterRestServer("wwwroot/files/");
  RegisterUploadContentType("multipart/form-data");
}

std::unique_ptr<TIWAppForm> TEditForm::New() { return std::make_unique<TEditForm>(); }

// Loads the uploader's stylesheet and script. The history prepares before the table is opened, in
// the same order the cancel path uses before Refresh.
void TEditForm::IWAppFormCreate(Control*) {
  LayoutMgr()->AddLinkFile("iwbs/fileinput.min.css");
  LayoutMgr()->AddLinkFile("iwbs/fileinput.min.js");
  RecordHistory1->BeforeTableRead();
  ADOTable1->Open();
}

// Only closes the table; no ApplyUpdates call is made here.
void TEditForm::IWAppFormDestroy(Control*) { ADOTable1->Close(); }

// The table is closed before control passes to the main page.
void TEditForm::IWLink1AsyncClick(Control*, const TEventParams&) {
  ADOTable1->Close();
  SwitchToForm(&TMainForm::New);
}

// Sets every button from whether the table is in edit or insert. In dsEdit, 保存 and 取消 are on while
// 编辑 and the four move buttons are off. In browse with no refused changes, only 编辑 and moving are
// on. In browse with refused changes, 取消 is on as well.
void TEditForm::DataSource1StateChange(data::TDataSource*) {
  btnPost->SetEnabled(ADOTable1->State() == data::dsEdit || ADOTable1->State() == data::dsInsert);
  // Also the way out of changes the database refused: 取消 drops them and reloads.
  btnCancel->SetEnabled(btnPost->Enabled() || !ADOTable1->FailedUpdates().empty());
  btnEdit->SetEnabled(!btnPost->Enabled());
  btnPrior->SetEnabled(btnEdit->Enabled());
  btnFirst->SetEnabled(btnEdit->Enabled());
  btnNext->SetEnabled(btnEdit->Enabled());
  btnLast->SetEnabled(btnEdit->Enabled());
  // The status panel is editable only while the record itself is.
  StatusPanel1->SetEditing(btnPost->Enabled());
}

void TEditForm::btnFirstAsyncClick(Control*, const TEventParams&) { ADOTable1->First(); }
void TEditForm::btnPriorAsyncClick(Control*, const TEventParams&) { ADOTable1->Prior(); }
void TEditForm::btnNextAsyncClick(Control*, const TEventParams&) { ADOTable1->Next(); }
void TEditForm::btnLastAsyncClick(Control*, const TEventParams&) { ADOTable1->Last(); }

void TEditForm::btnEditAsyncClick(Control*, const TEventParams&) { ADOTable1->Edit(); }

// Does nothing outside edit or insert. Otherwise Post moves the record into the cache,
// ApplyUpdates(-1) sends the cached changes, and the report follows.
void TEditForm::btnPostAsyncClick(Control*, const TEventParams&) {
  if (ADOTable1->State() == data::dsEdit || ADOTable1->State() == data::dsInsert) {
    ADOTable1->Post();
    ADOTable1->ApplyUpdates(-1);
    ReportFailedUpdates();
  }
}

// During an edit, Cancel drops only the unposted values. Otherwise, when refused changes are
// waiting, the kept statuses are dropped, the history prepares, the table is reread, and the
// buttons are recomputed for the table as reread.
void TEditForm::btnCancelAsyncClick(Control*, const TEventParams&) {
  if (ADOTable1->Editing()) {
    ADOTable1->Cancel();
  } else if (!ADOTable1->FailedUpdates().empty()) {
    StatusPanel1->DropKept();
    RecordHistory1->BeforeTableRead();
    ADOTable1->Refresh();
    DataSource1StateChange(DataSource1.get());
  }
}

// Appends and posts an empty record so it is written at once, then puts it in edit for the user to
// fill in. The report comes last, so the buttons are set for the edit state, even when the insert
// was refused and an error is then raised.
void TEditForm::IWBSButton1AsyncClick(Control*, const TEventParams&) {
  ADOTable1->Append();
  ADOTable1->Post();
  ADOTable1->ApplyUpdates(-1);
  ADOTable1->Edit();
  ReportFailedUpdates();
}

// Deletion is applied at once; there is no separate save step for it.
void TEditForm::IWBSButton2AsyncClick(Control*, const TEventParams&) {
  ADOTable1->Delete();
  ADOTable1->ApplyUpdates(-1);
  ReportFailedUpdates();
}

// A refused change stays pending: the user sees why and can correct it or
// drop it with 取消.
void TEditForm::ReportFailedUpdates() {
  // Buttons are recomputed before the possible throw, so 取消 is already enabled for the refused
  // changes when the error reaches the user.
  DataSource1StateChange(DataSource1.get());
  const auto failed = ADOTable1->FailedUpdates();
  if (!failed.empty()) throw data::Error(FailureReport(*ADOTable1, failed));
  // Statuses of records whose own values did not change are written now.
  StatusPanel1->WriteAllKept(CurrentActor());
}

// History, and the status kept for the record, in the transaction that
// writes the record; without our tables the record is written as ever.
void TEditForm::OnChangeWritten(const data::TWrittenChange& change) {
  if (!records::Current().ready) return;
  // The records code writes through the same connection as the table for the length of this call.
  records::ConnectionScope scope(&data::FindConnection(ADOTable1->ConnectionName));
  const records::Actor actor = CurrentActor();
  records::RecordWrittenChange(change, actor);
  // A kept status is written only when the change has After values and a non-null 标准号 among them;
  // that number identifies the record.
  const int number = ADOTable1->FieldIndex("标准号");
  if (change.After && number >= 0 && (*change.After)[number])
    StatusPanel1->WriteKept(change.Db, *(*change.After)[number], actor);
}

void TEditForm::IWButton2AsyncClick(Control*, const TEventParams&) {
  // Moves to a record whose 标准号 starts with the typed text, using loPartialKey.
  ADOTable1->Locate("标准号", TIWAdvEdit1->Text(), data::loPartialKey);
}

// Saves each posted file under wwwroot/files/ by its own file name and records the upload with the
// current actor. The reply is the same fixed JSON object whatever was posted.
void TEditForm::IWBSFile1CustomRestEvents0RestEvent(Session*, TIWRestRequest& aRequest, TIWRestReply& aReply,
                                                    const TStringList&) {
  const std::size_t n = aRequest.Files.size();
  for (std::size_t i = 0; i < n; ++i) {
    TIWFileItem* item = aRequest.Files[i];
    item->SaveToFile("wwwroot/files/" + item->FileName);
    RecordUploadedFile("wwwroot/files/" + item->FileName, item->FileName, item->Size, CurrentActor());
  }
  aReply.WriteString("{\"id\": \"1\"}");
}

// Re-renders the empty region once an upload has finished.
void TEditForm::IWBSFile1CustomAsyncEvents0AsyncEvent(Control*, const TEventParams&) { IWBSRegion3->Invalidate(); }

void TEditForm::UnreferencedFilesAsyncClick(Control*, const TEventParams&) {
  WebApplication()->ShowMessage(UnreferencedFilesText(FilesNoRecordNames(UploadedFileNames())));
}
