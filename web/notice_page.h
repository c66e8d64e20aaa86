// The few pages the web layer draws itself (the session ended, an error,
// too busy) and the headers every page of ours goes out with.
#pragma once

#include <string>

#include "http/server.h"
#include "web/pieces.h"

namespace web {

std::string NoticePage(const std::string& title, const std::string& heading, const std::string& text);
// Says that the session ended after `minutes` without a request.
std::string ExpiredNotice(const std::string& title, int minutes);

// Our pages may be neither framed by another site nor sniffed.
http::StringResponse HtmlAnswer(const http::Request& request, http::bhttp::status status, std::string html);
http::PiecesResponse PiecesAnswer(const http::Request& request, http::bhttp::status status, const std::string& type,
                                  Pieces pieces);
template <class Response>
void ProtectPage(Response& response) {
  response.set(http::bhttp::field::x_frame_options, "DENY");
  response.set("X-Content-Type-Options", "nosniff");
}

}  // namespace web
