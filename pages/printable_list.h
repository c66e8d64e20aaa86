// What the printable lists (标准清单, 查新记录) share: the page's frame, who
// may open them, and their files written into a private folder and sent.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "http/server.h"
#include "web/app_routes.h"

// The page up to the opening of its <main>; a page opened to be printed
// gets the print dialog once loaded (list.js).
void AppendPrintableHead(std::string& out, std::string_view title, bool print);
// 打印 and the two export buttons; the links are given unescaped, and
// `more` (markup) follows them.
void AppendPrintTools(std::string& out, const std::string& xlsx_link, const std::string& csv_link,
                      const std::string& more = {});

// A session that has not ended; and one whose user may edit (管理员, 资料编辑).
bool LiveSession(web::Session* session);
bool EditorSession(web::Session* session);

// Today's local date, YYYY-MM-DD.
std::string Today();

// The page, not stored, under a policy that runs our own files only: a
// value in a list can never run as script.
http::Response PrintablePageAnswer(const http::Request& request, std::string html);

// Writes the file with write(file, folder) into a private folder, then
// sends it as "<name>-<today>.<extension>" (csv or xlsx); "导出失败" and the
// reason when writing fails.
using ExportWriter = std::function<void(const std::filesystem::path& file, const std::filesystem::path& dir)>;
http::Response SendExport(const http::Request& request, const std::string& name, const std::string& extension,
                          const ExportWriter& write);
