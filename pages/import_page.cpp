/*
 * Builds the 导入 page and the upload route that feeds it. The browser posts the file to /$/import.
 * RouteImport checks the session and the size and reserves memory from ImportBodies. ImportSink
 * then buffers the body, and its Finish hands it, under the session lock, to the active
 * ImportPage's Receive, which reads the sheet and keeps a preview plan. The script then fires the
 * uploaded event, whose handler renders the summary and row table through Show. The confirm click
 * writes through ConfirmOn, or shows a fresh preview when the register changed since.
 */
#include "pages/import_page.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "data/error.h"
#include "http/util.h"
#include "pages/actor.h"
#include "pages/printable_list.h"
#include "records/store.h"
#include "web/app_routes.h"
#include "web/escape.h"
#include "web/session.h"

using namespace web;

namespace {

namespace bhttp = http::bhttp;

// The limits and column names written here as text mirror kMaxFileBytes, kMaxRows, kMaxColumns and
// KnownColumns; changing those needs this text changed too.
constexpr const char kGuide[] =
    "可导入 .xlsx（读第一张工作表）或 .csv（UTF-8 或 GB18030 编码）文件，最大 20 MiB、50000 行、64 列。"
    "第一行是表头，按列名识别：标准号（必需）、标准名称、使用部门、文件名称，以及可选的状态、发布日期、实施日期、"
    "废止日期、代替标准、被代替标准、受控编号、备注；其他列不读取。标准号与标准清单中已有的相同时修改该记录，否则新增。"
    "空白单元格不会清除已有的内容；每个单元格最多 500 个字；日期写成 2024-01-31（也可写 2024/1/31 或用 Excel 的日期）。"
    "上传后先列出每一行的结果，确认后才写入。";

// Sends the chosen file to the import route with the page's token, then
// asks the page to show what came of it.
constexpr const char kUploadScript[] =
    "(function ($) {\n"
    "  $(\"#{%htmlname%}_SEND\").on(\"click\", function () {\n"
    "    var file = $(\"#{%htmlname%}_FILE\")[0].files[0], button = $(this);\n"
    "    if (!file) { iwbs.showMessage(\"请先选择要导入的 .xlsx 或 .csv 文件。\"); return; }\n"
    "    if (file.size > 20 * 1024 * 1024) { iwbs.showMessage(\"文件超过 20 MiB，不能导入。\"); return; }\n"
    "    button.prop(\"disabled\", true);\n"
    "    $.ajax({ url: \"/$/import\", type: \"POST\", data: file, processData: false,\n"
    "             contentType: \"application/octet-stream\",\n"
    "             headers: { \"X-IW-Token\": document.body.getAttribute(\"data-iw-token\") || \"\",\n"
    "                        \"X-File-Name\": encodeURIComponent(file.name) } })\n"
    "      .done(function () { iwbs.sendEvent(\"{%htmlname%}\", \"uploaded\"); })\n"
    "      .fail(function (xhr) { iwbs.showMessage(xhr.responseText || \"上传失败，请重试。\"); })\n"
    "      .always(function () { button.prop(\"disabled\", false); });\n"
    "  });\n"
    "})(jQuery);";

// The ids are the block's HTML name plus _FILE and _SEND, the same suffixes the upload script
// looks up.
std::string UploadHtml(const std::string& id) {
  return "<div class=\"form-inline iw-import-upload\"><div class=\"form-group\"><label for=\"" + id +
         "_FILE\">选择文件</label> <input type=\"file\" class=\"form-control\" id=\"" + id +
         "_FILE\" accept=\".xlsx,.csv\"></div> <button type=\"button\" class=\"btn btn-primary\" id=\"" + id +
         "_SEND\"><span class=\"glyphicon glyphicon-upload\" aria-hidden=\"true\"></span> 上传并预览</button></div>";
}

const char* OutcomeText(imports::Outcome outcome) {
  switch (outcome) {
    case imports::Outcome::kNew: return "新增";
    case imports::Outcome::kChanged: return "修改";
    case imports::Outcome::kUnchanged: return "无变化";
    case imports::Outcome::kRefused: return "拒绝";
  }
  // Reached only for a value outside the enum's four cases.
  return "";
}

const char* RowClass(imports::Outcome outcome) {
  switch (outcome) {
    case imports::Outcome::kNew: return " class=\"success\"";
    case imports::Outcome::kChanged: return " class=\"info\"";
    case imports::Outcome::kRefused: return " class=\"danger\"";
    // Unchanged rows get no row class.
    default: return "";
  }
}

void AppendDetail(std::string& out, const imports::RowPlan& row) {
  out += "<td>";
  // A refused row shows its reason and has no changes, since Compare never runs for it.
  if (row.outcome == imports::Outcome::kRefused) AppendHtmlEscaped(out, row.reason);
  for (std::size_t i = 0; i < row.changes.size(); ++i) {
    const auto& change = row.changes[i];
    if (i) out += "<br>";
    std::string line = change.field + "：";
    // Only changed rows show before → after. A new row lists its values alone, and an absent value
    // shows as （空）.
    if (row.outcome == imports::Outcome::kChanged) line += change.before.value_or("（空）") + " → ";
    line += change.after.value_or("（空）");
    AppendHtmlEscaped(out, line);
  }
  out += "</td>";
}

}  // namespace

