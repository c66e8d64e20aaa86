// Load and soak client of bench/soak.sh: many sessions doing what visitors,
// users and editors do, all at once, for a bounded time; then a check that
// what the server acknowledged is in the database and the upload folder.
// Talks to 127.0.0.1 only; every loop ends on a count or a deadline, every
// read on a socket time-out, and a watchdog ends the process if all else
// fails.
//
//   soak prepare --db DB --keys FILE [--editors N] [--users N]
//   soak run     --port P --keys FILE --ledger FILE [--pid PID] [--sessions N] [--threads N]
//                [--seconds S] [--warmup S] [--idle S] [--editors N] [--users N] [--editor-share PCT]
//                [--user-share PCT]
//   soak verify  --db DB --files DIR --ledger FILE
//
// prepare runs before the server starts and verify after it stopped: the
// server holds the database file locked while it runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The session cookie: Exchange picks its value out of Set-Cookie, and Get and Post send it back.
constexpr const char* kCookieName = "velmish";
// The target that Upload posts its multipart body to.
constexpr const char* kUploadTarget = "/$iwbs/IWBSFILE1.uploadUrl?IWFileUploader=true";
// The multipart boundary. Upload redraws its random bytes if the delimiter built from it appears
// in the data.
constexpr const char* kBoundary = "----NorvalySoakQ7xk2LmV9pWz";
// A first page holds the whole list; its token comes in the first few KiB.
constexpr std::size_t kPageKeep = 64 * 1024;
// Applied to both sending and receiving on every socket, so no single send or recv blocks longer
// than this.
constexpr int kSocketTimeoutSeconds = 30;

// Used for bad options, setup errors and a bad ledger. Problems with the server during a run go to
// Stats instead.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "soak: %s\n", message.c_str());
  std::exit(1);
}

// Holds the "--key value" pairs that main collects. Need fails when a key is absent or empty.
// Number returns the fallback only when the key is absent, and fails for any given value outside
// low..high. Text that is not a number reads as 0 and passes only where 0 is in range.
struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  std::string Need(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) Fail("--" + key + " is needed");
    return it->second;
  }
  long Number(const std::string& key, long fallback, long low, long high) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    const long value = std::strtol(it->second.c_str(), nullptr, 10);
    if (value < low || value > high)
      Fail("--" + key + " must be " + std::to_string(low) + ".." + std::to_string(high));
    return value;
  }
};

// A detached thread that ends the process with status 3 once the time is up. std::_Exit runs no
// destructors and flushes no buffered output.
void StartWatchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "soak: no end after %.0f s, giving up\n", seconds);
    std::_Exit(3);
  }).detach();
}

// User plus system CPU seconds of a process, from /proc.
double CpuSeconds(long pid) {
  // The command name in /proc/PID/stat sits in parentheses and may itself hold spaces or ')', so
  // parsing starts after the last ')'. The token after ") " is field 3. utime and stime are fields
  // 14 and 15, in clock ticks, and are divided by ticks per second. An unreadable file has no ')'
  // and gives -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the "VmRSS:" line of /proc/PID/status, in KiB. Returns -1 when the file or the line is
// missing, e.g. after the process has ended.
long RssKib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// ---- accounts and keys, shared by prepare and run ----

std::string EditorName(int i) { return "soak-editor-" + std::to_string(i); }
// Names and passwords are built from the index alone, so prepare and run agree without sharing
// anything but the counts.
std::string EditorPassword(int i) { return "soak-pass-e" + std::to_string(i); }
std::string UserName(int i) { return "soak-user-" + std::to_string(i); }
std::string UserPassword(int i) { return "soak-pass-u" + std::to_string(i); }

// db is null once the connection is closed; sqlite3_errstr then describes the return code instead.
void Check(int rc, sqlite3* db, const std::string& what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  Fail(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// The open flags have no create flag, so the database must already exist. All accounts are
// inserted in one transaction; then the key file is written from BZ.
int Prepare(const Options& options) {
  const std::string path = options.Need("db");
  const std::string keys_path = options.Need("keys");
  const int editors = static_cast<int>(options.Number("editors", 8, 1, 1000));
  const int users = static_cast<int>(options.Number("users", 4, 1, 1000));
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open " + path);
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  // Every soak account gets the same Filesize value, 1024.
  Check(sqlite3_prepare_v2(db, "INSERT INTO power VALUES (?1, ?2, ?3, ?4, 1024)", -1, &insert, nullptr), db,
        "prepare");
  auto add = [&](const std::string& name, const std::string& password, const std::string& shown,
                 const char* role) {
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, password.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, shown.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, role, -1, SQLITE_STATIC);
    Check(sqlite3_step(insert), db, "insert user");
    sqlite3_reset(insert);
  };
  // Start signs in to account slot % count + 1, so prepare and run must be given the same
  // --editors and --users. Otherwise some logins name accounts that were never added.
  for (int i = 1; i <= editors; ++i) add(EditorName(i), EditorPassword(i), "编辑" + std::to_string(i), "资料编辑");
  for (int i = 1; i <= users; ++i) add(UserName(i), UserPassword(i), "用户" + std::to_string(i), "普通用户");
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");

  // Numbers held by one row only, each found by the edit page's find
  // (a prefix match) on its own row: none is the start of another.
  sqlite3_stmt* select = nullptr;
  // GROUP BY with count(*) = 1 keeps numbers that occur once. Sorting lets the loop below catch
  // prefixes by looking only at the next entry.
  Check(sqlite3_prepare_v2(db,
                           "SELECT 标准号 FROM BZ WHERE 标准号 IS NOT NULL AND 标准号 <> '' "
                           "GROUP BY 标准号 HAVING count(*) = 1 ORDER BY 标准号",
                           -1, &select, nullptr),
        db, "prepare keys");
  std::vector<std::string> sorted;
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW)
    sorted.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  Check(rc, db, "read keys");
  sqlite3_finalize(select);
  Check(sqlite3_close(db), nullptr, "close");
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // In sorted order, if a string is a prefix of some later entry, it is also a prefix of the
    // entry right after it. Example: "GB 1" followed by "GB 1.2" drops "GB 1" and keeps "GB 1.2".
    if (i + 1 < sorted.size() && sorted[i + 1].rfind(sorted[i], 0) == 0) continue;
    // The key file holds one key per line, and the ledger is tab-separated, so keys holding those
    // characters could not survive either.
    if (sorted[i].find_first_of("\t\n\r") != std::string::npos) continue;
    keys.push_back(sorted[i]);
  }
  // A fixed seed gives the same key order on every prepare over the same data.
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(20240607));
  std::ofstream out(keys_path);
  for (const auto& key : keys) out << key << '\n';
  // The stream is checked only after all writes, so a failure at any point is caught.
  if (!out) Fail("cannot write " + keys_path);
  std::printf("users_added=%d keys=%zu\n", editors + users, keys.size());
  return 0;
}

// ---- HTTP ----

struct Reply {
  // status is the three digits after "HTTP/1.1 ".
  int status = 0;
  std::string cookie;    // value of kCookieName in Set-Cookie
  std::string location;
  std::string body;      // up to the kept length
  // Counts every body byte received, including discarded ones, so bytes > body.size() means the
  // body was cut at the kept length.
  std::size_t bytes = 0;
};

