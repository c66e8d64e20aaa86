/*
 * Answers the query page's near-match request with JSON. ServeNearMatches checks the session and
 * the keyword sizes, then NearAnswer reads the current snapshot, asks NearMatches for at most
 * kNearRowsSent rows and writes each row as an array of three strings. A missing or ended session
 * gets 403 and an over-long keyword gets 400. Any std::exception from the snapshot or the search
 * becomes a 500 whose JSON body is {"error": message}.
 */
#include "pages/near_route.h"

#include <nlohmann/json.hpp>

#include <string>

#include "http/util.h"
#include "pages/near_matches.h"
#include "pages/printable_list.h"
#include "pages/search.h"
#include "util/utf8.h"
#include "web/app_routes.h"
#include "web/escape.h"

namespace {

namespace bhttp = http::bhttp;

// A JSON string of the text; each byte that is not part of well-formed
// UTF-8 becomes U+FFFD, so the answer stays valid whatever the table holds.
void AppendJsonText(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  // Well-formed bytes are kept as a run from start to at, and the run is escaped only when a bad
  // byte ends it. For "A\xffB": at 1 the length is 0, so "A" is escaped, U+FFFD is added and start
  // becomes 2; "B" goes out after the loop.
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = util::Utf8SequenceLength(text, at)) {
      at += length;
      continue;
    }
    web::AppendJsonEscaped(out, text.substr(start, at - start));
    out += "\xef\xbf\xbd";
    start = ++at;
  }
  web::AppendJsonEscaped(out, text.substr(start));
  out += '"';
}

http::Response Json(const http::Request& request, bhttp::status status, std::string body) {
  auto response = http::MakeResponse(request, status, "application/json; charset=UTF-8", std::move(body));
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

http::Response Refuse(const http::Request& request, bhttp::status status, const std::string& text) {
  // The replace handler turns message bytes that are not UTF-8 into U+FFFD instead of throwing, so
  // even an odd exception text still yields a JSON answer.
  return Json(request, status,
              nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

http::Response ServeNearMatches(const http::Request& request, std::string_view, web::Session* session) {
  if (!LiveSession(session)) return Refuse(request, bhttp::status::forbidden, "会话不存在或已经结束，请刷新查询页。");
  std::string number, name;
  // If a key repeats, the last "number" or "name" wins and other keys are ignored. An absent key
  // stays empty, which the search takes as asking nothing.
  for (const auto& [key, value] : http::ParseQuery(http::SplitTarget(request.target()).second)) {
    if (key == "number") number = value;
    if (key == "name") name = value;
  }
  // The limit is on bytes of the decoded value and is checked before any snapshot is read.
  if (number.size() > kNearKeywordBytes || name.size() > kNearKeywordBytes)
    return Refuse(request, bhttp::status::bad_request, "关键词过长。");
  try {
    return Json(request, bhttp::status::ok, NearAnswer("SQLite", number, name));
  } catch (const std::exception& e) {
    return Refuse(request, bhttp::status::internal_server_error, e.what());
  }
}

}  // namespace

// Built as text: a tree of 500 rows would cost more than finding them.
std::string NearAnswer(const std::string& connection_name, const std::string& number_keyword,
                       const std::string& name_keyword) {
  const auto snapshot = CurrentSnapshot(connection_name, "near");
  const NearResult near = NearMatches(*snapshot, number_keyword, name_keyword, kNearRowsSent);
  std::string answer = "{\"count\":" + std::to_string(near.count) + ",\"rows\":[";
  for (const auto* row : near.rows) {
    // The last character is '[' only just after the opening "rows":[, so only the first row goes
    // without a leading comma.
    answer += answer.back() == '[' ? "[" : ",[";
    // Comparing the pointer with &row->number spots the first field so that it gets no comma.
    // Fields come in the order number, name, file.
    for (const std::string* value : {&row->number, &row->name, &row->file}) {
      if (value != &row->number) answer += ',';
      AppendJsonText(answer, *value);
    }
    answer += ']';
  }
  return answer + "]}";
}

void RegisterNearMatches() { web::RegisterAppRoute("/$/near", ServeNearMatches); }
