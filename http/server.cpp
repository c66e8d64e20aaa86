#include "http/server.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include <iostream>
#include <optional>

namespace http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One client connection; requests on it are read and answered in turn.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket&& socket, std::shared_ptr<const Handler> handler,
                 const Limits& limits)
      : stream_(std::move(socket)), handler_(std::move(handler)),
        limits_(limits) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_.address = endpoint.address().to_string();
  }

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&HttpConnection::DoRead,
                                            shared_from_this(), true));
  }

 private:
  void DoRead(bool first) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    parser_->body_limit(limits_.body_bytes);
    // A waiting keep-alive connection gets the idle time; once bytes of a
    // request arrive the read time-out bounds the rest.
    stream_.expires_after(first ? limits_.read_timeout : limits_.idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      beast::bind_front_handler(&HttpConnection::OnRead,
                                                shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof)
      return Shutdown();
    if (ec == bhttp::error::header_limit)
      return Refuse(bhttp::status::request_header_fields_too_large,
                    "Request header too large");
    if (ec == bhttp::error::body_limit)
      return Refuse(bhttp::status::payload_too_large, "Request body too large");
    if (ec == beast::error::timeout || ec == net::error::operation_aborted)
      return Shutdown();
    if (ec) {
      if (ec.category() == make_error_code(bhttp::error::bad_method).category())
        return Refuse(bhttp::status::bad_request, "Bad request");
      return Shutdown();
    }
    Request request = parser_->release();
    Response response;
    try {
      response = (*handler_)(request, peer_);
    } catch (const std::exception& e) {
      response = MakeResponse(request, bhttp::status::internal_server_error,
                              "text/plain; charset=UTF-8", e.what());
    }
    std::visit([&](auto& r) { Write(std::move(r)); }, response);
  }

  template <class Message>
  void Write(Message&& message) {
    auto owned = std::make_shared<std::decay_t<Message>>(std::move(message));
    // Answers that state their own length (a HEAD answer) keep it.
    if (!owned->has_content_length() && !owned->chunked()) owned->prepare_payload();
    const bool close = owned->need_eof();
    stream_.expires_after(limits_.read_timeout * 4);
    bhttp::async_write(
        stream_, *owned,
        [self = shared_from_this(), owned, close](beast::error_code ec,
                                                  std::size_t) {
          if (ec || close) return self->Shutdown();
          self->DoRead(false);
        });
  }

  void Refuse(bhttp::status status, const std::string& text) {
    StringResponse response{status, 11};
    response.set(bhttp::field::content_type, "text/plain; charset=UTF-8");
    response.keep_alive(false);
    response.body() = text;
    Write(std::move(response));
  }

  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<const Handler> handler_;
  Limits limits_;
  Peer peer_;
};

}  // namespace

StringResponse MakeResponse(const Request& request, bhttp::status status,
                            std::string content_type, std::string body) {
  StringResponse response{status, request.version()};
  response.set(bhttp::field::content_type, content_type);
  response.set(bhttp::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  return response;
}

Server::Server(Handler handler, Limits limits)
    : acceptor_(net::make_strand(io_)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      limits_(limits) {}

Server::~Server() { Stop(); }

void Server::Listen(const std::string& address, unsigned short port) {
  tcp::endpoint endpoint{net::ip::make_address(address), port};
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  try {
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
  } catch (...) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw;
  }
  port_ = acceptor_.local_endpoint().port();
}

void Server::Start(int threads) {
  if (acceptor_.is_open()) DoAccept();
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      // Keep serving: a handler error is answered, never fatal to a thread.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          std::cerr << "http: " << e.what() << std::endl;
        }
      }
    });
}

void Server::DoAccept() {
  acceptor_.async_accept(
      net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec)
          std::make_shared<HttpConnection>(std::move(socket), handler_, limits_)
              ->Run();
        DoAccept();
      });
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
  });
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace http
