// Client of bench/run.sh for what editors do: upload a standard's file, and
// step through the records on the edit page. Blocking sockets to 127.0.0.1
// only; every loop ends on a count, and a watchdog ends the process if the
// server stops answering.
//
//   editor upload --port P --bytes N [--login USER:PASSWORD | --path /upload] [--pid PID] [--name FILE]
//   editor verify --file F --bytes N [--skip K]
//   editor steps  --ports P[,P2...] --login USER:PASSWORD [--repeat N] [--turns N] [--pids PID[,PID2...]]
//
// An upload body is generated while it is sent, so a 1 GiB body costs the
// client no memory; verify regenerates it to compare a saved file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCookieName = "velmish";
constexpr const char* kUploadTarget = "/$iwbs/IWBSFILE1.uploadUrl?IWFileUploader=true";
constexpr const char* kBoundary = "----NorvalyBench7MA4YWxkTrZu0gW";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "editor: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  long long Number(const std::string& key, long long fallback, long long low, long long high) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    const long long value = std::strtoll(it->second.c_str(), nullptr, 10);
    if (value < low || value > high) Fail("--" + key + " must be " + std::to_string(low) + ".." + std::to_string(high));
    return value;
  }
};

void StartWatchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "editor: no end after %.0f s, giving up\n", seconds);
    std::_Exit(3);
  }).detach();
}

long RssKib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Samples a process's resident size every 100 ms while it lives.
class RssSampler {
 public:
  explicit RssSampler(long pid) : pid_(pid) {
    if (pid_ <= 0) return;
    before_ = max_ = RssKib(pid_);
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        max_ = std::max(max_.load(), RssKib(pid_));
      }
    });
  }
  ~RssSampler() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    after_ = RssKib(pid_);
    max_ = std::max(max_.load(), after_);
  }
  long before() const { return before_; }
  long max() const { return max_; }
  long after() const { return after_; }

 private:
  long pid_;
  long before_ = -1, after_ = -1;
  std::atomic<long> max_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One keep-alive connection; answers must state their length.
class Connection {
 public:
  explicit Connection(unsigned short port) : port_(port) {}
  ~Connection() { Close(); }

  void Open() {
    if (fd_ >= 0) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      Fail("connect to port " + std::to_string(port_) + ": " + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    begin_ = end_ = 0;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False when the peer stopped reading (it may have answered already).
  bool Send(const char* data, std::size_t size) {
    Open();
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Send(const std::string& text) { return Send(text.data(), text.size()); }

  Reply Read() {
    Reply reply;
    std::size_t header_end;
    for (;;) {
      header_end = Seen().find("\r\n\r\n");
      if (header_end != std::string::npos) break;
      if (end_ - begin_ > 64 * 1024 || !Fill()) Fail("the connection ended before an answer");
    }
    const std::string head = Seen().substr(0, header_end);
    begin_ += header_end + 4;
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) Fail("not an HTTP/1.1 answer: " + head.substr(0, 80));
    reply.status = std::atoi(head.substr(9, 3).c_str());
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      reply.headers[Lower(line.substr(0, colon))] = line.substr(value);
    }
    auto length = reply.headers.find("content-length");
    if (length == reply.headers.end()) Fail("an answer without Content-Length");
    const std::size_t size = std::strtoull(length->second.c_str(), nullptr, 10);
    while (end_ - begin_ < size)
      if (!Fill()) Fail("the connection ended inside an answer");
    reply.body.assign(buffer_.data() + begin_, size);
    begin_ += size;
    if (Lower(reply.headers["connection"]) == "close") Close();
    return reply;
  }

  Reply Exchange(const std::string& request) {
    if (!Send(request)) Fail("the server stopped reading");
    return Read();
  }

 private:
  std::string Seen() const { return std::string(buffer_.data() + begin_, end_ - begin_); }

  bool Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (buffer_.size() - end_ < 64 * 1024) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() - end_ < 64 * 1024) buffer_.resize(buffer_.size() * 2);
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  unsigned short port_;
  int fd_ = -1;
  std::vector<char> buffer_ = std::vector<char>(1 << 20);
  std::size_t begin_ = 0, end_ = 0;
};

