#include "pages/near_route.h"

#include <nlohmann/json.hpp>

#include <string>

#include "http/util.h"
#include "pages/near_matches.h"
#include "pages/search.h"
#include "web/app_routes.h"
#include "web/escape.h"

namespace {

namespace bhttp = http::bhttp;

// The length of the well-formed UTF-8 sequence at text[at], or 0.
std::size_t SequenceLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  auto follows = [&](std::size_t i, unsigned low = 0x80, unsigned high = 0xbf) {
    return byte(i) >= low && byte(i) <= high;
  };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return follows(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef)
    return follows(1, lead == 0xe0 ? 0xa0 : 0x80, lead == 0xed ? 0x9f : 0xbf) && follows(2) ? 3 : 0;
  if (lead >= 0xf0 && lead <= 0xf4)
    return follows(1, lead == 0xf0 ? 0x90 : 0x80, lead == 0xf4 ? 0x8f : 0xbf) && follows(2) && follows(3) ? 4 : 0;
  return 0;
}

// A JSON string of the text; each byte that is not part of well-formed
// UTF-8 becomes U+FFFD, so the answer stays valid whatever the table holds.
void AppendJsonText(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t length = SequenceLength(text, at)) {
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
  return Json(request, status,
              nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Live(web::Session* session) {
  if (!session) return false;
  std::lock_guard guard(session->Lock());
  return !session->Ended();
}

http::Response ServeNearMatches(const http::Request& request, std::string_view, web::Session* session) {
  if (!Live(session)) return Refuse(request, bhttp::status::forbidden, "会话不存在或已经结束，请刷新查询页。");
  std::string number, name;
  for (const auto& [key, value] : http::ParseQuery(http::SplitTarget(request.target()).second)) {
    if (key == "number") number = value;
    if (key == "name") name = value;
  }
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
    answer += answer.back() == '[' ? "[" : ",[";
    for (const std::string* value : {&row->number, &row->name, &row->file}) {
      if (value != &row->number) answer += ',';
      AppendJsonText(answer, *value);
    }
    answer += ']';
  }
  return answer + "]}";
}

void RegisterNearMatches() { web::RegisterAppRoute("/$/near", ServeNearMatches); }
