/*
 * Serves, as JSON, the standards whose stored status is 废止 or 被代替. The route handler first refuses
 * a dead session with 403, then asks StatusMarksAnswer for the body, which reads the status table
 * through records::WithDatabase. Any exception it throws becomes a JSON error with 500. Every
 * answer is sent as no-store and nosniff.
 */
#include "pages/status_marks.h"

#include <nlohmann/json.hpp>

#include "data/statement.h"
#include "http/util.h"
#include "pages/printable_list.h"
#include "records/schema.h"
#include "records/store.h"
#include "web/app_routes.h"

namespace {

namespace bhttp = http::bhttp;
using Json = nlohmann::json;

// Bytes that are not UTF-8 become U+FFFD: the answer stays valid whatever the table holds.
std::string Dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

http::Response Answer(const http::Request& request, bhttp::status status, std::string body) {
  auto response = http::MakeResponse(request, status, "application/json; charset=UTF-8", std::move(body));
  response.set("X-Content-Type-Options", "nosniff");
  response.set(bhttp::field::cache_control, "no-store");
  return response;
}

http::Response ServeStatusMarks(const http::Request& request, std::string_view, web::Session* session) {
  if (!LiveSession(session))
    return Answer(request, bhttp::status::forbidden, Dumped({{"error", "会话不存在或已经结束，请刷新查询页。"}}));
  try {
    // The connection name here is the one the status panel and the summary page also use.
    return Answer(request, bhttp::status::ok, StatusMarksAnswer("SQLite"));
  } catch (const std::exception& e) {
    return Answer(request, bhttp::status::internal_server_error, Dumped({{"error", e.what()}}));
  }
}

}  // namespace

std::string StatusMarksAnswer(const std::string& connection_name) {
  return records::WithDatabase(connection_name, [](sqlite3* db) {
    Json marks = Json::object();
    // Read after the opening, whose migration decides whether the tables are there.
    const records::Availability availability = records::Current();
    // When the tables are unavailable, the body is an empty "marks" object plus the reason, still
    // answered with 200.
    if (!availability.ready) return Dumped({{"marks", marks}, {"reason", availability.reason}});
    // coalesce turns a NULL replaced_by into "", so each mark is always a two-element array; a
    // number read twice keeps its last row.
    data::Statement q(db, "SELECT number, status, coalesce(replaced_by, '') FROM norvaly_status "
                          "WHERE status IN ('废止', '被代替')");
    while (q.Step()) marks[q.Text(0)] = Json::array({q.Text(1), q.Text(2)});
    return Dumped({{"marks", marks}});
  });
}

void RegisterStatusMarks() { web::RegisterAppRoute("/$/status-marks", ServeStatusMarks); }
