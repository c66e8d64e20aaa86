#include "http/server.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <type_traits>

namespace http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One client connection; requests on it are read and answered in turn.
// Stream is beast::tcp_stream or TlsStream; the plain one keeps sendfile.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class... StreamArgs>
  HttpConnection(std::shared_ptr<const Handler> handler, std::shared_ptr<const UploadRouter> upload_router,
                 const Limits& limits, std::shared_ptr<std::atomic<std::size_t>> open_connections,
                 StreamArgs&&... stream_args)
      : stream_(std::forward<StreamArgs>(stream_args)...), handler_(std::move(handler)),
        upload_router_(std::move(upload_router)), limits_(limits), open_connections_(std::move(open_connections)) {
    beast::error_code ec;
    auto endpoint = Tcp().socket().remote_endpoint(ec);
    if (!ec) peer_.address = endpoint.address().to_string();
    peer_.secure = kTls;
    // A write is taken whole rather than a record at a time: an answer
    // slightly over one record (a page of search results) then leaves in
    // one send instead of two.
    if constexpr (kTls) SSL_clear_mode(stream_.native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  }

  ~HttpConnection() {
    if (sink_) sink_->Abort();
    --*open_connections_;
  }

  void Run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpConnection::Begin, shared_from_this()));
  }

 private:
  using std::enable_shared_from_this<HttpConnection<Stream>>::shared_from_this;
  using std::enable_shared_from_this<HttpConnection<Stream>>::weak_from_this;

  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // The handshake counts as the first request's arrival: it gets the read time-out.
  void Begin() {
    if constexpr (kTls) {
      Tcp().expires_after(limits_.read_timeout);
      stream_.async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->Close();
        self->DoRead(true);
      });
    } else {
      DoRead(true);
    }
  }

  static constexpr std::size_t kChunk = 1024 * 1024;
  static constexpr std::uint64_t kSendTurn = 8 * 1024 * 1024;

  void DoRead(bool first) {
    head_request_ = false;
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
    // The body's limit depends on where it goes, known once the header is in.
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // A waiting keep-alive connection gets the idle time; once bytes of a
    // request arrive the read time-out bounds the rest.
    Tcp().expires_after(first ? limits_.read_timeout : limits_.idle_timeout);
    bhttp::async_read_header(stream_, buffer_, *header_parser_,
                             beast::bind_front_handler(&HttpConnection::OnHeader,
                                                       shared_from_this()));
  }

  bool ReadFailed(const beast::error_code& ec) {
    if (!ec) return false;
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof)
      Gone();
    else if (ec == bhttp::error::header_limit)
      Refuse(bhttp::status::request_header_fields_too_large, "Request header too large");
    else if (ec == bhttp::error::body_limit)
      Refuse(bhttp::status::payload_too_large, "Request body too large");
    else if (ec.category() == make_error_code(bhttp::error::bad_method).category())
      Refuse(bhttp::status::bad_request, "Bad request");
    else
      Gone();
    return true;
  }

  // The client closed or broke the connection (or its time ran out): through
  // TLS there is no one left to say goodbye to.
  void Gone() {
    if constexpr (kTls)
      Close();
    else
      Shutdown();
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ReadFailed(ec)) return;
    const auto& header = header_parser_->get();
    head_request_ = header.method() == bhttp::verb::head;
    std::optional<UploadDecision> decision;
    if (*upload_router_) {
      Request head{header.base()};
      try {
        decision = (*upload_router_)(head, peer_);
      } catch (const std::exception& e) {
        decision = UploadDecision{PlainText(head, bhttp::status::internal_server_error, e.what()),
                                  nullptr};
      }
    }
    if (decision && decision->answer) {
      // The body stays unread, so the connection cannot carry another request.
      std::visit([](auto& r) { r.keep_alive(false); }, *decision->answer);
      return std::visit([&](auto& r) { Write(std::move(r)); }, *decision->answer);
    }
    if (decision && decision->sink) {
      // Streamed bodies state their length; they are read straight off the
      // socket in large pieces.
      const auto length = header_parser_->content_length();
      if (!length || header_parser_->chunked()) {
        decision->sink->Abort();
        return Refuse(bhttp::status::length_required, "Length required");
      }
      sink_ = std::move(decision->sink);
      upload_remaining_ = *length;
      head_ = Request{header.base()};
      expect_continue_ = beast::iequals(header[bhttp::field::expect], "100-continue");
      header_parser_.reset();
      return ContinueThen(&HttpConnection::StartUpload);
    }
    const auto length = header_parser_->content_length();
    if (length && *length > limits_.body_bytes)
      return Refuse(bhttp::status::payload_too_large, "Request body too large");
    body_parser_.emplace(std::move(*header_parser_));
    body_parser_->body_limit(limits_.body_bytes);  // a chunked body counts as it comes
    ContinueThen(&HttpConnection::ReadBody);
  }

  // A client that waits for "100 Continue" before sending the body gets it.
  void ContinueThen(void (HttpConnection::*next)()) {
    const bool expect = body_parser_ ? beast::iequals(body_parser_->get()[bhttp::field::expect], "100-continue")
                                     : expect_continue_;
    if (!expect) return (this->*next)();
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    bhttp::async_write(stream_, *interim,
                       [self = shared_from_this(), interim, next](beast::error_code ec, std::size_t) {
                         if (ec) return self->Shutdown();
                         ((*self).*next)();
                       });
  }

  void ReadBody() {
    Tcp().expires_after(limits_.read_timeout);
    bhttp::async_read(stream_, buffer_, *body_parser_,
                      beast::bind_front_handler(&HttpConnection::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ReadFailed(ec)) return;
    Request request = body_parser_->release();
    body_parser_.reset();
    Response response;
    try {
      response = (*handler_)(request, peer_);
    } catch (const std::exception& e) {
      response = PlainText(request, bhttp::status::internal_server_error, e.what());
    }
    std::visit([&](auto& r) { Write(std::move(r)); }, response);
  }

  // Body bytes that came in with the header go first.
  void StartUpload() {
    const std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), upload_remaining_));
    if (early > 0) {
      if (!Feed(static_cast<const char*>(buffer_.data().data()), early)) return;
      buffer_.consume(early);
      upload_remaining_ -= early;
    }
    chunk_.resize(kChunk);
    window_start_ = std::chrono::steady_clock::now();
    window_bytes_ = early;
    ReadUpload();
  }

  std::uint64_t WindowQuota() const {
    return static_cast<std::uint64_t>(limits_.upload_min_rate) * limits_.upload_rate_window.count();
  }

  void ReadUpload() {
    if (upload_remaining_ == 0) return FinishUpload();
    // Each piece must arrive within the read time-out, and the window's
    // quota by the window's end: a trickle cannot hold the connection.
    auto deadline = std::chrono::steady_clock::now() + limits_.read_timeout;
    if (window_bytes_ < WindowQuota()) deadline = std::min(deadline, window_start_ + limits_.upload_rate_window);
    Tcp().expires_at(deadline);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_.size(), upload_remaining_));
    stream_.async_read_some(net::buffer(chunk_.data(), want),
                            beast::bind_front_handler(&HttpConnection::OnUpload, shared_from_this()));
  }

  void OnUpload(beast::error_code ec, std::size_t got) {
    if (ec) {
      sink_->Abort();
      sink_.reset();
      return Shutdown();
    }
    if (!Feed(chunk_.data(), got)) return;
    upload_remaining_ -= got;
    window_bytes_ += got;
    const auto now = std::chrono::steady_clock::now();
    if (now >= window_start_ + limits_.upload_rate_window) {
      if (window_bytes_ < WindowQuota()) {
        sink_->Abort();
        sink_.reset();
        return Shutdown();
      }
      window_start_ = now;
      window_bytes_ = 0;
    }
    ReadUpload();
  }

  void FinishUpload() {
    auto sink = std::move(sink_);
    Response response;
    try {
      response = sink->Finish(head_);
    } catch (const std::exception& e) {
      sink->Abort();
      response = PlainText(head_, bhttp::status::internal_server_error, e.what());
    }
    std::visit([&](auto& r) { Write(std::move(r)); }, response);
  }

  template <class Message>
  void Write(Message&& message) {
    // Answers that state their own length keep it.
    if (!message.has_content_length() && !message.chunked()) message.prepare_payload();
    // HEAD gets the header GET would get, with its length, and nothing after
    // it: a body would be read as the start of the next answer. A file or
    // pieces body is dropped unread.
    if (head_request_)
      return Send(std::make_shared<bhttp::response<bhttp::empty_body>>(std::move(message.base())));
    Send(std::make_shared<std::decay_t<Message>>(std::move(message)));
  }

  // A file goes out by sendfile after its header, never through our memory;
  // through TLS its writer reads it in pieces.
  void Write(FileResponse&& message) {
    if constexpr (kTls) {
      if (!head_request_ && message.body().length > 0 && message.body().file) {
        auto owned = std::make_shared<FileResponse>(std::move(message));
        auto serializer = std::make_shared<bhttp::response_serializer<FileRangeBody>>(*owned);
        return SendPieces(owned, serializer, owned->need_eof());
      }
    }
    auto header = std::make_shared<bhttp::response<bhttp::empty_body>>(std::move(message.base()));
    if (head_request_ || message.body().length == 0 || !message.body().file) return Send(header);
    auto body = std::make_shared<FileRangeBody::value_type>(std::move(message.body()));
    const bool close = header->need_eof();
    Tcp().expires_after(limits_.read_timeout * 4);
    bhttp::async_write(stream_, *header,
                       [self = shared_from_this(), header, body, close](beast::error_code ec, std::size_t) {
                         if (ec) return self->Shutdown();
                         self->SendFileBody(body, close);
                       });
  }

  // Each piece gets the write time-out, as sendfile's waits do: a large file
  // to a slow client is not cut off while it keeps reading.
  void SendPieces(const std::shared_ptr<FileResponse>& owned,
                  const std::shared_ptr<bhttp::response_serializer<FileRangeBody>>& serializer, bool close) {
    Tcp().expires_after(limits_.read_timeout * 4);
    bhttp::async_write_some(stream_, *serializer,
                            [self = shared_from_this(), owned, serializer, close](beast::error_code ec, std::size_t) {
                              if (ec) return self->Close();
                              if (!serializer->is_done()) return self->SendPieces(owned, serializer, close);
                              if (close) return self->Shutdown();
                              self->DoRead(false);
                            });
  }

  void SendFileBody(const std::shared_ptr<FileRangeBody::value_type>& body, bool close) {
    auto& socket = Tcp().socket();
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    // A turn's share, so that other connections of this thread are served
    // between the pieces of a large file.
    std::uint64_t budget = kSendTurn;
    while (body->length > 0) {
      off_t offset = static_cast<off_t>(body->offset);
      const auto want = static_cast<std::size_t>(std::min(body->length, budget));
      const ssize_t n = ::sendfile(socket.native_handle(), body->file->get(), &offset, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return AwaitWritable(body, close);
      // An error, or a file that shrank below the length we promised.
      if (n <= 0) return Shutdown();
      body->offset += static_cast<std::uint64_t>(n);
      body->length -= static_cast<std::uint64_t>(n);
      budget -= static_cast<std::uint64_t>(n);
      if (budget == 0 && body->length > 0) {
        net::post(stream_.get_executor(),
                  [self = shared_from_this(), body, close] { self->SendFileBody(body, close); });
        return;
      }
    }
    if (close) return Shutdown();
    DoRead(false);
  }

  // A client that stops reading loses the connection after the write time-out.
  void AwaitWritable(const std::shared_ptr<FileRangeBody::value_type>& body, bool close) {
    send_timer_.expires_after(limits_.read_timeout * 4);
    send_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->Shutdown();
    });
    Tcp().socket().async_wait(tcp::socket::wait_write,
                                [self = shared_from_this(), body, close](beast::error_code ec) {
                                  self->send_timer_.cancel();
                                  if (ec) return self->Shutdown();
                                  self->SendFileBody(body, close);
                                });
  }

  template <class Message>
  void Send(std::shared_ptr<Message> owned) {
    if constexpr (kTls) return SendFlat(*owned);
    const bool close = owned->need_eof();
    Tcp().expires_after(limits_.read_timeout * 4);
    bhttp::async_write(
        stream_, *owned,
        [self = shared_from_this(), owned, close](beast::error_code ec,
                                                  std::size_t) {
          if (ec || close) return self->Shutdown();
          self->DoRead(false);
        });
  }

  // Through TLS every write is a record and a send of its own, and a
  // header, a piece or a part of a record each woke the client: an answer
  // held in memory goes as one buffer, cut only at the record size.
  template <class Body, class Fields>
  void SendFlat(bhttp::response<Body, Fields>& message) {
    const bool close = message.need_eof();
    auto text = std::make_shared<std::string>();
    bhttp::response_serializer<Body, Fields> serializer(message);
    beast::error_code ec;
    do {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto buffer : beast::buffers_range_ref(buffers))
          text->append(static_cast<const char*>(buffer.data()), buffer.size());
        serializer.consume(beast::buffer_bytes(buffers));
      });
    } while (!ec && !serializer.is_done());
    if (ec) return Close();
    Tcp().expires_after(limits_.read_timeout * 4);
    // More than the TLS engine passes on at once (17 KiB of records): corked,
    // its pieces leave in full segments.
    const bool cork = text->size() > 17 * 1024 - 128;
    if (cork) Cork(true);
    net::async_write(stream_, net::buffer(*text),
                     [self = shared_from_this(), text, close, cork](beast::error_code ec, std::size_t) {
                       if (cork) self->Cork(false);
                       if (ec || close) return self->Shutdown();
                       self->DoRead(false);
                     });
  }

  void Cork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(Tcp().socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // A sink that throws stops the upload: its text is the answer, and the
  // rest of the body is never read, so the connection closes after it.
  bool Feed(const char* data, std::size_t size) {
    try {
      sink_->Write(data, size);
      return true;
    } catch (const std::exception& e) {
      sink_->Abort();
      sink_.reset();
      Refuse(bhttp::status::internal_server_error, e.what());
      return false;
    }
  }

  void Refuse(bhttp::status status, const std::string& text) {
    StringResponse response{status, 11};
    response.set(bhttp::field::content_type, "text/plain; charset=UTF-8");
    response.keep_alive(false);
    response.body() = text;
    Write(std::move(response));
  }

  // TLS says goodbye first (close_notify), within a short time; a broken
  // stream fails that at once.
  void Shutdown() {
    if constexpr (kTls) {
      if (!closing_) {
        closing_ = true;
        Tcp().expires_after(std::chrono::seconds(5));
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
        return;
      }
    }
    Close();
  }

  void Close() {
    beast::error_code ec;
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    Tcp().socket().close(ec);
  }

  Stream stream_;
  bool closing_ = false;
  net::steady_timer send_timer_{stream_.get_executor()};
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_parser_;
  std::uint64_t upload_remaining_ = 0;
  bool expect_continue_ = false;
  std::unique_ptr<UploadSink> sink_;
  Request head_;
  std::vector<char> chunk_;
  std::chrono::steady_clock::time_point window_start_;
  std::uint64_t window_bytes_ = 0;
  bool head_request_ = false;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const UploadRouter> upload_router_;
  Limits limits_;
  std::shared_ptr<std::atomic<std::size_t>> open_connections_;
  Peer peer_;
};