std::string Head(const std::string& method, const std::string& target, unsigned short port, const std::string& cookie,
                 const std::string& type = "", std::uint64_t length = 0, const std::string& token = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nUser-Agent: norvaly-bench\r\n";
  if (!cookie.empty()) out += std::string("Cookie: ") + kCookieName + "=" + cookie + "\r\n";
  if (!type.empty()) out += "Content-Type: " + type + "\r\n";
  if (!token.empty()) out += "X-IW-Token: " + token + "\r\n";  // uploads carry the page's token
  if (method == "POST") out += "Content-Length: " + std::to_string(length) + "\r\n";
  return out + "\r\n";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Attribute(const std::string& html, const std::string& name) {
  const std::string marker = name + "=\"";
  const auto at = html.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  return html.substr(start, html.find('"', start) - start);
}

// The shown 标准号, to tell that a click moved the current record.
std::string CurrentNumber(const std::string& html) {
  const auto at = html.find("id=\"IWDBEDIT1\"");
  if (at == std::string::npos) Fail("the edit page has no IWDBEDIT1");
  return Attribute(html.substr(at, html.find('>', at) - at), "value");
}

// A logged-in session showing the edit page.
struct Session {
  unsigned short port;
  std::string cookie, token;
  Connection connection;
  long pid = 0;
  long rss_before_edit = -1, rss_after_edit = -1;

  explicit Session(unsigned short p) : port(p), connection(p) {}

  Reply Event(const std::string& control, const std::string& values = "{}", const std::string& params = "{}") {
    const std::string body = "{\"token\":" + JsonString(token) + ",\"control\":" + JsonString(control) +
                             ",\"event\":\"click\",\"values\":" + values + ",\"params\":" + params + "}";
    Reply reply = connection.Exchange(Head("POST", "/$/event", port, cookie, "application/json", body.size()) + body);
    TakeCookie(reply);  // the id is renewed at login
    return reply;
  }

  void TakeCookie(const Reply& reply) {
    const std::string prefix = std::string(kCookieName) + "=";
    auto set = reply.headers.find("set-cookie");
    if (set != reply.headers.end() && set->second.rfind(prefix, 0) == 0 && set->second.size() > prefix.size() + 1 &&
        set->second[prefix.size()] != ';')
      cookie = set->second.substr(prefix.size(), set->second.find(';') - prefix.size());
  }

  // The page as the server draws it now; takes its token.
  Reply Page(const std::string& form) {
    Reply reply = connection.Exchange(Head("GET", "/", port, cookie));
    if (reply.status != 200 || Attribute(reply.body, "data-iw-form") != form)
      Fail("GET / did not show " + form + " (status " + std::to_string(reply.status) + ")");
    token = Attribute(reply.body, "data-iw-token");
    return reply;
  }

  std::string OpenEditPage(const std::string& login) {
    const auto colon = login.find(':');
    if (colon == std::string::npos) Fail("--login takes USER:PASSWORD");
    Reply first = connection.Exchange(Head("GET", "/", port, ""));
    const std::string prefix = std::string(kCookieName) + "=";
    const std::string set = first.headers["set-cookie"];
    if (first.status != 200 || set.rfind(prefix, 0) != 0) Fail("the first visit gave no session");
    cookie = set.substr(prefix.size(), set.find(';') - prefix.size());
    token = Attribute(first.body, "data-iw-token");
    Reply login_reply = Event("IWBUTTON5", "{\"IWEDIT3\":" + JsonString(login.substr(0, colon)) +
                                               ",\"IWEDIT4\":" + JsonString(login.substr(colon + 1)) + "}");
    if (login_reply.status != 200 || login_reply.body.find("IWEDIT3") == std::string::npos)
      Fail("login failed: " + login_reply.body.substr(0, 200));
    if (pid > 0) rss_before_edit = RssKib(pid);
    Reply link = Event("IWLINK2");
    if (link.body.find("\"reload\":true") == std::string::npos) Fail("the edit link did not switch pages: " + link.body.substr(0, 200));
    Reply edit = Page("EditForm");
    if (pid > 0) rss_after_edit = RssKib(pid);
    return CurrentNumber(edit.body);
  }
};

// The generated content: byte i of a body is block[i % kPeriod]. The period
// is no power of two so that pieces start at shifting offsets. No CR is
// followed by LF, so no delimiter line can appear inside, while every byte
// value (CR included) does.
constexpr std::size_t kPeriod = (1u << 20) + 4093;

std::vector<char> MakeBlock() {
  std::vector<char> block(2 * kPeriod);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    block[i] = static_cast<char>(state >> 24);
  }
  for (std::size_t i = 0; i < kPeriod; ++i)
    if (block[i] == '\r' && block[(i + 1) % kPeriod] == '\n') block[(i + 1) % kPeriod] = 'n';
  std::memcpy(block.data() + kPeriod, block.data(), kPeriod);
  return block;
}

