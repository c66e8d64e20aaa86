// One blocking HTTP/1.1 client for the loopback server (and nginx, the
// anchor): keep-alive, answers that state their length, bodies kept up to
// a limit and the rest dropped in the kernel, so that the client costs
// little beside the server on a small machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_session_st;

namespace bench {

// Every connection opened after this speaks TLS (the loopback server's own
// certificate, not checked). With resume, a connection opened again offers
// the session of the one before, as a browser does.
void UseTls(bool resume);
// Handshakes that resumed a session, over all connections so far.
long TlsResumed();

inline constexpr const char* kCookieName = "velmish";

struct Reply {
  int status = 0;
  std::string cookie;  // value of kCookieName in Set-Cookie, if any
  std::string location;
  std::string body;      // up to the kept length
  std::size_t bytes = 0;  // of the whole body
};

// The head of a request, blank line included. A POST states the given
// length, or the body's when it is 0.
struct RequestHead {
  std::string method = "GET";
  std::string target = "/";
  std::string agent = "norvaly-bench";
  std::string accept, cookie, token, type;
  std::uint64_t length = 0;
};
std::string Request(unsigned short port, const RequestHead& head, const std::string& body = "");
// A page as a browser asks for it.
RequestHead GetHead(const std::string& target, const std::string& cookie = "");
RequestHead PostHead(const std::string& target, const std::string& cookie, const std::string& type);

class Connection {
 public:
  // timeout_seconds 0: reads wait as long as the watchdog lets them.
  explicit Connection(unsigned short port, std::size_t buffer_bytes = 1 << 20, int timeout_seconds = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Every call returns false on a transport or framing error, with the
  // reason in error(); the next one reconnects.
  bool Open();
  // A failed send leaves the connection open: the peer may have answered
  // before it stopped reading.
  bool Send(const char* data, std::size_t size);
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }
  bool Read(Reply& reply, std::size_t keep = SIZE_MAX);
  bool Exchange(const std::string& request, Reply& reply, std::size_t keep = SIZE_MAX);

  const std::string& error() const { return error_; }
  void Close();

 private:
  bool ReadHead(std::string& head);
  bool ParseHead(const std::string& head, Reply& reply, std::optional<std::size_t>& length, bool& close);
  bool ReadBody(std::size_t length, Reply& reply, std::size_t keep);
  bool Fill();
  bool Discard(std::size_t count, std::size_t& bytes);
  bool Drop(const std::string& why);

  unsigned short port_;
  int timeout_seconds_;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  ssl_session_st* session_ = nullptr;  // to resume, when asked
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::string error_;
};

struct Session {
  std::string cookie, token;
};

// A new session: the query page without a cookie, as a browser's first
// visit; nothing when it gave no cookie or no token.
std::optional<Session> OpenSession(Connection& connection, unsigned short port);

// An event as the page's script posts it; values and params are JSON objects.
std::string EventBody(const std::string& token, const std::string& control, const std::string& values = "{}",
                      const std::string& params = "{}", const std::string& event = "click");
std::string EventRequest(unsigned short port, const Session& session, const std::string& control,
                         const std::string& values = "{}", const std::string& params = "{}");

// The answer's keys come sorted, so an error would come first; an event
// that worked answers with its operations.
bool OpsAnswer(const Reply& reply);

}  // namespace bench
