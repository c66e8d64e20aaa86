#include "pages/near_route.h"

#include <nlohmann/json.hpp>

#include <string>

#include "http/util.h"
#include "pages/near_matches.h"
#include "pages/search.h"
#include "web/app_routes.h"

namespace {

namespace bhttp = http::bhttp;

// A value that is not UTF-8 reaches the page with U+FFFD in place of the
// broken bytes, instead of failing the answer.
std::string Dump(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response Json(const http::Request& request, bhttp::status status, std::string body) {
  auto response = http::MakeResponse(request, status, "application/json; charset=UTF-8", std::move(body));
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

http::Response Refuse(const http::Request& request, bhttp::status status, const std::string& text) {
  return Json(request, status, Dump({{"error", text}}));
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

std::string NearAnswer(const std::string& connection_name, const std::string& number_keyword,
                       const std::string& name_keyword) {
  const auto snapshot = CurrentSnapshot(connection_name, "near");
  const NearResult near = NearMatches(*snapshot, number_keyword, name_keyword, kNearRowsSent);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto* row : near.rows) rows.push_back({row->number, row->name, row->file});
  return Dump({{"count", near.count}, {"rows", std::move(rows)}});
}

void RegisterNearMatches() { web::RegisterAppRoute("/$/near", ServeNearMatches); }
