/*
 * Runs a real server on loopback to check what happens when an upload sink throws during Write.
 * The client must get a 500 whose body is the exception message and which does not keep the
 * connection alive, and the server must still answer the next request. The upload hook hands out a
 * ThrowingSink only for POST and returns nullopt otherwise, so the later GET reaches the plain
 * handler that answers "alive".
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

#include "http/server.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// Refuses its body part way, as a sink may when its disk is full.
class ThrowingSink : public http::UploadSink {
 public:
  void Write(const char*, std::size_t) override { throw std::runtime_error("disk full"); }
  http::Response Finish(const http::Request& header) override {
    return http::PlainText(header, bhttp::status::ok, "stored");
  }
  void Abort() noexcept override {}
};

// Each call opens a new connection with its own io_context and sends an HTTP/1.1 request to
// /upload. prepare_payload sets the body length. The call then blocks until one response is read.
bhttp::response<bhttp::string_body> Ask(unsigned short port, bhttp::verb verb, const std::string& body) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> request{verb, "/upload", 11};
  request.set(bhttp::field::host, "localhost");
  request.body() = body;
  request.prepare_payload();
  bhttp::write(socket, request);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  bhttp::read(socket, buffer, response);
  return response;
}

TEST(UploadSink, AThrowingSinkAnswersItsErrorAndTheServerGoesOn) {
  http::Server server(
      [](http::Request& request, const http::Peer&) -> http::Response {
        return http::PlainText(request, bhttp::status::ok, "alive");
      },
      {},
      [](const http::Request& header, const http::Peer&) -> std::optional<http::UploadDecision> {
        if (header.method() != bhttp::verb::post) return std::nullopt;
        return http::UploadDecision{std::nullopt, std::make_unique<ThrowingSink>()};
      });
  // Port 0 lets the system pick a free port, which port() reads back for the requests.
  server.Listen("127.0.0.1", 0);
  server.Start(1);
  const auto refused = Ask(server.port(), bhttp::verb::post, std::string(200000, 'x'));
  EXPECT_EQ(refused.result(), bhttp::status::internal_server_error);
  EXPECT_EQ(refused.body(), "disk full");
  // The refused response must not keep the connection alive. The next request opens a new
  // connection anyway, as Ask always does.
  EXPECT_FALSE(refused.keep_alive());
  // A correct answer here shows the failed upload left the server able to serve.
  const auto after = Ask(server.port(), bhttp::verb::get, "");
  EXPECT_EQ(after.body(), "alive");
  server.Stop();
}

}  // namespace
