/*
 * Builds the few pages and answers the web layer sends itself. NoticePage assembles one standalone
 * HTML page: a Bootstrap alert holding the title, heading and text, each HTML-escaped so markup in
 * them shows as text, with a button linking back to "/". ExpiredNotice fills that page with a
 * message naming the idle minutes. HtmlAnswer wraps such a page in a response carrying
 * ProtectPage's headers. PiecesAnswer sends an answer made of shared pieces under the caller's
 * content type.
 */
#include "web/notice_page.h"

#include <fmt/format.h>

#include "web/escape.h"

namespace web {
namespace bhttp = http::bhttp;

std::string NoticePage(const std::string& title, const std::string& heading, const std::string& text) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  AppendHtmlEscaped(out, title);
  out += "</title><link rel=\"stylesheet\" href=\"/iwbs/bootstrap-3.3.7/css/bootstrap.min.css\">"
         "</head><body><main class=\"container\"><div class=\"alert alert-danger\" id=\"IW_MESSAGE\" "
         "style=\"margin-top:20px\"><h1 class=\"h4\">";
  AppendHtmlEscaped(out, heading);
  out += "</h1><p>";
  AppendHtmlEscaped(out, text);
  out += "</p><p><a class=\"btn btn-default\" href=\"/\">重新开始</a></p></div></main></body></html>\n";
  return out;
}

// A zero or negative timeout is shown as 1 minute, so the message never names 0.
std::string ExpiredNotice(const std::string& title, int minutes) {
  return NoticePage(title, "会话已过期",
                    fmt::format("由于超过 {} 分钟没有操作，您的会话已经结束。请点击下面的按钮重新开始。",
                                minutes > 0 ? minutes : 1));
}

http::StringResponse HtmlAnswer(const http::Request& request, bhttp::status status, std::string html) {
  auto response = http::MakeResponse(request, status, "text/html; charset=UTF-8", std::move(html));
  ProtectPage(response);
  return response;
}

http::PiecesResponse PiecesAnswer(const http::Request& request, bhttp::status status, const std::string& type,
                                  Pieces pieces) {
  // The body is built in place from the pieces, and the status and HTTP version come from the
  // request; no-store keeps the browser from reusing the answer, and keep-alive follows the
  // request.
  http::PiecesResponse response{std::piecewise_construct, std::make_tuple(std::move(pieces)),
                                std::make_tuple(status, request.version())};
  response.set(bhttp::field::content_type, type);
  response.set(bhttp::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  return response;
}

}  // namespace web