// One blocking keep-alive connection with socket time-outs; answers must
// state their length (the server's do).
class Connection {
 public:
  // The buffer holds raw received bytes. A head must fit in 64 KiB of it.
  explicit Connection(unsigned short port) : port_(port), buffer_(256 * 1024) {}
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False on any transport or framing error, with the reason in error();
  // the next call reconnects.
  bool Exchange(const std::string& request, Reply& reply, std::size_t keep = SIZE_MAX) {
    // Reset first, so no field from an earlier exchange survives into this one.
    reply = Reply{};
    // After any Drop, fd_ is -1, so the next exchange opens a fresh connection.
    if (fd_ < 0 && !Open()) return false;
    const char* data = request.data();
    std::size_t size = request.size();
    while (size > 0) {
      // MSG_NOSIGNAL makes a closed peer give an error here instead of a SIGPIPE that would end
      // the process.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Drop("send: " + Reason(n));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    std::size_t header_end;
    for (;;) {
      // Bytes left over from earlier reads are searched first, then more is read until the blank
      // line arrives.
      std::string_view seen(buffer_.data() + begin_, end_ - begin_);
      header_end = seen.find("\r\n\r\n");
      if (header_end != std::string_view::npos) break;
      if (seen.size() > 64 * 1024) return Drop("header too long");
      if (!Fill()) return false;
    }
    const std::string head(buffer_.data() + begin_, header_end);
    begin_ += header_end + 4;
    // Example: "HTTP/1.1 200 OK" gives characters 9..11, "200". The size check keeps substr(9, 3)
    // within the head.
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return Drop("not HTTP/1.1: " + head.substr(0, 40));
    reply.status = std::atoi(head.substr(9, 3).c_str());
    std::optional<std::size_t> length;
    bool close = false;
    // Parsing starts at the first CRLF, so the status line is skipped. Each line runs to the next
    // CRLF, and the last line runs to the end of the head.
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      at = next;
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = Lower(line.substr(0, colon));
      // Only spaces after the colon are skipped; a tab would stay in the value.
      std::size_t from = colon + 1;
      while (from < line.size() && line[from] == ' ') ++from;
      const std::string value = line.substr(from);
      if (name == "content-length") {
        length = std::strtoull(value.c_str(), nullptr, 10);
      } else if (name == "connection") {
        close = Lower(value) == "close";
      } else if (name == "location") {
        reply.location = value;
      } else if (name == "set-cookie") {
        const std::string prefix = std::string(kCookieName) + "=";
        // Takes the value up to the first ';'. Example: "velmish=abc; Path=/" gives "abc". Without
        // a ';' the length comes out huge and substr takes the rest. Other cookies are ignored.
        if (value.rfind(prefix, 0) == 0) reply.cookie = value.substr(prefix.size(), value.find(';') - prefix.size());
      } else if (name == "transfer-encoding") {
        // Only bodies with a Content-Length can be framed here; anything chunked ends the
        // connection.
        return Drop("chunked answer");
      }
    }
    // Without a length the end of the body cannot be found on a kept-alive connection.
    if (!length) return Drop("answer without Content-Length");
    std::size_t remaining = *length;
    while (remaining > 0) {
      // The switch to discarding happens only once buffered bytes are used up and the kept prefix
      // is full. Buffered bytes beyond `keep` are still stepped over through the buffer.
      if (begin_ == end_ && reply.body.size() >= keep) {
        if (!Discard(remaining, reply.bytes)) return false;
        break;
      }
      if (begin_ == end_ && !Fill()) return false;
      const std::size_t n = std::min(remaining, end_ - begin_);
      // Appends at most up to `keep`, e.g. keep 4096 with 4000 already kept takes only 96 more
      // bytes.
      if (reply.body.size() < keep) reply.body.append(buffer_.data() + begin_, std::min(n, keep - reply.body.size()));
      begin_ += n;
      remaining -= n;
      reply.bytes += n;
    }
    // After "Connection: close" the body is read in full, then the socket is closed, so the next
    // call reconnects.
    if (close) Close();
    return true;
  }

  const std::string& error() const { return error_; }
  // Unread buffered bytes are dropped along with the socket.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    begin_ = end_ = 0;
  }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // recv and send give 0 only when the peer has closed.
  static std::string Reason(ssize_t n) { return n == 0 ? "closed" : std::strerror(errno); }

  // Connects to the loopback address only. TCP_NODELAY sends small requests at once rather than
  // holding them back.
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Drop(std::string("socket: ") + std::strerror(errno));
    timeval timeout{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return Drop(std::string("connect: ") + std::strerror(errno));
    begin_ = end_ = 0;
    return true;
  }

  // A drained buffer is rewound. A buffer whose unread bytes reach its end is shifted to the
  // front. Each call does a single recv, and callers loop until they have what they need.
  bool Fill() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      // A socket time-out surfaces here as an error with errno set, so the connection is dropped
      // with that reason.
      if (n <= 0) return Drop("recv: " + Reason(n));
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  // The kernel drops what nobody reads, without copying it out.
  bool Discard(std::size_t count, std::size_t& bytes) {
    while (count > 0) {
      // Each pass drops at most one buffer's worth, counting down until `count` body bytes are
      // gone. Dropped bytes still count toward the Reply's bytes.
      const ssize_t n = ::recv(fd_, buffer_.data(), std::min(count, buffer_.size()), MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Drop("recv: " + Reason(n));
      count -= static_cast<std::size_t>(n);
      bytes += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Keeps the reason, closes the socket and returns false, so callers can simply return Drop(...).
  bool Drop(const std::string& why) {
    error_ = why;
    Close();
    return false;
  }

  unsigned short port_;
  int fd_ = -1;
  std::vector<char> buffer_;
  // buffer_[begin_, end_) holds bytes received but not yet consumed.
  std::size_t begin_ = 0, end_ = 0;
  std::string error_;
};

// Letters, digits and "-_.~" pass as they are; every other byte becomes an uppercase %XX. A space
// becomes %20, and each UTF-8 byte of a Chinese character is encoded separately, three triples per
// character.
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

// Only the listed entities are replaced, in a single pass: "&amp;lt;" becomes "&lt;", not "<".
// Anything else passes unchanged.
std::string HtmlUnescape(const std::string& text) {
  static const std::pair<const char*, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool done = false;
    if (text[i] == '&')
      for (const auto& [name, c] : entities)
        if (text.compare(i, std::strlen(name), name) == 0) {
          out += c;
          i += std::strlen(name);
          done = true;
          break;
        }
    if (!done) out += text[i++];
  }
  return out;
}

// The leading space in the marker stops a match inside a longer attribute name ending in `name`.
// The value runs to the next double quote and is unescaped. A missing attribute or quote gives "".
std::string Attribute(const std::string& tag, const std::string& name) {
  const std::string marker = " " + name + "=\"";
  const auto at = tag.find(marker);
  if (at == std::string::npos) return "";
  const auto start = at + marker.size();
  const auto end = tag.find('"', start);
  return end == std::string::npos ? "" : HtmlUnescape(tag.substr(start, end - start));
}

// Returns the whole tag that carries id="...", from the '<' before the match to the next '>'.
// Returns "" when the id or either bracket is missing.
std::string TagOf(const std::string& html, const std::string& id) {
  const auto at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const auto open = html.rfind('<', at);
  const auto close = html.find('>', at);
  if (open == std::string::npos || close == std::string::npos) return "";
  return html.substr(open, close - open + 1);
}

// Same stream from the same seed, for the upload and its check.
std::string RandomBytes(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
  }
  return out;
}

// ---- what is measured ----

enum Kind {
  // Indexes the per-kind arrays in Stats and kKindNames; kKinds is their count. kKindNames must
  // keep this order.
  kFirstPage, kPage, kSearch, kLoginOk, kLoginFail, kLink, kMove, kFind, kGrid,
  kEdit, kSave, kAdd, kAddPost, kDelete, kUpload, kOther, kKinds
};
const char* const kKindNames[kKinds] = {"first page", "page", "search", "login ok", "login failed", "link",
                                        "move", "find", "grid pager", "edit", "save", "add",
                                        "add post", "delete", "upload", "other event"};