std::string ImportSummaryHtml(const std::string& file_name, const imports::Plan& plan) {
  std::string out = "<p class=\"iw-import-counts\" role=\"status\">";
  // The whole sentence, file name included, is escaped as one text.
  AppendHtmlEscaped(out, fmt::format("文件“{}”共 {} 行：新增 {} 条，修改 {} 条，无变化 {} 条，拒绝 {} 条。", file_name,
                                     plan.rows.size(), plan.added, plan.changed, plan.unchanged, plan.refused));
  out += "</p>";
  if (!plan.unknown_columns.empty()) {
    std::string names;
    // Joins the names with 、, each in Chinese quotes, e.g. “A”、“B”.
    for (const auto& name : plan.unknown_columns) names += (names.empty() ? "" : "、") + ("“" + name + "”");
    out += AlertHtml("info", "以下列不是可导入的列，已忽略：" + names + "。");
  }
  const std::size_t writes = plan.added + plan.changed;
  // "Nothing to write" takes precedence over the refused-rows warning. With writes and no
  // refusals, no note is added.
  if (writes == 0) {
    out += AlertHtml("info", "没有需要写入的行。");
  } else if (plan.refused > 0) {
    out += AlertHtml("warning", fmt::format("确认导入只写入新增和修改的 {} 条；被拒绝的 {} 行不会写入，"
                                            "可在文件中改正后再次导入（已导入的行届时显示为“无变化”）。",
                                            writes, plan.refused));
  }
  return out;
}

std::string ImportRowsHtml(const imports::Plan& plan) {
  std::string out;
  // Reserves about 200 bytes a row, so a long preview does not regrow the string many times.
  out.reserve(256 + plan.rows.size() * 200);
  out += "<div class=\"table-responsive\"><table class=\"table table-condensed iw-import-table\">"
         "<caption class=\"sr-only\">导入预览</caption><thead><tr><th scope=\"col\">行</th>"
         "<th scope=\"col\">标准号</th><th scope=\"col\">结果</th><th scope=\"col\">内容</th></tr></thead><tbody>";
  for (const auto& row : plan.rows) {
    out += "<tr";
    out += RowClass(row.outcome);
    out += ">";
    AppendCell(out, std::to_string(row.line));
    AppendCell(out, row.number);
    AppendCell(out, OutcomeText(row.outcome));
    AppendDetail(out, row);
    out += "</tr>";
  }
  return out + "</tbody></table></div>";
}

