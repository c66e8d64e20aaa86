/*
 * Routes requests under "/$iwbs/" to a session's REST events. Handle serves requests whose body
 * was read as usual and passes an empty file list. RouteUpload decides from the header alone
 * whether a POST of a registered upload type is refused at once or streamed into the spool folder.
 * That streaming is done by an UploadSpool, whose finish callback runs the event once the body is
 * stored. Both paths end in Run, which takes the session lock, looks the event up, and turns the
 * event's reply or exception into the response.
 */
#include "web/rest_routes.h"

#include "http/multipart.h"
#include "http/util.h"
#include "web/request_guard.h"
#include "web/upload.h"

namespace web {
namespace bhttp = http::bhttp;

namespace {

constexpr std::string_view kPrefix = "/$iwbs/";

http::StringResponse NotFound(const http::Request& request) {
  auto response = http::PlainText(request, bhttp::status::not_found, "Not found");
  response.reason("Not found");
  return response;
}

std::string RestName(const http::Request& request) {
  // Takes the path without the query, URL-decoded, minus the prefix: "/$iwbs/up%20load?x=1" gives
  // "up load".
  return http::UrlDecode(http::SplitTarget(request.target()).first, false).substr(kPrefix.size());
}

// An answer with no spool, so the body is not stored.
http::UploadDecision Answer(http::Response response) { return http::UploadDecision{std::move(response), nullptr}; }

}  // namespace

RestRoutes::RestRoutes(SessionStore& store, std::string cookie_name, const std::atomic<bool>& stopping)
    : store_(store), cookie_name_(std::move(cookie_name)), stopping_(stopping) {}

bool RestRoutes::Handles(const std::string& decoded_path) {
  // Paths under the prefix count only once a REST server is registered.
  return decoded_path.rfind(kPrefix, 0) == 0 && RestServerRegistered();
}

http::Response RestRoutes::Handle(const http::Request& request) {
  const std::string rest = RestName(request);
  std::shared_ptr<Session> session = store_.Find(SessionIdOf(request, cookie_name_));
  if (rest.empty() || !session) return NotFound(request);
  TIWRestRequest files;
  return Run(request, session, rest, files);
}

// Refused before a byte of the body is stored. Like events, uploads come
// from our own pages only, and carry the page's token.
std::optional<http::Response> RestRoutes::RefuseUpload(const http::Request& header,
                                                       const std::shared_ptr<Session>& session,
                                                       const std::string& rest) {
  // The checks that need no lock come first. The session is locked only to confirm that it is
  // live, has the event, and that the X-IW-Token header equals the active form's token.
  if (stopping_) return http::PlainText(header, bhttp::status::service_unavailable, "Server is stopping");
  if (CrossSite(header)) return http::PlainText(header, bhttp::status::forbidden, "Cross-site request refused");
  if (rest.empty() || !session) return NotFound(header);
  std::lock_guard lock(session->Lock());
  if (session->Ended() || !session->FindRestEvent(rest).first) return NotFound(header);
  const TIWAppForm* form = session->ActiveForm();
  if (!form || header["X-IW-Token"] != form->Token())
    return http::PlainText(header, bhttp::status::forbidden, "The upload does not come from this session's page");
  session->Touch();
  return std::nullopt;
}

std::optional<http::UploadDecision> RestRoutes::RouteUpload(const http::Request& header) {
  if (!RestServerRegistered() || header.method() != bhttp::verb::post) return std::nullopt;
  auto [raw_path, query] = http::SplitTarget(header.target());
  if (http::UrlDecode(raw_path, false).rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string content_type(header[bhttp::field::content_type]);
  // Any request that fails these tests gets nothing back, so its body is read as usual and Handle
  // serves it.
  if (!IsUploadContentType(http::MediaType(content_type))) return std::nullopt;

  const std::string rest = RestName(header);
  std::shared_ptr<Session> session = store_.Find(SessionIdOf(header, cookie_name_));
  if (auto refusal = RefuseUpload(header, session, rest)) return Answer(std::move(*refusal));
  bool file_uploader = false;
  for (const auto& [name, value] : http::ParseQuery(query))
    if (name == "IWFileUploader" && value == "true") file_uploader = true;
  std::optional<std::string> boundary;
  // IWFileUploader=true in the query marks a multipart body, which must name a boundary or is
  // refused with 400. Otherwise the whole body is one file, named by the decoded X-File-Name
  // header.
  if (file_uploader) {
    boundary = http::MultipartBoundary(content_type);
    if (!boundary)
      return Answer(http::PlainText(header, bhttp::status::bad_request,
                                    "Bad request: the multipart body has no boundary"));
  }
  const std::string whole_name = http::UrlDecode(header["X-File-Name"], false);
  // The callback holds the session pointer, which keeps the session object alive until the body
  // has been spooled. It also captures this, so RestRoutes must outlive any pending upload.
  auto finish = [this, session, rest](const http::Request& request, TIWRestRequest& files) {
    return Run(request, session, rest, files);
  };
  return http::UploadDecision{std::nullopt,
                              std::make_unique<UploadSpool>(RestSpoolFolder(), boundary, whole_name, finish)};
}

http::Response RestRoutes::Run(const http::Request& request, const std::shared_ptr<Session>& session,
                               const std::string& rest, TIWRestRequest& files) {
  std::lock_guard lock(session->Lock());
  // Checked again under the lock, since the session may have ended while the body was being
  // received.
  if (session->Ended()) return NotFound(request);
  session->Touch();
  CurrentSessionScope scope(session.get());
  auto [control, event] = session->FindRestEvent(rest);
  if (!control || !event->OnRestEvent) return NotFound(request);
  TIWRestReply reply;
  TStringList params;
  // The query parameters become the handler's params, in query order.
  for (auto& [name, value] : http::ParseQuery(http::SplitTarget(request.target()).second)) params.Add(name, value);
  try {
    event->OnRestEvent(session.get(), files, reply, params);
  } catch (const std::exception& e) {
    // What the handler wrote is discarded; the error is the answer.
    return http::MakeResponse(request, bhttp::status::internal_server_error, "text/plain", e.what());
  }
  // Touched again, so a long handler counts as activity up to its end.
  session->Touch();
  return http::MakeResponse(request, bhttp::status::ok, reply.content_type, std::move(reply.body));
}

}  // namespace web