int Upload(const Options& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const std::uint64_t bytes = options.Number("bytes", 1 << 30, 0, 1LL << 40);
  const long pid = static_cast<long>(options.Number("pid", 0, 0, 1 << 30));
  const std::string name = options.Get("name", "bench-upload.bin");
  StartWatchdog(static_cast<double>(options.Number("limit", 600, 1, 3600)));

  Session session(port);
  std::string target = options.Get("path");
  const auto setup_start = Clock::now();
  if (!options.Get("login").empty()) {
    session.OpenEditPage(options.Get("login"));
    target = kUploadTarget;
  }
  if (target.empty()) Fail("upload needs --login or --path");
  const double setup_ms = std::chrono::duration<double, std::milli>(Clock::now() - setup_start).count();

  const std::vector<char> block = MakeBlock();
  const std::string preamble = std::string("--") + kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"IWBSFILE1\"; filename=\"" + name +
                               "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string epilogue = std::string("\r\n--") + kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"fileId\"\r\n\r\n1_bench\r\n--" + kBoundary +
                               "--\r\n";
  const std::uint64_t length = preamble.size() + bytes + epilogue.size();
  const std::string head = Head("POST", target, port, session.cookie,
                                std::string("multipart/form-data; boundary=") + kBoundary, length, session.token);

  // A new connection, as a browser's upload gets.
  Connection connection(port);
  connection.Open();
  RssSampler rss(pid);
  const auto start = Clock::now();
  bool sent = connection.Send(head) && connection.Send(preamble);
  constexpr std::size_t kPiece = 256 * 1024;
  for (std::uint64_t at = 0; sent && at < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, bytes - at));
    sent = connection.Send(block.data() + at % kPeriod, n);
    at += n;
  }
  sent = sent && connection.Send(epilogue);
  const Reply reply = connection.Read();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rss.Stop();
  std::string answer;
  for (char c : reply.body.substr(0, 60)) answer += std::isspace(static_cast<unsigned char>(c)) ? '_' : c;
  std::printf("status=%d sent=%d bytes=%llu body_bytes=%llu preamble=%zu seconds=%.3f mib_s=%.1f setup_ms=%.1f "
              "rss_before_kib=%ld rss_max_kib=%ld rss_after_kib=%ld answer=%s\n",
              reply.status, sent ? 1 : 0, static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(length), preamble.size(), seconds,
              static_cast<double>(length) / 1048576.0 / seconds, setup_ms, rss.before(), rss.max(), rss.after(),
              answer.empty() ? "-" : answer.c_str());
  return reply.status == 200 && sent ? 0 : 1;
}

int Verify(const Options& options) {
  const std::string path = options.Get("file");
  const std::uint64_t bytes = options.Number("bytes", 1 << 30, 0, 1LL << 40);
  const std::uint64_t skip = options.Number("skip", 0, 0, 1 << 20);
  StartWatchdog(static_cast<double>(options.Number("limit", 300, 1, 3600)));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path + ": " + std::strerror(errno));
  const std::vector<char> block = MakeBlock();
  std::vector<char> buffer(4 << 20);
  std::uint64_t at = 0, total = 0;
  std::uint64_t mismatch = UINT64_MAX;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) && mismatch == UINT64_MAX;) {
      if (total + i < skip) {
        i = static_cast<std::size_t>(std::min<std::uint64_t>(skip - total, static_cast<std::uint64_t>(n)));
        continue;
      }
      const std::size_t run = static_cast<std::size_t>(
          std::min<std::uint64_t>({static_cast<std::uint64_t>(n) - i, bytes > at ? bytes - at : 0, kPeriod}));
      if (run == 0) break;
      if (std::memcmp(buffer.data() + i, block.data() + at % kPeriod, run) != 0) {
        for (std::size_t k = 0; k < run; ++k)
          if (buffer[i + k] != block[(at + k) % kPeriod]) {
            mismatch = at + k;
            break;
          }
      }
      at += run;
      i += run;
    }
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  const bool same = mismatch == UINT64_MAX && at == bytes;
  std::printf("same=%d file_bytes=%llu compared=%llu first_difference=%lld\n", same ? 1 : 0,
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(at),
              mismatch == UINT64_MAX ? -1LL : static_cast<long long>(mismatch));
  return same ? 0 : 1;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Samples(const std::vector<double>& values) {
  std::string out;
  char text[32];
  for (double v : values) {
    std::snprintf(text, sizeof text, "%s%.3f", out.empty() ? "" : ",", v);
    out += text;
  }
  return out;
}