// Each worker thread owns one Stats and Run merges them after all workers end, so nothing here is
// locked.
struct Stats {
  std::array<std::vector<float>, kKinds> ms;
  std::array<long, kKinds> after_warmup{};
  std::array<long, kKinds> server_errors{};  // 5xx
  // Keyed by a short description; holds the count and the first example seen.
  std::map<std::string, std::pair<long, std::string>> unexpected;  // what -> count, first example
  long new_sessions = 0, expired = 0;

  void Unexpected(const std::string& what, const std::string& example) {
    auto& entry = unexpected[what];
    // Only the first occurrence keeps an example, cut to 240 bytes.
    if (entry.first++ == 0) entry.second = example.substr(0, 240);
  }
  void Merge(const Stats& other) {
    for (int k = 0; k < kKinds; ++k) {
      ms[k].insert(ms[k].end(), other.ms[k].begin(), other.ms[k].end());
      after_warmup[k] += other.after_warmup[k];
      server_errors[k] += other.server_errors[k];
    }
    for (const auto& [what, entry] : other.unexpected) {
      auto& mine = unexpected[what];
      // An entry new to this Stats takes the other's example; an existing one keeps its own.
      if (mine.first == 0) mine.second = entry.second;
      mine.first += entry.first;
    }
    new_sessions += other.new_sessions;
    expired += other.expired;
  }
};