ImportPage::ImportPage() : RegisterPage("ImportPage", "导入", RegisterRole::kEditor) {
  Guide = Content->Add<MarkupBlock>("Guide");
  Guide->SetHtml("<p class=\"help-block iw-import-guide\">" + HtmlEscape(kGuide) + "</p>");
  UploadBlock = Content->Add<MarkupBlock>("UploadBlock");
  UploadBlock->SetHtml(UploadHtml(UploadBlock->HTMLName()));
  UploadBlock->SetScript(kUploadScript);
  UploadBlock->LockOnEvents = true;
  UploadBlock->CustomAsyncEvents.push_back(
      {"uploaded", "", false, [this](Control* s, const TEventParams& p) { UploadBlockUploaded(s, p); }});
  Summary = Content->Add<MarkupBlock>("Summary");
  ConfirmButton = Content->Add<TIWBSButton>("ConfirmButton");
  ConfirmButton->SetCaption("确认导入");
  ConfirmButton->BSButtonStyle = bsbsPrimary;
  ConfirmButton->BSGlyphicon = "ok";
  ConfirmButton->LockOnAsyncEvents = true;
  ConfirmButton->OnAsyncClick = [this](Control* s, const TEventParams& p) { ConfirmButtonAsyncClick(s, p); };
  // Hidden until Show finds a plan with rows to write.
  ConfirmButton->SetVisible(false);
  Rows = Content->Add<MarkupBlock>("Rows");
}

std::unique_ptr<TIWAppForm> ImportPage::New() { return std::make_unique<ImportPage>(); }

void ImportPage::Load() { Show(); }

void ImportPage::Receive(const std::string& file_name, const std::string& bytes) {
  // Clears the previous file's state first, so a refused upload never leaves an older preview
  // behind to be confirmed.
  file_name_ = file_name;
  refusal_.clear();
  sheet_.reset();
  plan_.reset();
  try {
    sheet_ = imports::ReadSpreadsheet(file_name, bytes);
    plan_ = imports::PreviewOn(data::FindConnection("SQLite"), *sheet_);
  } catch (const imports::Refused& e) {
    refusal_ = e.what();
    sheet_.reset();
  } catch (const std::exception& e) {
    refusal_ = std::string("读取标准清单时出错：") + e.what();
    sheet_.reset();
    plan_.reset();
  }
}

void ImportPage::Show() {
  // The confirm button is offered only for a plan that adds or changes something.
  const bool writes = plan_ && plan_->added + plan_->changed > 0;
  // With neither a refusal nor a plan, Summary is left as it was; the confirm handler then sets it
  // itself.
  if (!refusal_.empty()) {
    Summary->SetHtml(AlertHtml("danger", "文件“" + file_name_ + "”不能导入：" + refusal_));
  } else if (plan_) {
    Summary->SetHtml(ImportSummaryHtml(file_name_, *plan_));
  }
  Rows->SetHtml(plan_ ? ImportRowsHtml(*plan_) : "");
  ConfirmButton->SetVisible(writes);
}

void ImportPage::UploadBlockUploaded(Control*, const TEventParams&) { Show(); }

void ImportPage::ConfirmButtonAsyncClick(Control*, const TEventParams&) {
  // Guards a click without a preview, for instance after a finished import has cleared both.
  if (!sheet_ || !plan_) throw data::Error("请先上传文件并查看预览。");
  const records::Actor actor = CurrentActor();
  // ConfirmOn writes only if the register still matches the preview; otherwise it returns the new
  // plan and writes nothing.
  imports::Confirmed confirmed = imports::ConfirmOn(data::FindConnection("SQLite"), *sheet_, *plan_, actor);
  if (confirmed.changed_since) {
    // The fresh plan replaces the preview while the sheet is kept, so confirming again replans the
    // same file.
    plan_ = std::move(confirmed.changed_since);
    Show();
    TIWBSAlert::Create("预览之后标准清单已被修改，未写入任何记录。已按现在的数据重新列出预览，请核对后再确认导入。",
                       bsasWarning);
    return;
  }
  // Built before the reset below, which empties plan_.
  const std::string done = fmt::format("已导入文件“{}”：新增 {} 条，修改 {} 条，共写入 {} 条记录{}。", file_name_,
                                       plan_->added, plan_->changed, confirmed.written,
                                       plan_->refused ? fmt::format("；被拒绝的 {} 行未写入", plan_->refused) : "");
  // Clearing sheet and plan hides the confirm button and the table, so another click cannot write
  // the same file twice.
  sheet_.reset();
  plan_.reset();
  Show();
  Summary->SetHtml(AlertHtml("success", done));
  TIWBSAlert::Create(done, bsasSuccess);
}