// A quarter of the descriptors (at least 32) stays for what connections and
// the rest of the program open besides their sockets.
std::size_t ConnectionCap(std::size_t configured) {
  constexpr std::size_t kMost = 10000;
  if (configured > 0) return configured;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMost;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max<std::size_t>(descriptors / 4, 32);
  return std::clamp<std::size_t>(descriptors > reserve ? descriptors - reserve : 1, 1, kMost);
}

// Errors that last until something else lets go of a descriptor or memory;
// accepting again at once would only spin.
bool Exhausted(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

namespace {

// The reason a file cannot be opened, in the system's words, before OpenSSL
// reports it as a bare library error.
void CheckReadable(const std::string& file, const std::string& what) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("TLS " + what + " " + file + " cannot be read: " + std::strerror(errno));
}

}  // namespace

std::shared_ptr<net::ssl::context> MakeTlsContext(const std::string& cert_file, const std::string& key_file) {
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // A key with a pass phrase fails here instead of prompting on a console
  // that may be nobody's.
  context->set_password_callback([](std::size_t, net::ssl::context::password_purpose) { return std::string(); });
  CheckReadable(cert_file, "certificate");
  CheckReadable(key_file, "key");
  beast::error_code ec;
  context->use_certificate_chain_file(cert_file, ec);
  if (ec)
    throw std::runtime_error("TLS certificate " + cert_file + " is not a usable PEM certificate: " + ec.message());
  context->use_private_key_file(key_file, net::ssl::context::pem, ec);
  if (ec && ec.category() == net::error::get_ssl_category() && ERR_GET_REASON(ec.value()) == X509_R_KEY_VALUES_MISMATCH)
    throw std::runtime_error("TLS key " + key_file + " does not belong to the certificate " + cert_file);
  if (ec) throw std::runtime_error("TLS key " + key_file + " is not a usable PEM key (or has a pass phrase): " +
                                   ec.message());
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    throw std::runtime_error("TLS key " + key_file + " does not belong to the certificate " + cert_file);
  return context;
}

