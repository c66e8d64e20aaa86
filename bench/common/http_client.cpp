/*
 * Builds HTTP/1.1 requests for the loopback server and carries them over one blocking socket per
 * Connection, in plain TCP or, after UseTls, in TLS with an optional resumed session. A read
 * parses the head, requires Content-Length, keeps up to `keep` body bytes and discards the rest.
 * Every transport or framing error goes through Drop, which records it and closes, so the next
 * call reconnects. Bytes buffered between begin_ and end_ carry over from one reply to the next on
 * a kept-alive connection. On top of this sit session helpers that take the cookie and token of a
 * first visit and post events as JSON.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "args.h"
#include "page_text.h"

namespace bench {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A zero count means the peer closed; otherwise errno names the cause.
std::string Reason(ssize_t n) { return n == 0 ? "closed" : std::strerror(errno); }

// Shared by every Connection: the context once UseTls has run, whether to resume, and the count of
// resumed handshakes.
SSL_CTX* tls_context = nullptr;
bool tls_resume = false;
std::atomic<long> tls_resumed{0};

}  // namespace

long TlsResumed() { return tls_resumed; }

// Creates the context on the first call only; later calls apply the settings and the resume choice
// again. A connection that is already open keeps the mode it opened with.
void UseTls(bool resume) {
  if (!tls_context) tls_context = SSL_CTX_new(TLS_client_method());
  if (!tls_context) Fail("no TLS context");
  SSL_CTX_set_verify(tls_context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(tls_context, SSL_SESS_CACHE_CLIENT);
  // Records read whole in one recv, as a browser reads them, not header first.
  SSL_CTX_set_read_ahead(tls_context, 1);
  // The suites in Chromium's order (OpenSSL's own puts AES-256 first), so
  // that both servers meet the cipher a browser would bring.
  if (SSL_CTX_set_ciphersuites(tls_context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1)
    Fail("TLS suites refused");
  tls_resume = resume;
}

std::string Request(unsigned short port, const RequestHead& head, const std::string& body) {
  std::string out = head.method + " " + head.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUser-Agent: " + head.agent + "\r\n";
  if (!head.accept.empty()) out += "Accept: " + head.accept + "\r\n";
  if (!head.cookie.empty()) out += std::string("Cookie: ") + kCookieName + "=" + head.cookie + "\r\n";
  if (!head.token.empty()) out += "X-IW-Token: " + head.token + "\r\n";
  if (!head.type.empty()) out += "Content-Type: " + head.type + "\r\n";
  if (head.method == "POST")
    out += "Content-Length: " + std::to_string(head.length ? head.length : body.size()) + "\r\n";
  return out + "\r\n" + body;
}

RequestHead GetHead(const std::string& target, const std::string& cookie) {
  RequestHead head;
  head.target = target;
  head.accept = "text/html";
  head.cookie = cookie;
  return head;
}

// No Accept header, unlike GetHead.
RequestHead PostHead(const std::string& target, const std::string& cookie, const std::string& type) {
  RequestHead head;
  head.method = "POST";
  head.target = target;
  head.cookie = cookie;
  head.type = type;
  return head;
}

Connection::Connection(unsigned short port, std::size_t buffer_bytes, int timeout_seconds)
    : port_(port), timeout_seconds_(timeout_seconds), buffer_(buffer_bytes) {}

// Does nothing when already connected, so Send can call it before every request. Timeouts are set
// only for a positive value; without them, reads block until the watchdog ends the process.
bool Connection::Open() {
  if (fd_ >= 0) return true;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Drop(std::string("socket: ") + std::strerror(errno));
  if (timeout_seconds_ > 0) {
    timeval timeout{timeout_seconds_, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
  // TCP_NODELAY lets a small request leave at once instead of waiting for the previous segment's
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return Drop("connect to port " + std::to_string(port_) + ": " + std::strerror(errno));
  // A new socket starts with an empty buffer, because leftovers of the old one belong to a dead
  // stream.
  begin_ = end_ = 0;
  if (tls_context) {
    ssl_ = SSL_new(tls_context);
    SSL_set_fd(ssl_, fd_);
    // The stored session is offered only when resume was asked and a previous connection left one.
    if (tls_resume && session_) SSL_set_session(ssl_, session_);
    if (SSL_connect(ssl_) != 1) return Drop("TLS handshake with port " + std::to_string(port_) + " failed");
    if (SSL_session_reused(ssl_)) ++tls_resumed;
  }
  return true;
}

Connection::~Connection() {
  Close();
  if (session_) SSL_SESSION_free(session_);
}

// Like a browser closing a tab: no close_notify, the socket just goes.
void Connection::Close() {
  if (ssl_) {
    // A session is kept only from a finished handshake. SSL_get1_session takes a reference, which
    // is released by the next Close that stores a session or by the destructor.
    if (tls_resume && SSL_is_init_finished(ssl_)) {
      if (session_) SSL_SESSION_free(session_);
      session_ = SSL_get1_session(ssl_);
      // Freed without this, the session would be marked not resumable.
      SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  begin_ = end_ = 0;
}

// Opens on demand and loops until every byte is written, since a write may take only part.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. SSL_write takes an int, hence the cap at
// INT_MAX per call.
bool Connection::Send(const char* data, std::size_t size) {
  if (!Open()) return false;
  while (size > 0) {
    const ssize_t n = ssl_ ? SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)))
                           : ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "send: " + Reason(n);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Unlike a bare Send, a failed send here drops the connection, so no reply is read after a
// half-written request.
bool Connection::Exchange(const std::string& request, Reply& reply, std::size_t keep) {
  reply = Reply{};
  if (!Send(request)) return Drop(error_);
  return Read(reply, keep);
}

// Reads the head, then its fields, then the body, in that order. A reply with Connection: close is
// closed after its body, so the next request reconnects.
bool Connection::Read(Reply& reply, std::size_t keep) {
  reply = Reply{};
  if (fd_ < 0) return Drop("not connected");
  std::string head;
  if (!ReadHead(head)) return false;
  std::optional<std::size_t> length;
  bool close = false;
  if (!ParseHead(head, reply, length, close)) return false;
  if (!length) return Drop("answer without Content-Length");
  if (!ReadBody(*length, reply, keep)) return false;
  if (close) Close();
  return true;
}

// Searches the buffered bytes for the blank line and reads more until it appears. The head is
// returned without it and begin_ moves past it, so body bytes already received stay in the buffer
// for ReadBody. More than 64 KiB without a blank line ends the connection.
bool Connection::ReadHead(std::string& head) {
  for (;;) {
    const std::string_view seen(buffer_.data() + begin_, end_ - begin_);
    const std::size_t header_end = seen.find("\r\n\r\n");
    if (header_end != std::string_view::npos) {
      head.assign(seen.substr(0, header_end));
      begin_ += header_end + 4;
      return true;
    }
    if (seen.size() > 64 * 1024) return Drop("header too long");
    if (!Fill()) return false;
  }
}

bool Connection::ParseHead(const std::string& head, Reply& reply, std::optional<std::size_t>& length, bool& close) {
  if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return Drop("not HTTP/1.1: " + head.substr(0, 40));
  // The status digits are bytes 9 to 11, so "HTTP/1.1 200 OK" gives 200.
  reply.status = std::atoi(head.substr(9, 3).c_str());
  const std::string prefix = std::string(kCookieName) + "=";
  // Starts at the first CRLF, so the status line is never taken for a field.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    at = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Field names compare case-insensitively, and a repeated field keeps its last value.
    const std::string name = Lower(line.substr(0, colon));
    // Leading spaces after the colon are skipped; a field with nothing after them has an empty
    // value.
    const std::string value = line.substr(std::min(line.find_first_not_of(' ', colon + 1), line.size()));
    if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "connection") close = Lower(value) == "close";
    else if (name == "location") reply.location = value;
    else if (name == "set-cookie" && value.rfind(prefix, 0) == 0)
      reply.cookie = value.substr(prefix.size(), value.find(';') - prefix.size());
    else if (name == "transfer-encoding") return Drop("chunked answer");
  }
  return true;
}

// Takes buffered bytes first and refills only when the buffer is empty. Once `keep` bytes are
// stored and the buffer is used up, the rest goes to Discard. With a length of 10 MiB and keep
// 100, the first chunk yields 100 stored bytes and the remainder is counted but skipped; on
// success, reply.bytes reaches the full length.
bool Connection::ReadBody(std::size_t length, Reply& reply, std::size_t keep) {
  std::size_t remaining = length;
  while (remaining > 0) {
    if (begin_ == end_ && reply.body.size() >= keep) return Discard(remaining, reply.bytes);
    if (begin_ == end_ && !Fill()) return false;
    const std::size_t n = std::min(remaining, end_ - begin_);
    if (reply.body.size() < keep) reply.body.append(buffer_.data() + begin_, std::min(n, keep - reply.body.size()));
    begin_ += n;
    remaining -= n;
    reply.bytes += n;
  }
  return true;
}

// An empty buffer restarts at 0, and a buffer whose tail is full moves its unread bytes to the
// front. Each call reads only once, so callers loop until they have enough.
bool Connection::Fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t n = ssl_ ? SSL_read(ssl_, buffer_.data() + end_, static_cast<int>(std::min<std::size_t>(
                                                                        buffer_.size() - end_, INT_MAX)))
                           : ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Drop("recv: " + Reason(n));
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

// The kernel drops the bytes without copying them out (Linux, TCP), which
// keeps the client's share of two cores small.
bool Connection::Discard(std::size_t count, std::size_t& bytes) {
  while (count > 0) {
    // Through TLS the bytes must be decrypted anyway.
    const std::size_t want = std::min(count, buffer_.size());
    const ssize_t n = ssl_ ? SSL_read(ssl_, buffer_.data(), static_cast<int>(std::min<std::size_t>(want, INT_MAX)))
                           : ::recv(fd_, buffer_.data(), want, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Drop("recv: " + Reason(n));
    count -= static_cast<std::size_t>(n);
    bytes += static_cast<std::size_t>(n);
  }
  return true;
}

// Records the reason and closes, then returns false so that callers can end with return Drop(...).
bool Connection::Drop(const std::string& why) {
  error_ = why;
  Close();
  return false;
}

// Needs status 200, a Set-Cookie of kCookieName and a data-iw-token attribute on the body tag; if
// any one is missing, it returns nothing.
std::optional<Session> OpenSession(Connection& connection, unsigned short port) {
  Reply reply;
  if (!connection.Exchange(Request(port, GetHead("/")), reply) || reply.status != 200 ||
      reply.cookie.empty())
    return std::nullopt;
  Session session{reply.cookie, Attribute(BodyTag(reply.body), "data-iw-token")};
  if (session.token.empty()) return std::nullopt;
  return session;
}

// Strings are quoted through JsonString, while values and params are inserted as they are, so they
// must already be JSON.
std::string EventBody(const std::string& token, const std::string& control, const std::string& values,
                      const std::string& params, const std::string& event) {
  return "{\"token\":" + JsonString(token) + ",\"control\":" + JsonString(control) +
         ",\"event\":" + JsonString(event) + ",\"values\":" + values + ",\"params\":" + params + "}";
}

std::string EventRequest(unsigned short port, const Session& session, const std::string& control,
                         const std::string& values, const std::string& params) {
  return Request(port, PostHead("/$/event", session.cookie, "application/json"),
                 EventBody(session.token, control, values, params));
}

// Rejects a non-200 status or a body that opens with an error key, and needs an "ops" key
// somewhere in the body.
bool OpsAnswer(const Reply& reply) {
  return reply.status == 200 && reply.body.rfind("{\"error\"", 0) != 0 &&
         reply.body.find("\"ops\":") != std::string::npos;
}

}  // namespace bench