std::vector<long> NumberList(const std::string& text, long low, long high) {
  std::vector<long> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const long value = std::strtol(text.substr(at, comma - at).c_str(), nullptr, 10);
    if (value < low || value > high) Fail("bad number in list " + text);
    out.push_back(value);
    at = comma + 1;
  }
  return out;
}

// Time of one answer to the edit page's Next button, and of one turn of the
// grid's page (the whole-page submit and the page it leads to), on one or
// more servers. The servers take turns click by click, so that noise falls
// on all of them alike. One line of figures per server, in the given order.
int Steps(const Options& options) {
  const std::vector<long> ports = NumberList(options.Get("ports"), 1, 65535);
  std::vector<long> pids = NumberList(options.Get("pids", "0"), 0, 1 << 30);
  pids.resize(ports.size(), 0);
  const long repeat = static_cast<long>(options.Number("repeat", 100, 1, 10000));
  const long turns = static_cast<long>(options.Number("turns", 40, 1, 1000));
  StartWatchdog(static_cast<double>(options.Number("limit", 300, 1, 3600)));

  struct Run {
    std::unique_ptr<Session> session;
    double open_ms = 0;
    std::string first, after_next;
    std::vector<double> next_ms, turn_ms;
    std::size_t next_bytes = 0, page_bytes = 0;
  };
  std::vector<Run> runs(ports.size());
  for (std::size_t k = 0; k < ports.size(); ++k) {
    Run& run = runs[k];
    run.session = std::make_unique<Session>(static_cast<unsigned short>(ports[k]));
    run.session->pid = pids[k];
    const auto start = Clock::now();
    run.first = run.session->OpenEditPage(options.Get("login"));
    run.open_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  for (long i = 0; i < repeat; ++i)
    for (Run& run : runs) {
      const auto start = Clock::now();
      const Reply reply = run.session->Event("BTNNEXT");
      run.next_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (reply.status != 200 || reply.body.rfind("{\"error\"", 0) == 0 ||
          reply.body.find("\"ops\":") == std::string::npos)
        Fail("Next failed: " + reply.body.substr(0, 200));
      run.next_bytes = reply.body.size();
    }
  for (Run& run : runs) {
    run.after_next = CurrentNumber(run.session->Page("EditForm").body);
    if (run.after_next == run.first) Fail("Next did not move from " + run.first);
  }

  for (long i = 0; i < turns; ++i)
    for (Run& run : runs) {
      Session& session = *run.session;
      const std::string event = "{\"token\":" + JsonString(session.token) +
                                ",\"control\":\"TIWDBADVWEBGRID1\",\"event\":\"submit\",\"values\":{},"
                                "\"params\":{\"action\":\"next\"}}";
      const std::string body = "event=" + UrlEncode(event);
      const auto start = Clock::now();
      const Reply submitted = session.connection.Exchange(
          Head("POST", "/$/submit", session.port, session.cookie, "application/x-www-form-urlencoded", body.size()) +
          body);
      if (submitted.status != 303 || submitted.headers.count("location") == 0 ||
          submitted.headers.at("location") != "/")
        Fail("the grid's page turn was not sent back to / (status " + std::to_string(submitted.status) + ")");
      const Reply page = session.Page("EditForm");
      run.turn_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      run.page_bytes = page.body.size();
    }

  for (Run& run : runs) {
    Session& session = *run.session;
    const std::string after_turns = CurrentNumber(session.Page("EditForm").body);
    if (after_turns == run.after_next) Fail("the grid's page turns did not move from " + run.after_next);
    const long rss_end = session.pid > 0 ? RssKib(session.pid) : -1;
    std::printf("port=%u open_ms=%.1f next_median_ms=%.3f turn_median_ms=%.3f next_bytes=%zu page_bytes=%zu "
                "rss_before_edit_kib=%ld rss_after_edit_kib=%ld rss_end_kib=%ld "
                "next_samples_ms=%s turn_samples_ms=%s\n",
                session.port, run.open_ms, Median(run.next_ms), Median(run.turn_ms), run.next_bytes,
                run.page_bytes, session.rss_before_edit, session.rss_after_edit, rss_end,
                Samples(run.next_ms).c_str(), Samples(run.turn_ms).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s upload|verify|steps [--option value]...\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) Fail("expected --option value, got " + key);
    options.values[key.substr(2)] = argv[++i];
  }
  if (command == "upload") return Upload(options);
  if (command == "verify") return Verify(options);
  if (command == "steps") return Steps(options);
  Fail("unknown command " + command);
}