StringResponse MakeResponse(const Request& request, bhttp::status status,
                            std::string content_type, std::string body) {
  StringResponse response{status, request.version()};
  response.set(bhttp::field::content_type, content_type);
  response.set(bhttp::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  return response;
}

StringResponse PlainText(const Request& request, bhttp::status status, std::string text) {
  return MakeResponse(request, status, "text/plain; charset=UTF-8", std::move(text));
}

Server::Server(Handler handler, Limits limits, UploadRouter upload_router)
    : acceptor_(net::make_strand(io_)),
      handler_(std::make_shared<const Handler>(std::move(handler))),
      upload_router_(std::make_shared<const UploadRouter>(std::move(upload_router))),
      limits_(limits),
      max_connections_(ConnectionCap(limits.max_connections)),
      open_connections_(std::make_shared<std::atomic<std::size_t>>(0)),
      accept_timer_(acceptor_.get_executor()) {}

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
  acceptor_.async_accept(net::make_strand(io_), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::OnAccept(const boost::system::error_code& accept_error, tcp::socket socket) {
  if (accept_error == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (Exhausted(accept_error)) return BackOff(accept_error);
  accept_backoff_ = std::chrono::milliseconds(0);
  beast::error_code ec = accept_error;
  if (!ec && *open_connections_ >= max_connections_) {
    // Closed at once: a client learns now, instead of waiting for a time-out.
    if (!told_full_) {
      told_full_ = true;
      std::cout << "Too many connections: " << max_connections_
                << " open; new ones are closed at once until some end" << std::endl;
    }
    socket.close(ec);
    return DoAccept();
  }
  // Answers go out in several writes; Nagle would hold each back.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (!ec) {
    ++*open_connections_;
    if (tls_)
      std::make_shared<HttpConnection<TlsStream>>(handler_, upload_router_, limits_, open_connections_,
                                                  std::move(socket), *tls_)
          ->Run();
    else
      std::make_shared<HttpConnection<beast::tcp_stream>>(handler_, upload_router_, limits_, open_connections_,
                                                          std::move(socket))
          ->Run();
  }
  DoAccept();
}

// The waiting client stays in the listen queue; a pause that grows to a
// second lets connections end and free what accepting needs.
void Server::BackOff(const boost::system::error_code& ec) {
  if (!told_descriptors_) {
    told_descriptors_ = true;
    std::cout << "Cannot accept connections: " << ec.message() << " (" << *open_connections_
              << " open); retrying with pauses of up to 1 s" << std::endl;
  }
  using std::chrono::milliseconds;
  accept_backoff_ = std::min(milliseconds(1000), std::max(accept_backoff_ * 2, milliseconds(10)));
  accept_timer_.expires_after(accept_backoff_);
  accept_timer_.async_wait([this](const boost::system::error_code& wait_error) {
    if (wait_error || !acceptor_.is_open()) return;
    DoAccept();
  });
}

void Server::Stop() {
  if (stopped_.exchange(true)) return;
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    accept_timer_.cancel();
  });
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace http
