// The 查新记录: every review with who made it and when, newest first, as a
// printable page and as spreadsheet files, for 管理员 and 资料编辑.
#pragma once

#include <string>
#include <vector>

#include "records/store.h"

// The reviews, or why our tables cannot give them.
struct ReviewList {
  bool ready = false;
  std::string reason;
  std::vector<records::ReviewRecord> rows;
};
ReviewList ReadReviewList(const std::string& connection_name);

// The page; `print` opens the print dialog once it has loaded.
std::string ReviewPage(const ReviewList& list, bool print, const std::string& date);

// Columns as on the page; CSV written to fd, XLSX at `path` with its row
// data under `tmpdir`. Both throw when writing fails.
void WriteReviewCsv(int fd, const std::vector<records::ReviewRecord>& rows);
void WriteReviewXlsx(const std::string& path, const std::string& tmpdir,
                     const std::vector<records::ReviewRecord>& rows);

// "/$/review-list", "/$/review.xlsx" and "/$/review.csv"; once, when the program starts.
void RegisterReviewExports();
