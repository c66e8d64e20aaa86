// 导入: editors send a CSV or XLSX of standards, see what each row would do,
// and confirm; the file is held in memory, never in the upload folder.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pages/import_plan.h"
#include "pages/register_pages.h"

// The preview as markup: counts, notes, and a table of every row.
std::string ImportSummaryHtml(const std::string& file_name, const imports::Plan& plan);
std::string ImportRowsHtml(const imports::Plan& plan);

class ImportPage : public RegisterPage {
 public:
  ImportPage();
  static std::unique_ptr<web::TIWAppForm> New();

  // A file has arrived (the session's lock is held): read it and work out
  // the preview, or keep why it was refused.
  void Receive(const std::string& file_name, const std::string& bytes);

  void UploadBlockUploaded(web::Control* Sender, const web::TEventParams& EventParams);
  void ConfirmButtonAsyncClick(web::Control* Sender, const web::TEventParams& EventParams);

  MarkupBlock* Guide;          // what files and columns are read
  MarkupBlock* UploadBlock;    // the file chooser; sends the file, then "uploaded"
  MarkupBlock* Summary;        // counts, or why the file was refused
  web::TIWBSButton* ConfirmButton;  // 确认导入
  MarkupBlock* Rows;           // every row's outcome

 protected:
  void Load() override;

 private:
  void Show();

  std::string file_name_, refusal_;
  std::optional<imports::Sheet> sheet_;
  std::optional<imports::Plan> plan_;
};

// The route that receives the file: POST /$/import with the page's token.
void RegisterImport();
