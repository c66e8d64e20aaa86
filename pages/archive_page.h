// 归档: administrators list the records deleted on the edit page, newest
// first, and put one back into the register.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pages/register_pages.h"
#include "records/store.h"

// The archive as a table; a 恢复 button per row, named by the row's index,
// sends the block's "restore" event with that index.
std::string ArchiveTableHtml(const std::string& id, const std::vector<records::ArchivedRecord>& records);
// A value of the record as deleted, by BZ's column name; empty when absent.
std::string ArchivedValue(const records::ArchivedRecord& record, const std::string& column);

class ArchivePage : public RegisterPage {
 public:
  ArchivePage();
  static std::unique_ptr<web::TIWAppForm> New();

  void ArchiveTableRestore(web::Control* Sender, const web::TEventParams& EventParams);

  MarkupBlock* CountLine;     // how many, and where the files are
  MarkupBlock* ArchiveTable;  // the archived records

 protected:
  void Load() override;

 private:
  std::vector<records::ArchivedRecord> shown_;  // rows as the browser has them
};
