// The HTTP listener: accepts connections, reads requests within limits and
// timeouts, hands each to one handler and writes its answer. Knows nothing
// about pages or sessions.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "http/file_range_body.h"
#include "http/pieces_body.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace http {

namespace bhttp = boost::beast::http;

using Request = bhttp::request<bhttp::string_body>;
using StringResponse = bhttp::response<bhttp::string_body>;
using FileResponse = bhttp::response<FileRangeBody>;
using PiecesResponse = bhttp::response<PiecesBody>;
using Response = std::variant<StringResponse, FileResponse, PiecesResponse>;

struct Peer {
  std::string address;
  bool secure = false;  // came over TLS
};

using Handler = std::function<Response(Request&, const Peer&)>;

// Receives a request body piece by piece instead of in memory.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // Throws to stop the upload: the error's text is the answer (500) and the
  // connection closes. To answer otherwise, read on and refuse in Finish.
  virtual void Write(const char* data, std::size_t size) = 0;
  // The whole body has arrived: the answer.
  virtual Response Finish(const Request& header) = 0;
  // The client went away or the body broke off; clean up.
  virtual void Abort() noexcept = 0;
};

// Decides, from the header alone, whether a request's body is streamed:
// nothing means read it as usual; otherwise an answer at once (the body is
// not read and the connection closes) or a sink for the body.
struct UploadDecision {
  std::optional<Response> answer;
  std::unique_ptr<UploadSink> sink;
};
using UploadRouter = std::function<std::optional<UploadDecision>(const Request& header, const Peer&)>;

struct Limits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = 1024 * 1024;
  std::chrono::seconds read_timeout{30};
  std::chrono::seconds idle_timeout{60};
  // Connections open at once; 0 takes it from the descriptor limit, less a
  // reserve for files being sent, uploads, the database and the logs.
  std::size_t max_connections = 0;
  // An upload must bring this many bytes a second over each window: a
  // byte before every read time-out does not hold a connection for ever.
  // Far below a slow office link (~100 KiB/s).
  std::size_t upload_min_rate = 1024;
  std::chrono::seconds upload_rate_window{30};
};

class Server {
 public:
  explicit Server(Handler handler, Limits limits = {}, UploadRouter upload_router = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve HTTPS with this certificate and key; before Start.
  void UseTls(std::shared_ptr<boost::asio::ssl::context> context) { tls_ = std::move(context); }
  bool secure() const { return tls_ != nullptr; }

  // Binds and listens; throws boost::system::system_error when the port
  // cannot be opened.
  void Listen(const std::string& address, unsigned short port);
  unsigned short port() const { return port_; }
  bool listening() const { return acceptor_.is_open(); }

  void Start(int threads);
  // Stops accepting, ends every connection and joins the threads.
  void Stop();

 private:
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void BackOff(const boost::system::error_code& ec);

  // Before io_: connections still queued there when it goes use the context.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const UploadRouter> upload_router_;
  Limits limits_;
  std::size_t max_connections_;
  // Shared with the connections, which may outlive the acceptor's handlers.
  std::shared_ptr<std::atomic<std::size_t>> open_connections_;
  boost::asio::steady_timer accept_timer_;
  std::chrono::milliseconds accept_backoff_{0};
  bool told_full_ = false, told_descriptors_ = false;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

// A TLS 1.2+ server context with the certificate chain and key of these PEM
// files; throws std::runtime_error saying which file is wrong and why.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& cert_file, const std::string& key_file);

// A plain answer with the given status, type and body.
StringResponse MakeResponse(const Request& request, bhttp::status status,
                            std::string content_type, std::string body);
// A plain-text answer in UTF-8, as every refusal and error is given.
StringResponse PlainText(const Request& request, bhttp::status status, std::string text);

}  // namespace http