// Acknowledged changes, one line each, for verify. Written after the
// answer, in the order each slot made them.
class Ledger {
 public:
  // Truncates any old ledger. Write turns tabs and line breaks inside fields into spaces, so every
  // entry stays one line that Split in Verify can cut back into fields. Only the output itself is
  // locked.
  explicit Ledger(const std::string& path) : out_(path, std::ios::trunc) {
    if (!out_) Fail("cannot write " + path);
  }
  void Write(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& f : fields) {
      if (!line.empty()) line += '\t';
      for (char c : f) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    std::lock_guard guard(mutex_);
    out_ << line << '\n';
  }
  void Flush() {
    std::lock_guard guard(mutex_);
    out_.flush();
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// ---- one simulated visitor ----

enum class Role { kAnonymous, kUser, kEditor };
// What Event made of an answer. kOps means operations on the same page. kError means an error
// answer. kReload means the server asked for a page reload. kExpired means the session ended.
// kOther means any other answer. kLost means the connection failed or the server sent a 5xx.
enum class Answer { kOps, kError, kReload, kExpired, kOther, kLost };

// The first entry matters to Verify: an addition posted with it may be stored as NULL.
const char* const kDepartments[] = {"公用", "检测部", "检验部", "鉴定部"};
// Empty strings repeat so that blank fields come up more often: 3 of 15 number words and 2 of 14
// name words are empty.
const char* const kNumberWords[] = {"", "", "", "GB", "GB/T 1", "JB/T 4", "HJ 2", "DL/T", "-2019", "QB/T 3",
                                    "SN/T", "12", "999", "NB/T 5", "YD/T 7"};
const char* const kNameWords[] = {"", "", "试验", "电线电缆", "第3部分", "耐热", "水质", "玻璃", "化学成分",
                                  "测定方法", "不存在的关键字", "纺织品", "锂离子", "规范"};

// Filled by Run before any visitor acts, then read by all worker threads; the ledger has its own
// lock.
struct Shared {
  unsigned short port;
  int editors, users;
  std::vector<std::string> keys;
  Clock::time_point start, warm, deadline;
  Ledger* ledger;
};

class Visitor {
 public:
  // Seeding from the slot gives each slot the same stream of choices in every run.
  Visitor(const Shared& shared, int slot, Role role, std::vector<std::string> own_keys)
      : shared_(shared), slot_(slot), role_(role), connection_(shared.port), own_keys_(std::move(own_keys)),
        random_(0x5eed0000ULL + static_cast<std::uint64_t>(slot)) {}

  // One step of what this visitor does; a few requests at most.
  void Act(Stats& stats) {
    // Each visitor is acted on by one worker thread only, so stats_ always points at that thread's
    // Stats.
    stats_ = &stats;
    // An empty page_ means nothing is loaded, on the first call or after Lost, so the step starts
    // a new session.
    if (page_.empty()) {
      Start();
      return;
    }
    // Shares in thousandths. New visitors are rare beside the rest: every
    // session left behind stays until the server's time-out.
    const int roll = Roll(1000);
    // The thresholds are cumulative. For an editor, rolls 0..279 move (28%), 280..359 find (8%),
    // and so on, up to 990..999, which start a new session (1%).
    if (role_ == Role::kEditor) {
      if (page_ != "EditForm") OpenEditPage();
      else if (roll < 280) Move();
      else if (roll < 360) Find(shared_.keys[Roll(static_cast<int>(shared_.keys.size()))], kFind);
      else if (roll < 450) GridPage();
      else if (roll < 600) SaveRecord();
      else if (roll < 710) AddRecord();
      else if (roll < 780) DeleteOwn();
      else if (roll < 900) Upload();
      else if (roll < 950) Reload();
      else if (roll < 990) MainAndBack();
      else Start();
    } else if (role_ == Role::kUser) {
      if (roll < 800) Search();
      else if (roll < 900) DeniedLink();
      else if (roll < 980) Reload();
      else Start();
    } else {
      if (roll < 750) Search();
      else if (roll < 900) FailedLogin();
      else if (roll < 970) Reload();
      else Start();
    }
  }

 private:
  // n must be positive; the modulo gives 0..n-1.
  int Roll(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }

  // The cookie is sent only when asked for and known, so a first visit goes without one and gets a
  // new session.
  std::string Get(const std::string& target, bool with_cookie) const {
    std::string out = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shared_.port) +
                      "\r\nUser-Agent: norvaly-soak\r\nAccept: text/html\r\n";
    if (with_cookie && !cookie_.empty()) out += std::string("Cookie: ") + kCookieName + "=" + cookie_ + "\r\n";
    return out + "\r\n";
  }
  // Every POST carries the session cookie and the current page's token.
  std::string Post(const std::string& target, const std::string& type, const std::string& body) const {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shared_.port) +
           "\r\nUser-Agent: norvaly-soak\r\nCookie: " + kCookieName + "=" + cookie_ + "\r\nX-IW-Token: " + token_ +
           "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Timed; false on a lost connection or a 5xx, each counted.
  bool Send(Kind kind, const std::string& request, Reply& reply, std::size_t keep = SIZE_MAX) {
    // The time covers the whole exchange, including a reconnect when the last one was dropped.
    const auto start = Clock::now();
    const bool ok = connection_.Exchange(request, reply, keep);
    const auto end = Clock::now();
    stats_->ms[kind].push_back(static_cast<float>(std::chrono::duration<double, std::milli>(end - start).count()));
    // Only requests started after the warm-up count toward rps_after_warmup.
    if (start >= shared_.warm) ++stats_->after_warmup[kind];
    if (!ok) {
      stats_->Unexpected(std::string(kKindNames[kind]) + ": connection lost", connection_.error());
      // A dead or stopped server must not turn the loop into a spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    }
    // The id is renewed at login and logout.
    if (!reply.cookie.empty() && !cookie_.empty()) cookie_ = reply.cookie;
    // A 5xx counts against its kind and makes the call fail like a lost connection.
    if (reply.status >= 500) {
      ++stats_->server_errors[kind];
      stats_->Unexpected(std::string(kKindNames[kind]) + ": HTTP " + std::to_string(reply.status), reply.body);
      return false;
    }
    return true;
  }

  // A page as the server draws it now; takes its token and form.
  bool LoadPage(Kind kind, bool new_session) {
    // A new session clears the cookie first, so the server issues a fresh one. Only the first
    // kPageKeep bytes of the page are kept.
    Reply reply;
    if (new_session) cookie_.clear();
    if (!Send(kind, Get("/", !new_session), reply, kPageKeep)) return Lost();
    if (new_session) {
      if (reply.cookie.empty()) {
        stats_->Unexpected("first page: no cookie", reply.body);
        return Lost();
      }
      cookie_ = reply.cookie;
      ++stats_->new_sessions;
    }
    const auto at = reply.body.find("<body");
    const std::string tag = at == std::string::npos ? "" : reply.body.substr(at, reply.body.find('>', at) - at + 1);
    token_ = Attribute(tag, "data-iw-token");
    page_ = Attribute(tag, "data-iw-form");
    // A usable page needs status 200, a token and a form name. Otherwise the visitor is lost and
    // its next step starts over.
    if (reply.status != 200 || token_.empty() || page_.empty()) {
      if (reply.body.find("会话已过期") != std::string::npos) {
        ++stats_->expired;
        stats_->Unexpected("session expired (page)", std::string(kKindNames[kind]));
      } else {
        stats_->Unexpected(std::string(kKindNames[kind]) + ": no page (HTTP " + std::to_string(reply.status) + ")",
                           reply.body);
      }
      return Lost();
    }
    if (page_ == "EditForm") {
      // The three record fields feed shown_. The number field being present and not readonly is
      // read as "a record is being edited".
      for (const char* id : {"IWDBEDIT1", "IWDBEDIT2", "IWDBEDIT3"}) {
        const std::string input = TagOf(reply.body, id);
        shown_[id] = Attribute(input, "value");
        if (std::string(id) == "IWDBEDIT1") editing_ = !input.empty() && input.find(" readonly") == std::string::npos;
      }
    }
    return true;
  }

  // Returns false so callers can return it directly. An empty page_ makes the next Act call Start.
  bool Lost() {
    page_.clear();
    token_.clear();
    editing_ = false;
    return false;
  }

  struct EventAnswer {
    Answer answer = Answer::kLost;
    json body;
    std::string text;
  };

  // Posts the event with the current token. A whole answer is classified in order: not an object,
  // error, expired, reload, ops, anything else.
  EventAnswer Event(Kind kind, const std::string& control, const json& values = json::object(),
                    const std::string& event = "click", std::size_t keep = SIZE_MAX) {
    json request = {{"token", token_}, {"control", control}, {"event", event}, {"values", values},
                    {"params", json::object()}};
    EventAnswer out;
    Reply reply;
    if (!Send(kind, Post("/$/event", "application/json", request.dump()), reply, keep)) {
      Lost();
      return out;
    }
    out.text = reply.body;
    // A non-200 answer counts as unexpected but leaves the visitor on its page.
    if (reply.status != 200) {
      out.answer = Answer::kOther;
      stats_->Unexpected(std::string(kKindNames[kind]) + ": HTTP " + std::to_string(reply.status), reply.body);
      return out;
    }
    // A cut answer cannot be parsed, so only its first key is checked.
    if (keep != SIZE_MAX && reply.bytes > reply.body.size()) {
      // Only the start was kept; the answer's keys come sorted, an error first.
      if (reply.body.rfind("{\"ops\":", 0) == 0) {
        out.answer = Answer::kOps;
      } else {
        out.answer = Answer::kOther;
        stats_->Unexpected(std::string(kKindNames[kind]) + ": long answer without ops", reply.body);
      }
      return out;
    }
    // Parsing without exceptions turns malformed text into a discarded value, which fails the
    // object check below.
    out.body = json::parse(reply.body, nullptr, false);
    if (!out.body.is_object()) {
      out.answer = Answer::kOther;
      stats_->Unexpected(std::string(kKindNames[kind]) + ": answer is not a JSON object", reply.body);
    } else if (out.body.contains("error")) {
      out.answer = Answer::kError;
      stats_->Unexpected(std::string(kKindNames[kind]) + ": error answer", out.body["error"].dump());
    } else if (out.body.contains("expired")) {
      out.answer = Answer::kExpired;
      ++stats_->expired;
      stats_->Unexpected("session expired (event)", kKindNames[kind]);
      Lost();
    } else if (out.body.contains("reload")) {
      out.answer = Answer::kReload;
    } else if (out.body.contains("ops") && out.body["ops"].is_array()) {
      out.answer = Answer::kOps;
      // The fields hold what was typed; the server only sends what differs.
      for (const auto& [id, value] : values.items())
        if (shown_.count(id) && value.is_string()) shown_[id] = value.get<std::string>();
      // Value operations update shown_; a readonly operation on the number field sets editing_ to
      // its opposite. Entries without a string id, a string op or a "v" are skipped.
      for (const auto& op : out.body["ops"]) {
        if (!op.is_object() || !op.contains("v") || !op.value("id", json()).is_string() ||
            !op.value("op", json()).is_string())
          continue;
        const std::string id = op["id"].get<std::string>(), name = op["op"].get<std::string>();
        if (name == "value" && shown_.count(id) && op["v"].is_string()) shown_[id] = op["v"].get<std::string>();
        if (name == "readonly" && id == "IWDBEDIT1" && op["v"].is_boolean()) editing_ = !op["v"].get<bool>();
      }
    } else {
      out.answer = Answer::kOther;
      stats_->Unexpected(std::string(kKindNames[kind]) + ": answer without ops", reply.body);
    }
    return out;
  }

  // An event that must answer with operations on the same page.
  bool Expect(const EventAnswer& answer, Kind kind) {
    // True only for operations. A reload is counted and the page reloaded to get back in step;
    // other outcomes were already counted by Event.
    if (answer.answer == Answer::kOps) return true;
    if (answer.answer == Answer::kReload) {
      stats_->Unexpected(std::string(kKindNames[kind]) + ": unexpected reload", answer.text);
      LoadPage(kPage, false);
    }
    return false;
  }

  // A new session: the first visit, then the login and page its role needs.
  void Start() {
    // Numbers added in an earlier session are forgotten, so DeleteOwn only deletes what the
    // current session added.
    own_added_.clear();
    editing_ = false;
    if (!LoadPage(kFirstPage, true)) return;
    if (role_ == Role::kAnonymous) return;
    // Several slots share an account: with 8 editors, slots 5 and 13 both use account 6.
    const int account = slot_ % (role_ == Role::kEditor ? shared_.editors : shared_.users) + 1;
    const std::string name = role_ == Role::kEditor ? EditorName(account) : UserName(account);
    const std::string password = role_ == Role::kEditor ? EditorPassword(account) : UserPassword(account);
    const EventAnswer login = Event(kLoginOk, "IWBUTTON5", {{"IWEDIT3", name}, {"IWEDIT4", password}});
    if (!Expect(login, kLoginOk)) {
      Lost();
      return;
    }
    // Success is read from the operation that disables the login button, plus the absence of the
    // refusal message.
    if (login.text.find("用户名和密码错误") != std::string::npos ||
        login.text.find("\"IWBUTTON5\",\"op\":\"enable\",\"v\":false") == std::string::npos) {
      stats_->Unexpected("login ok: refused", login.text);
      Lost();
      return;
    }
    if (role_ == Role::kEditor) OpenEditPage();
  }

  void OpenEditPage() {
    // Following the link to the edit page must answer with a reload; the reloaded page must then
    // be EditForm.
    const EventAnswer link = Event(kLink, "IWLINK2");
    if (link.answer != Answer::kReload) {
      if (link.answer != Answer::kLost) stats_->Unexpected("link: edit page not opened", link.text);
      Lost();
      return;
    }
    // A failed LoadPage has already marked the visitor lost.
    if (LoadPage(kPage, false) && page_ != "EditForm") {
      stats_->Unexpected("link: page after reload is " + page_, "");
      Lost();
    }
  }

  void Reload() { LoadPage(kPage, false); }

  void MainAndBack() {
    const EventAnswer home = Event(kLink, "IWLINK1");
    if (home.answer != Answer::kReload) {
      if (home.answer != Answer::kLost) stats_->Unexpected("link: main page not opened", home.text);
      Lost();
      return;
    }
    if (!LoadPage(kPage, false)) return;
    if (page_ != "MainForm") {
      stats_->Unexpected("link: page after reload is " + page_, "");
      Lost();
      return;
    }
    OpenEditPage();
  }

  void Search() {
    const std::string number = kNumberWords[Roll(std::size(kNumberWords))];
    std::string name = kNameWords[Roll(std::size(kNameWords))];
    // Both words come up empty with odds 3/15 × 2/14, about 2.9%. Three times in four the name
    // then becomes "试验", so a search for everything happens on about 0.7% of searches.
    if (number.empty() && name.empty() && Roll(4) != 0) name = "试验";  // the whole list only now and then
    // Only 4 KiB of the answer is kept; a longer answer is judged by its first key in Event.
    Expect(Event(kSearch, "IWBUTTON1", {{"IWEDIT1", number}, {"IWEDIT2", name}}, "click", 4096), kSearch);
  }

  void FailedLogin() {
    // Three kinds of wrong login: a real editor with a wrong password, "admin", or an unknown
    // name.
    std::string name, password = "wrong-" + std::to_string(Roll(1000));
    switch (Roll(3)) {
      case 0: name = EditorName(1 + Roll(shared_.editors)); break;
      case 1: name = "admin"; break;
      default: name = "nobody-" + std::to_string(Roll(1000)); break;
    }
    const EventAnswer answer = Event(kLoginFail, "IWBUTTON5", {{"IWEDIT3", name}, {"IWEDIT4", password}});
    // A refused login must still answer with operations, and those must show the refusal message.
    if (Expect(answer, kLoginFail) && answer.text.find("用户名和密码错误") == std::string::npos)
      stats_->Unexpected("login failed: no refusal shown", answer.text);
  }

  void DeniedLink() {
    // For a plain user the edit-page link must stay on the page and show the no-permission
    // message; a reload means the user got in.
    const EventAnswer answer = Event(kLink, "IWLINK2");
    if (answer.answer == Answer::kReload) {
      stats_->Unexpected("link: plain user let into the edit page", answer.text);
      LoadPage(kPage, false);
      return;
    }
    if (Expect(answer, kLink) && answer.text.find("没有此权限") == std::string::npos)
      stats_->Unexpected("link: plain user not told", answer.text);
  }

  // Leaves a half-done edit as a user would, before moving on.
  void EndEditing() {
    // Cancels only when a record is being edited on the edit page.
    if (!editing_ || page_ != "EditForm") return;
    Expect(Event(kOther, "BTNCANCEL"), kOther);
  }

  void Move() {
    EndEditing();
    // Repeated entries weight the draw: next 3 in 7, prior 2 in 7, first and last 1 in 7 each.
    static const char* const buttons[] = {"BTNNEXT", "BTNNEXT", "BTNNEXT", "BTNPRIOR", "BTNPRIOR", "BTNFIRST",
                                          "BTNLAST"};
    Expect(Event(kMove, buttons[Roll(std::size(buttons))]), kMove);
  }

  // True when the current record is now the one with this number.
  bool Find(const std::string& number, Kind kind) {
    EndEditing();
    if (!Expect(Event(kind, "IWBUTTON2", {{"TIWADVEDIT1", number}}), kind)) return false;
    if (shown_["IWDBEDIT1"] != number) {
      stats_->Unexpected("find: current record is not the one looked for", number + " -> " + shown_["IWDBEDIT1"]);
      return false;
    }
    return true;
  }

  // The grid pager goes through a form submit, not an event. It must answer 303 to "/", and the
  // page is reloaded either way.
  void GridPage() {
    EndEditing();
    static const char* const actions[] = {"next", "next", "next", "prev", "first", "last"};
    const json event = {{"token", token_},
                        {"control", "TIWDBADVWEBGRID1"},
                        {"event", "submit"},
                        {"values", json::object()},
                        {"params", {{"action", actions[Roll(std::size(actions))]}}}};
    Reply reply;
    if (!Send(kGrid, Post("/$/submit", "application/x-www-form-urlencoded", "event=" + UrlEncode(event.dump())),
              reply)) {
      Lost();
      return;
    }
    if (reply.status != 303 || reply.location != "/") {
      stats_->Unexpected("grid pager: not sent back to / (HTTP " + std::to_string(reply.status) + " to " +
                             reply.location + ")",
                         reply.body);
      if (reply.location == "/$/expired") ++stats_->expired;
    }
    LoadPage(kPage, false);
  }

  // Status word of an answer to a change, as the ledger keeps it.
  static const char* Status(const EventAnswer& answer) {
    switch (answer.answer) {
      case Answer::kOps: return "ack";
      case Answer::kLost: return "lost";
      default: return "rejected";
    }
  }

  // Keys are taken in turn from this slot's own set, which Run keeps disjoint from other slots'
  // sets. Only the name field is changed. The ledger line is written after the answer and carries
  // the slot's next sequence number.
  void SaveRecord() {
    // An editor with no keys of its own moves instead.
    if (own_keys_.empty()) return Move();
    const std::string key = own_keys_[next_key_++ % own_keys_.size()];
    if (!Find(key, kFind)) return;
    if (!Expect(Event(kEdit, "BTNEDIT"), kEdit)) return;
    if (!editing_) {
      stats_->Unexpected("edit: the record is not being edited", "");
      return;
    }
    // Unique per slot and save, e.g. slot 3's fifth save writes "soak-e-3-5".
    const std::string value = "soak-e-" + std::to_string(slot_) + "-" + std::to_string(++saves_);
    const EventAnswer post = Event(kSave, "BTNPOST", {{"IWDBEDIT2", value}});
    shared_.ledger->Write({"save", std::to_string(slot_), std::to_string(++sequence_), Status(post), key, value});
    if (post.answer == Answer::kOps && editing_) stats_->Unexpected("save: still editing after the save", post.text);
    EndEditing();
  }

  void AddRecord() {
    EndEditing();
    // Adding takes two answers: the add button, then the post. If the first fails, a "blank" line
    // lets Verify allow for an empty row it may have left.
    const EventAnswer add = Event(kAdd, "IWBSBUTTON1");
    if (!Expect(add, kAdd) || !editing_) {
      shared_.ledger->Write({"blank", std::to_string(slot_), std::to_string(++sequence_), Status(add)});
      if (add.answer == Answer::kOps) stats_->Unexpected("add: the new record is not being edited", add.text);
      return;
    }
    ++adds_;
    // The trailing '.' keeps one number from being a prefix of another for the prefix find.
    // Example: "soak-a-3-2." does not start "soak-a-3-21.".
    const std::string number = "soak-a-" + std::to_string(slot_) + "-" + std::to_string(adds_) + ".";
    const std::string name = "soak-name-" + std::to_string(slot_) + "-" + std::to_string(adds_);
    const std::string file = "soak-" + std::to_string(slot_) + "-" + std::to_string(adds_) + ".pdf";
    const std::string department = kDepartments[Roll(std::size(kDepartments))];
    const EventAnswer post = Event(kAddPost, "BTNPOST",
                                   {{"IWDBEDIT1", number}, {"IWDBEDIT2", name}, {"IWDBEDIT3", file},
                                    {"IWDBCOMBOBOX1", department}});
    // Both statuses are logged. An acknowledged add with an unacknowledged post is counted by
    // Verify as a possible blank row.
    shared_.ledger->Write({"add", std::to_string(slot_), std::to_string(++sequence_), Status(add), Status(post),
                           number, name, file, department});
    if (post.answer == Answer::kOps) {
      // Only acknowledged additions become candidates for DeleteOwn.
      own_added_.push_back(number);
      if (editing_) stats_->Unexpected("add post: still editing after the save", post.text);
    }
    EndEditing();
  }

  void DeleteOwn() {
    // With nothing of its own to delete, the visitor adds instead.
    if (own_added_.empty()) return AddRecord();
    const std::size_t pick = static_cast<std::size_t>(Roll(static_cast<int>(own_added_.size())));
    const std::string number = own_added_[pick];
    if (!Find(number, kFind)) return;
    const EventAnswer answer = Event(kDelete, "IWBSBUTTON2");
    Expect(answer, kDelete);
    shared_.ledger->Write({"del", std::to_string(slot_), std::to_string(++sequence_), Status(answer), number});
    // A deletion that was not acknowledged keeps the number, so it can be tried again later.
    if (answer.answer == Answer::kOps) own_added_.erase(own_added_.begin() + static_cast<long>(pick));
  }

  void Upload() {
    EndEditing();
    const std::string name = "soak-" + std::to_string(slot_) + "-" + std::to_string(++uploads_) + ".bin";
    // Sizes run from 1024 to 65536 bytes.
    const std::size_t size = 1024 + static_cast<std::size_t>(Roll(63 * 1024 + 1));
    // The seed goes into the ledger so Verify can rebuild the same bytes.
    std::uint64_t seed = random_();
    std::string bytes = RandomBytes(seed, size);
    const std::string delimiter = std::string("\r\n--") + kBoundary;
    // Up to 8 redraws with the next seeds while the data contains the delimiter. The seed that was
    // finally used is the one logged.
    for (int i = 0; i < 8 && bytes.find(delimiter) != std::string::npos; ++i) bytes = RandomBytes(++seed, size);
    const std::string body = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"IWBSFILE1\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + delimiter +
                             "\r\nContent-Disposition: form-data; name=\"fileId\"\r\n\r\n" + std::to_string(size) +
                             "_" + name + delimiter + "--\r\n";
    Reply reply;
    const bool sent = Send(kUpload, Post(kUploadTarget, std::string("multipart/form-data; boundary=") + kBoundary, body),
                           reply);
    // An upload counts as acknowledged only on 200 with an "id" key in the body.
    const bool ack = sent && reply.status == 200 && reply.body.find("\"id\"") != std::string::npos;
    if (sent && !ack)
      stats_->Unexpected("upload: HTTP " + std::to_string(reply.status), reply.body);
    shared_.ledger->Write({"upload", std::to_string(slot_), std::to_string(++sequence_),
                           ack ? "ack" : (sent ? "rejected" : "lost"), name, std::to_string(size),
                           std::to_string(seed)});
    // Without a sent upload there is nothing for the widget to report.
    if (!sent) return;
    // What the page's file widget tells the server after each file.
    Expect(Event(kOther, "IWBSFILE1", json::object(), "fileuploaded"), kOther);
  }

  // Refers to Run's Shared, which outlives every visitor.
  const Shared& shared_;
  const int slot_;
  const Role role_;
  Connection connection_;
  std::vector<std::string> own_keys_;
  std::mt19937_64 random_;
  Stats* stats_ = nullptr;

  // cookie_ is the session id and token_ comes from the current page. page_ is the current form
  // name, empty when lost.
  std::string cookie_, token_, page_;
  bool editing_ = false;
  // The keys are fixed; Event only updates keys already present.
  std::map<std::string, std::string> shown_ = {{"IWDBEDIT1", ""}, {"IWDBEDIT2", ""}, {"IWDBEDIT3", ""},
                                               {"IWDBCOMBOBOX1", ""}};
  std::vector<std::string> own_added_;  // by this session, not deleted yet
  // Round-robin index into own_keys_.
  std::size_t next_key_ = 0;
  // sequence_ grows with each ledger line from this slot; Verify uses it to find a slot's last
  // save of a record.
  long adds_ = 0, saves_ = 0, uploads_ = 0, sequence_ = 0;
};

// Nearest rank on sorted values: rank ceil(p·n), 1-based. Example: n=200, p=0.99 gives rank 198,
// index 197. n=5, p=0.5 gives rank 3, the median.
double Percentile(const std::vector<float>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

int Run(const Options& options) {
  Shared shared;
  shared.port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long pid = options.Number("pid", 0, 0, 1L << 30);
  const int sessions = static_cast<int>(options.Number("sessions", 200, 1, 2000));
  const int threads = static_cast<int>(options.Number("threads", 24, 1, 256));
  const long seconds = options.Number("seconds", 60, 1, 3600);
  // The warm-up defaults to at most 10 s or half the run, and may not exceed the run.
  const long warmup = options.Number("warmup", std::min(10L, seconds / 2), 0, seconds);
  const int editor_share = static_cast<int>(options.Number("editor-share", 25, 0, 100));
  // The user share is capped at what the editor share leaves, so the two never exceed 100%.
  const int user_share = static_cast<int>(options.Number("user-share", 25, 0, 100 - editor_share));
  shared.editors = static_cast<int>(options.Number("editors", 8, 1, 1000));
  shared.users = static_cast<int>(options.Number("users", 4, 1, 1000));
  // The watchdog allows the run, the idle wait and an extra limit (default 180 s) before ending
  // the process.
  StartWatchdog(static_cast<double>(seconds + options.Number("idle", 0, 0, 600) +
                                    options.Number("limit", 180, 10, 3600)));

  {
    std::ifstream in(options.Need("keys"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) shared.keys.push_back(line);
  }
  if (shared.keys.empty()) Fail("no keys in " + options.Need("keys"));
  Ledger ledger(options.Need("ledger"));
  shared.ledger = &ledger;

  // Roles spread evenly over the slots; each editor slot gets numbers of
  // its own to change, so that no two slots save the same record.
  std::vector<Role> roles(static_cast<std::size_t>(sessions), Role::kAnonymous);
  // Slot counts round down: 200 sessions at 25% give 50 editor slots.
  const int editor_slots = sessions * editor_share / 100, user_slots = sessions * user_share / 100;
  for (int i = 0; i < sessions; ++i) {
    // A slot is an editor where floor((i+1)·e/s) exceeds floor(i·e/s). With 50 of 200, slots 3, 7,
    // 11 and so on become editors.
    const int a = i * editor_slots / sessions, b = (i + 1) * editor_slots / sessions;
    const int c = i * user_slots / sessions, d = (i + 1) * user_slots / sessions;
    roles[static_cast<std::size_t>(i)] = b > a ? Role::kEditor : (d > c ? Role::kUser : Role::kAnonymous);
  }
  std::vector<std::unique_ptr<Visitor>> visitors;
  int editor_index = 0;
  for (int i = 0; i < sessions; ++i) {
    std::vector<std::string> own;
    if (roles[static_cast<std::size_t>(i)] == Role::kEditor) {
      // Keys are dealt out in turn: editor j gets keys j, j+E, j+2E and so on, so no two editor
      // slots share one.
      for (std::size_t k = static_cast<std::size_t>(editor_index); k < shared.keys.size();
           k += static_cast<std::size_t>(std::max(editor_slots, 1)))
        own.push_back(shared.keys[k]);
      ++editor_index;
    }
    visitors.push_back(std::make_unique<Visitor>(shared, i, roles[static_cast<std::size_t>(i)], std::move(own)));
  }

  // CPU baselines are taken just before the clock starts.
  const double server_cpu_start = pid > 0 ? CpuSeconds(pid) : 0, own_cpu_start = CpuSeconds(::getpid());
  shared.start = Clock::now();
  shared.warm = shared.start + std::chrono::seconds(warmup);
  shared.deadline = shared.start + std::chrono::seconds(seconds);

  // Resident size: at the end of the warm-up, at the end, and the peak.
  // Every 5 s too, to tell a plateau from a steady climb.
  std::atomic<bool> sampling{true};
  // Both stay -1 until the sampler has read a value.
  std::atomic<long> rss_warm{-1}, rss_peak{-1};
  std::vector<long> timeline;
  std::thread sampler;
  if (pid > 0)
    sampler = std::thread([&] {
      // Samples every 250 ms; every 20th tick, once per 5 s, goes into the timeline, which is read
      // only after the join.
      for (long tick = 0; sampling; ++tick) {
        const long now = RssKib(pid);
        rss_peak = std::max(rss_peak.load(), now);
        if (rss_warm < 0 && Clock::now() >= shared.warm) rss_warm = now;
        if (tick % 20 == 0) timeline.push_back(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });

  // One Stats per thread, merged later, so workers never share one.
  std::vector<Stats> stats(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  std::mutex finish_mutex;
  Clock::time_point last_finish = shared.start;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<Visitor*> mine;
      // Thread t handles slots t, t+threads and so on, one step each in turn. A thread may overrun
      // the deadline by one step.
      for (int i = t; i < sessions; i += threads) mine.push_back(visitors[static_cast<std::size_t>(i)].get());
      // With more threads than sessions, the extra threads end at once.
      if (mine.empty()) return;
      Stats& own = stats[static_cast<std::size_t>(t)];
      for (std::size_t i = 0; Clock::now() < shared.deadline; i = (i + 1) % mine.size()) {
        // An exception in one step, such as a JSON type error, is counted and the loop goes on.
        try {
          mine[i]->Act(own);
        } catch (const std::exception& e) {
          own.Unexpected("harness: exception", e.what());
        }
      }
      std::lock_guard guard(finish_mutex);
      // The latest finish of any thread marks the end of elapsed time, since threads overrun the
      // deadline.
      last_finish = std::max(last_finish, Clock::now());
    });
  for (auto& worker : workers) worker.join();
  // Resident size and CPU are read before the sampler stops.
  const long rss_end = pid > 0 ? RssKib(pid) : -1;
  const double server_cpu = pid > 0 ? CpuSeconds(pid) - server_cpu_start : 0;
  const double own_cpu = CpuSeconds(::getpid()) - own_cpu_start;
  sampling = false;
  if (sampler.joinable()) sampler.join();
  // Flushes so that verify finds every ledger line.
  ledger.Flush();

  Stats all;
  for (const auto& s : stats) all.Merge(s);
  // Rates divide by time from start, or from the end of the warm-up, to the last finish.
  const double elapsed = std::chrono::duration<double>(last_finish - shared.start).count();
  const double measured = std::chrono::duration<double>(last_finish - shared.warm).count();
  long requests = 0, requests_after = 0, server_errors = 0;
  std::vector<float> everything;
  std::printf("\n%-13s %9s %8s %9s %9s %9s %5s\n", "kind", "requests", "req/s", "p50 ms", "p99 ms", "max ms", "5xx");
  for (int k = 0; k < kKinds; ++k) {
    auto& v = all.ms[k];
    requests += static_cast<long>(v.size());
    requests_after += all.after_warmup[k];
    server_errors += all.server_errors[k];
    everything.insert(everything.end(), v.begin(), v.end());
    if (v.empty()) continue;
    // Sorted in place for the percentiles and the maximum.
    std::sort(v.begin(), v.end());
    std::printf("%-13s %9zu %8.1f %9.2f %9.2f %9.1f %5ld\n", kKindNames[k], v.size(),
                static_cast<double>(v.size()) / elapsed, Percentile(v, 0.5), Percentile(v, 0.99), v.back(),
                all.server_errors[k]);
  }
  std::sort(everything.begin(), everything.end());
  std::printf("%-13s %9ld %8.1f %9.2f %9.2f %9.1f %5ld\n", "all", requests, requests / elapsed,
              Percentile(everything, 0.5), Percentile(everything, 0.99), everything.empty() ? 0.0 : everything.back(),
              server_errors);
  std::printf("\nsessions=%d threads=%d seconds=%.1f warmup=%ld requests=%ld rps=%.1f rps_after_warmup=%.1f "
              "new_sessions=%ld expired=%ld server_errors=%ld\n",
              sessions, threads, elapsed, warmup, requests, requests / elapsed,
              measured > 0 ? requests_after / measured : 0.0, all.new_sessions, all.expired, server_errors);
  std::printf("cpu_seconds: server=%.1f harness=%.1f (over %.1f s on %u cores)\n", server_cpu, own_cpu, elapsed,
              std::thread::hardware_concurrency());
  long unexpected = 0;
  for (const auto& [what, entry] : all.unexpected) unexpected += entry.first;
  std::printf("unexpected=%ld\n", unexpected);
  for (const auto& [what, entry] : all.unexpected)
    std::printf("  %6ld  %s  e.g. %s\n", entry.first, what.c_str(), entry.second.c_str());
  if (pid > 0) {
    std::printf("rss_warm_kib=%ld rss_end_kib=%ld rss_peak_kib=%ld rss_ratio=%.3f (target <= 1.10)\n",
                rss_warm.load(), rss_end, rss_peak.load(),
                rss_warm > 0 ? static_cast<double>(rss_end) / static_cast<double>(rss_warm) : 0.0);
    std::string line;
    for (long kib : timeline) line += (line.empty() ? "" : ",") + std::to_string(kib / 1024);
    std::printf("rss_every_5s_mib=%s\n", line.c_str());
    // With a short session time-out, what stays once every session ended.
    const long idle = options.Number("idle", 0, 0, 600);
    if (idle > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      std::printf("rss_after_%lds_idle_kib=%ld\n", idle, RssKib(pid));
    }
  }
  // Exit status 1 when no request was made at all.
  return requests == 0 ? 1 : 0;
}

// ---- after the run ----

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

struct Row {
  // Optional so that NULL and an empty string can be told apart.
  std::optional<std::string> number, name, department, file;
};

// NULL gives nullopt. Otherwise the length comes from the column's byte count.
std::optional<std::string> Text(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string Show(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : "NULL"; }

// Reads the whole BZ table keyed by number, then the ledger, then checks each acknowledged change
// against both, plus the upload folder.
int Verify(const Options& options) {
  const std::string db_path = options.Need("db");
  const fs::path files = options.Need("files");
  StartWatchdog(static_cast<double>(options.Number("limit", 300, 10, 3600)));

  sqlite3* db = nullptr;
  // Read-only. Fails while the server still holds the file locked.
  Check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open " + db_path);
  std::multimap<std::string, Row> by_number;
  long rows = 0, blank_rows = 0;
  {
    sqlite3_stmt* stmt = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT 标准号, 标准名称, 使用部门, 文件名称 FROM BZ", -1, &stmt, nullptr), db,
          "select (is the database still locked?)");
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      Row row{Text(stmt, 0), Text(stmt, 1), Text(stmt, 2), Text(stmt, 3)};
      ++rows;
      // A row with all four columns NULL counts as blank.
      if (!row.number && !row.name && !row.department && !row.file) ++blank_rows;
      if (row.number) by_number.emplace(*row.number, row);
    }
    Check(rc, db, "read rows");
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);

  struct Add {
    std::vector<std::string> f;
    bool deleted = false;
  };
  std::vector<Add> adds;
  std::map<std::string, std::size_t> add_of;  // number -> index in adds
  std::vector<std::vector<std::string>> saves, deletions, uploads;
  std::map<std::pair<std::string, std::string>, long> last_save;  // slot, key -> sequence of its last attempt
  long blanks_expected = 0, ledger_lines = 0;
  {
    std::ifstream in(options.Need("ledger"));
    std::string line;
    while (std::getline(in, line)) {
      ++ledger_lines;
      const auto f = Split(line);
      if (f[0] == "add" && f.size() == 9) {
        // The add step was acknowledged but its post was not, so an empty row may remain.
        if (f[3] == "ack" && f[4] != "ack") ++blanks_expected;
        // Numbers are unique per slot and addition, so each maps to one ledger entry.
        add_of[f[5]] = adds.size();
        adds.push_back({f, false});
      } else if (f[0] == "blank" && f.size() == 4) {
        // An addition whose first step answered oddly may still have made its row.
        if (f[3] != "rejected") ++blanks_expected;
      } else if (f[0] == "save" && f.size() == 6) {
        // Keeps the highest sequence per slot and key, compared as a number.
        last_save[{f[1], f[4]}] = std::max(last_save[{f[1], f[4]}], std::atol(f[2].c_str()));
        saves.push_back(f);
      } else if (f[0] == "del" && f.size() == 5) {
        deletions.push_back(f);
        // Each slot writes its lines in order, so an addition is read before its own deletion.
        if (f[3] == "ack" && add_of.count(f[4])) adds[add_of[f[4]]].deleted = true;
      } else if (f[0] == "upload" && f.size() == 7) {
        uploads.push_back(f);
      } else {
        Fail("bad ledger line: " + line);
      }
    }
  }

  long failures = 0;
  auto report = [&](const std::string& what) {
    if (++failures <= 40) std::printf("  MISSING/WRONG: %s\n", what.c_str());
  };

  long adds_acked = 0, adds_present = 0, adds_deleted = 0, adds_unacked = 0, adds_unacked_present = 0;
  long department_null = 0;
  for (const auto& add : adds) {
    const auto& f = add.f;
    const auto range = by_number.equal_range(f[5]);
    const long found = std::distance(range.first, range.second);
    // Unacknowledged additions are not failures; they are only counted, along with how many made
    // it into the table.
    if (f[4] != "ack") {
      ++adds_unacked;
      if (found > 0) ++adds_unacked_present;
      continue;
    }
    ++adds_acked;
    if (add.deleted) {
      ++adds_deleted;
      continue;  // checked with the deletions
    }
    // An acknowledged addition that was not deleted later must be in exactly one row.
    if (found != 1) {
      report("acknowledged addition " + f[5] + " is in " + std::to_string(found) + " rows");
      continue;
    }
    const Row& row = range.first->second;
    if (row.name != f[6] || row.file != f[7]) {
      report("addition " + f[5] + " holds name " + Show(row.name) + ", file " + Show(row.file));
      continue;
    }
    if (row.department != f[8]) {
      // Told apart: the first choice is shown for an empty field.
      if (!row.department && f[8] == kDepartments[0]) {
        // Counted apart rather than reported as wrong.
        ++department_null;
      } else {
        report("addition " + f[5] + " holds department " + Show(row.department) + ", posted '" + f[8] + "'");
        continue;
      }
    }
    ++adds_present;
  }

  long deletions_acked = 0, deletions_still_there = 0;
  for (const auto& f : deletions) {
    if (f[3] != "ack") continue;
    ++deletions_acked;
    // After an acknowledged deletion, no row with that number may remain.
    if (by_number.count(f[4])) {
      ++deletions_still_there;
      report("acknowledged deletion of " + f[4] + ": the row is still there");
    }
  }

  long saves_acked = 0, saves_present = 0, saves_superseded = 0;
  for (const auto& f : saves) {
    if (f[3] != "ack") continue;
    ++saves_acked;
    // Only a slot's last save of a record is checked; earlier ones were overwritten by that same
    // slot.
    if (last_save[{f[1], f[4]}] != std::atol(f[2].c_str())) {
      ++saves_superseded;  // the same slot saved this record again later
      continue;
    }
    const auto range = by_number.equal_range(f[4]);
    if (std::distance(range.first, range.second) != 1) {
      report("saved record " + f[4] + " is in " + std::to_string(std::distance(range.first, range.second)) +
             " rows");
    } else if (range.first->second.name != f[5]) {
      report("acknowledged save of " + f[4] + " = '" + f[5] + "': the row holds " + Show(range.first->second.name));
    } else {
      ++saves_present;
    }
  }

  long uploads_acked = 0, uploads_whole = 0, uploads_unacked = 0;
  std::set<std::string> named;
  for (const auto& f : uploads) {
    // Every logged file name, acknowledged or not, is excluded from the stray count.
    named.insert(f[4]);
    if (f[3] != "ack") {
      ++uploads_unacked;
      continue;
    }
    ++uploads_acked;
    const std::size_t size = std::strtoull(f[5].c_str(), nullptr, 10);
    // Rebuilds the expected bytes from the logged seed and size.
    const std::string expected = RandomBytes(std::strtoull(f[6].c_str(), nullptr, 10), size);
    std::ifstream in(files / f[4], std::ios::binary);
    if (!in) {
      report("acknowledged upload " + f[4] + " is not in " + files.string());
      continue;
    }
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got != expected) {
      // Finds the first byte where the file and the expected bytes differ.
      std::size_t at = 0;
      while (at < std::min(got.size(), expected.size()) && got[at] == expected[at]) ++at;
      report("upload " + f[4] + " differs: " + std::to_string(got.size()) + " of " + std::to_string(size) +
             " bytes, first difference at " + std::to_string(at));
      continue;
    }
    ++uploads_whole;
  }
  long stray = 0;
  std::string stray_names;
  std::error_code ec;
  // Errors stop the walk through ec instead of throwing. Files absent from the ledger are counted,
  // and the first 5 names are listed.
  for (const auto& entry : fs::recursive_directory_iterator(files, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), files).string();
    if (named.count(name)) continue;
    ++stray;
    if (stray <= 5) stray_names += " " + name;
  }

  std::printf("ledger_lines=%ld rows=%ld blank_rows=%ld (additions whose save was not acknowledged: %ld)\n",
              ledger_lines, rows, blank_rows, blanks_expected);
  std::printf("additions: acknowledged=%ld present=%ld deleted_after=%ld not_acknowledged=%ld (of which in the "
              "table %ld)\n",
              adds_acked, adds_present, adds_deleted, adds_unacked, adds_unacked_present);
  if (department_null > 0)
    std::printf("additions posted with department '%s' stored as NULL: %ld (the form shows that first choice for "
                "an empty field, so it is never sent as a change)\n",
                kDepartments[0], department_null);
  std::printf("deletions: acknowledged=%ld row_still_there=%ld\n", deletions_acked, deletions_still_there);
  std::printf("saves: acknowledged=%ld present=%ld superseded_by_own_later_save=%ld\n", saves_acked, saves_present,
              saves_superseded);
  std::printf("uploads: acknowledged=%ld whole=%ld not_acknowledged=%ld files_not_uploaded_by_us=%ld%s\n",
              uploads_acked, uploads_whole, uploads_unacked, stray, stray_names.c_str());
  std::printf("verify: %s (%ld missing or wrong)\n", failures == 0 ? "OK" : "FAILED", failures);
  // Exit status 1 on any missing or wrong item, including those past the 40 printed.
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s prepare|run|verify [--option value]...\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    // Every option needs a value, so a trailing "--x" fails.
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) Fail("expected --option value, got " + key);
    options.values[key.substr(2)] = argv[++i];
  }
  // Line-buffered stdout makes each report line appear at once, even when piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (command == "prepare") return Prepare(options);
    if (command == "run") return Run(options);
    if (command == "verify") return Verify(options);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  Fail("unknown command " + command);
}