namespace {

// The file arrives in memory, up to the limit, and is read under the
// session's lock by the import page that asked for it.
class ImportSink : public http::UploadSink {
 public:
  ImportSink(std::shared_ptr<Session> session, std::string file_name, std::size_t expected,
             imports::BodyBudget::Hold hold)
      : session_(std::move(session)), file_name_(std::move(file_name)), hold_(std::move(hold)) {
    bytes_.reserve(std::min(expected, imports::kMaxFileBytes));
  }

  // Beyond the limit the rest is read and dropped, then refused.
  void Write(const char* data, std::size_t size) override {
    // Once over the limit, the buffer is freed and every later chunk ignored, so the upload is
    // read to its end without holding more.
    if (too_big_ || bytes_.size() + size > imports::kMaxFileBytes) {
      too_big_ = true;
      std::string().swap(bytes_);
      return;
    }
    bytes_.append(data, size);
  }

  http::Response Finish(const http::Request& header) override {
    // An oversized file is answered before the session lock is taken.
    if (too_big_) return http::PlainText(header, bhttp::status::payload_too_large, TooBig());
    std::lock_guard lock(session_->Lock());
    // Checked under the lock, so the session cannot end between the check and Receive.
    if (session_->Ended()) return http::PlainText(header, bhttp::status::not_found, "会话已结束，请重新登录。");
    session_->Touch();
    CurrentSessionScope scope(session_.get());
    auto* page = dynamic_cast<ImportPage*>(session_->ActiveForm());
    // A missing import page or a token other than the active page's answers 409, and the file is
    // not read.
    if (!page || header["X-IW-Token"] != page->Token())
      return http::PlainText(header, bhttp::status::conflict, "导入页面已关闭或已刷新，请重新打开导入页面后再上传。");
    // Receive runs with the session lock held and the session made current for this scope.
    page->Receive(file_name_, bytes_);
    return http::PlainText(header, bhttp::status::ok, "ok");
  }

  // Frees the buffer at once; the Hold gives the budget back only when the sink itself is
  // destroyed.
  void Abort() noexcept override { std::string().swap(bytes_); }

  static std::string TooBig() { return fmt::format("文件超过 {} MiB，不能导入。", imports::kMaxFileBytes >> 20); }

 private:
  std::shared_ptr<Session> session_;
  std::string file_name_, bytes_;
  bool too_big_ = false;
  imports::BodyBudget::Hold hold_;  // given back once the file is read or the upload broken off
};

// The length the header states: the request as routed has no body yet.
std::optional<std::size_t> StatedLength(const http::Request& header) {
  // Only a whole unsigned decimal counts: an empty header, a sign, trailing text or an overflow
  // gives nothing.
  const std::string_view text = header[bhttp::field::content_length];
  std::size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

http::UploadDecision RouteImport(const http::Request& header, const std::shared_ptr<Session>& session) {
  const auto answer = [&](bhttp::status status, std::string text) {
    return http::UploadDecision{http::PlainText(header, status, std::move(text)), nullptr};
  };
  // Only an editor session may upload; anything else is refused before the body is read.
  if (!EditorSession(session.get())) return answer(bhttp::status::forbidden, "没有此权限或未登录！");
  std::size_t expected = 0;
  // A declared size over the limit is refused at once; expected only sizes the buffer's
  // reservation.
  if (const auto length = header.payload_size()) {
    if (*length > imports::kMaxFileBytes) return answer(bhttp::status::payload_too_large, ImportSink::TooBig());
    expected = static_cast<std::size_t>(*length);
  }
  // The body is kept up to the limit (beyond it, read on and dropped).
  const std::size_t stated = StatedLength(header).value_or(imports::kMaxFileBytes);
  auto hold = imports::ImportBodies().Take(std::min(stated, imports::kMaxFileBytes));
  // A full budget answers 503 at once rather than waiting.
  if (!hold) return answer(bhttp::status::service_unavailable, "服务器正忙于其他导入，请稍后再试。");
  // The page script sends the name through encodeURIComponent, so it is decoded here.
  const std::string name = http::UrlDecode(header["X-File-Name"], false);
  return http::UploadDecision{std::nullopt, std::make_unique<ImportSink>(session, name, expected, std::move(*hold))};
}

}  // namespace

// Uploads to /$/import reach RouteImport before their body is read.
void RegisterImport() { RegisterAppUploadRoute("/$/import", RouteImport); }
