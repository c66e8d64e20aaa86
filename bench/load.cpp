// Load client of bench/run.sh. One blocking keep-alive connection per
// thread, bodies read in large pieces and dropped unless needed, so that
// the client costs little beside the server on a small machine. Talks
// to 127.0.0.1 only; every loop ends on a count or a deadline, and a
// watchdog ends the process if the server stops answering.
//
//   load freeport
//   load latency    --port P [--number KW] [--name KW] [--repeat N]
//   load throughput --port P [--number KW] [--name KW] [--sessions N] [--seconds S]
//   load get        --port P [--path /] [--clients N] [--count N] [--seconds S] [--expect-cookie 1]
//                   [--agent-bytes N]
//   load save       --port P [--path /] --out FILE
//   load ordinary   --port P --ready-file F --stop-file F [--sessions N] [--pause-ms MS] [--seconds S]
//                   [--number KW]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kCookieName = "velmish";

struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  long Number(const std::string& key, long fallback, long low, long high) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    long value = std::strtol(it->second.c_str(), nullptr, 10);
    if (value < low || value > high) {
      std::fprintf(stderr, "load: --%s must be %ld..%ld\n", key.c_str(), low, high);
      std::exit(2);
    }
    return value;
  }
};

// Ends the process when a run overstays its plan: blocking reads have no
// time-out of their own.
void StartWatchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "load: no end after %.0f s, giving up\n", seconds);
    std::_Exit(3);
  }).detach();
}

struct Reply {
  int status = 0;
  std::string cookie;  // value of kCookieName in Set-Cookie, if any
  std::string body;    // up to the kept length
  std::size_t bytes = 0;
};

// A bare HTTP/1.1 reader: answers come one at a time and state their length
// (both the server and nginx do), so a body nobody looks at is dropped in
// the kernel in a few large reads.
class Connection {
 public:
  explicit Connection(unsigned short port) : port_(port), socket_(io_), buffer_(1 << 20) {}

  // False on any transport or framing error; the next call reconnects.
  bool Exchange(const std::string& request, Reply& reply, std::size_t keep = SIZE_MAX) {
    reply = Reply{};
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      begin_ = end_ = 0;
      socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port_), ec);
      if (ec) return Drop();
      socket_.set_option(tcp::no_delay(true), ec);
    }
    net::write(socket_, net::buffer(request), ec);
    if (ec) return Drop();

    std::size_t header_end;
    for (;;) {
      std::string_view seen(buffer_.data() + begin_, end_ - begin_);
      header_end = seen.find("\r\n\r\n");
      if (header_end != std::string_view::npos) break;
      if (seen.size() > 64 * 1024 || !Fill()) return Drop();
    }
    std::string_view head(buffer_.data() + begin_, header_end);
    begin_ += header_end + 4;
    std::optional<std::size_t> length;
    bool close = false;
    if (head.substr(0, 9) != "HTTP/1.1 " || head.size() < 12) return Drop();
    reply.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
      const std::size_t next = head.find("\r\n", at + 2);
      std::string_view line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      at = next;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = Lower(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      } else if (name == "connection") {
        close = Lower(value) == "close";
      } else if (name == "set-cookie") {
        const std::string prefix = std::string(kCookieName) + "=";
        if (value.substr(0, prefix.size()) == prefix) {
          value.remove_prefix(prefix.size());
          reply.cookie = std::string(value.substr(0, value.find(';')));
        }
      } else if (name == "transfer-encoding") {
        return Drop();
      }
    }
    if (!length) return Drop();
    std::size_t remaining = *length;
    for (;;) {
      const std::size_t n = std::min(remaining, end_ - begin_);
      if (reply.body.size() < keep) reply.body.append(buffer_.data() + begin_, std::min(n, keep - reply.body.size()));
      begin_ += n;
      remaining -= n;
      reply.bytes += n;
      if (remaining == 0) break;
      if (reply.body.size() >= keep) {
        if (!Discard(remaining, reply.bytes)) return Drop();
        break;
      }
      if (!Fill()) return Drop();
    }
    if (close) Drop();
    return true;
  }

 private:
  static std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }

  bool Fill() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(buffer_.data() + end_, buffer_.size() - end_), ec);
    if (ec) return false;
    end_ += n;
    return true;
  }

  // The kernel drops the bytes without copying them out (Linux, TCP), which
  // keeps the client's share of two cores small.
  bool Discard(std::size_t count, std::size_t& bytes) {
    while (count > 0) {
      const ssize_t n = ::recv(socket_.native_handle(), buffer_.data(), std::min(count, buffer_.size()), MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      count -= static_cast<std::size_t>(n);
      bytes += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool Drop() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return false;
  }

  unsigned short port_;
  net::io_context io_;
  tcp::socket socket_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

std::string HostHeader(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

// agent_bytes > 0 pads the User-Agent to that length, as a hostile client may.
std::string GetRequest(unsigned short port, const std::string& path, std::size_t agent_bytes = 0) {
  std::string agent = "norvaly-bench";
  if (agent_bytes > agent.size()) agent += std::string(agent_bytes - agent.size(), 'x');
  return "GET " + path + " HTTP/1.1\r\nHost: " + HostHeader(port) + "\r\nUser-Agent: " + agent +
         "\r\nAccept: text/html\r\n\r\n";
}

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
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
  out += '"';
}

struct Session {
  std::string cookie, token;
};

// A new session: the query page without a cookie, as a browser's first visit.
std::optional<Session> OpenSession(Connection& connection, unsigned short port) {
  Reply reply;
  if (!connection.Exchange(GetRequest(port, "/"), reply) || reply.status != 200 || reply.cookie.empty())
    return std::nullopt;
  const std::string marker = "data-iw-token=\"";
  const auto at = reply.body.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = reply.body.find('"', start);
  if (end == std::string::npos) return std::nullopt;
  return Session{reply.cookie, reply.body.substr(start, end - start)};
}

std::string SearchRequest(unsigned short port, const Session& session, const std::string& number,
                          const std::string& name) {
  std::string body = "{\"token\":";
  AppendJsonString(body, session.token);
  body += ",\"control\":\"IWBUTTON1\",\"event\":\"click\",\"values\":{\"IWEDIT1\":";
  AppendJsonString(body, number);
  body += ",\"IWEDIT2\":";
  AppendJsonString(body, name);
  body += "},\"params\":{}}";
  return "POST /$/event HTTP/1.1\r\nHost: " + HostHeader(port) + "\r\nUser-Agent: norvaly-bench\r\nCookie: " +
         kCookieName + "=" + session.cookie +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The answer's keys come sorted, so an error would come first; a search
// that worked answers with its operations.
bool SearchAnswered(const Reply& reply) {
  return reply.status == 200 && reply.body.rfind("{\"error\"", 0) != 0 &&
         reply.body.find("\"ops\":") != std::string::npos;
}

// Rows in the grid script, as escaped inside the answer's JSON.
long long CountRows(const std::string& body) {
  long long rows = 0;
  const std::string marker = "{no:\\\"";
  for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker, at + marker.size())) ++rows;
  return rows;
}

int FreePort() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  std::printf("%u\n", acceptor.local_endpoint().port());
  return 0;
}

int Latency(const Options& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long repeat = options.Number("repeat", 15, 1, 10000);
  StartWatchdog(options.Number("limit", 300, 1, 3600));
  Connection connection(port);
  auto session = OpenSession(connection, port);
  if (!session) {
    std::fprintf(stderr, "load: could not open a session\n");
    return 1;
  }
  const std::string request = SearchRequest(port, *session, options.Get("number"), options.Get("name"));
  Reply reply;
  // Warm-up, which also checks the answer in full.
  if (!connection.Exchange(request, reply) || !SearchAnswered(reply)) {
    std::fprintf(stderr, "load: search failed (status %d): %.200s\n", reply.status, reply.body.c_str());
    return 1;
  }
  const long long rows = CountRows(reply.body);
  const std::size_t bytes = reply.bytes;
  std::vector<double> times;
  long errors = 0;
  for (long i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    const bool ok = connection.Exchange(request, reply, 64) && SearchAnswered(reply);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ok) times.push_back(ms);
    else ++errors;
  }
  if (times.empty()) return 1;
  std::string samples;
  for (double ms : times) {
    if (!samples.empty()) samples += ',';
    samples += std::to_string(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("median_ms=%.3f min_ms=%.3f runs=%zu rows=%lld bytes=%zu errors=%ld samples_ms=%s\n",
              times[times.size() / 2], times.front(), times.size(), rows, bytes, errors, samples.c_str());
  return 0;
}

int Throughput(const Options& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long sessions = options.Number("sessions", 64, 1, 1024);
  const long seconds = options.Number("seconds", 15, 1, 600);
  StartWatchdog(seconds + options.Number("limit", 120, 1, 3600));
  const std::string number = options.Get("number"), name = options.Get("name");

  std::atomic<long> requests{0}, errors{0}, setup_failures{0};
  std::atomic<long long> rows{-1};
  Clock::time_point start, deadline;
  std::barrier ready(sessions, [&]() noexcept {
    start = Clock::now();
    deadline = start + std::chrono::seconds(seconds);
  });
  std::mutex finish_mutex;
  Clock::time_point last_finish;
  std::vector<std::thread> threads;
  for (long t = 0; t < sessions; ++t)
    threads.emplace_back([&, t] {
      Connection connection(port);
      auto session = OpenSession(connection, port);
      std::string request;
      if (session) {
        request = SearchRequest(port, *session, number, name);
        Reply reply;
        if (connection.Exchange(request, reply) && SearchAnswered(reply)) {
          if (t == 0) rows = CountRows(reply.body);
        } else {
          session.reset();
        }
      }
      if (!session) ++setup_failures;
      ready.arrive_and_wait();
      if (!session) return;
      Reply reply;
      long done = 0, failed = 0;
      while (Clock::now() < deadline) {
        if (connection.Exchange(request, reply, 64) && SearchAnswered(reply)) ++done;
        else ++failed;
      }
      requests += done;
      errors += failed;
      std::lock_guard guard(finish_mutex);
      last_finish = std::max(last_finish, Clock::now());
    });
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(last_finish - start).count();
  std::printf("requests=%ld seconds=%.3f rps=%.1f errors=%ld setup_failures=%ld rows=%lld\n", requests.load(),
              elapsed, elapsed > 0 ? requests / elapsed : 0.0, errors.load(), setup_failures.load(), rows.load());
  return setup_failures == sessions ? 1 : 0;
}

int Get(const Options& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long clients = options.Number("clients", 8, 1, 1024);
  const long count = options.Number("count", 1'000'000, 1, 10'000'000);
  const long seconds = options.Number("seconds", 60, 1, 600);
  StartWatchdog(seconds + options.Number("limit", 120, 1, 3600));
  const std::string path = options.Get("path", "/");
  const bool expect_cookie = !options.Get("expect-cookie").empty();
  const std::string request = GetRequest(port, path, options.Number("agent-bytes", 0, 0, 64 * 1024));

  std::atomic<long> claimed{0}, requests{0}, errors{0}, unavailable{0};
  std::atomic<std::size_t> bytes{0};
  Clock::time_point start, deadline;
  std::barrier ready(clients, [&]() noexcept {
    start = Clock::now();
    deadline = start + std::chrono::seconds(seconds);
  });
  std::mutex finish_mutex;
  Clock::time_point last_finish;
  std::vector<std::thread> threads;
  for (long t = 0; t < clients; ++t)
    threads.emplace_back([&] {
      Connection connection(port);
      Reply reply;
      ready.arrive_and_wait();
      long done = 0, failed = 0, refused = 0;
      std::size_t got = 0;
      while (Clock::now() < deadline && claimed++ < count) {
        const bool ok = connection.Exchange(request, reply, 0) && reply.status == 200 &&
                        (!expect_cookie || !reply.cookie.empty());
        if (ok) {
          ++done;
          got += reply.bytes;
        } else {
          ++failed;
          if (reply.status == 503) ++refused;
        }
      }
      requests += done;
      errors += failed;
      unavailable += refused;
      bytes += got;
      std::lock_guard guard(finish_mutex);
      last_finish = std::max(last_finish, Clock::now());
    });
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(last_finish - start).count();
  std::printf("requests=%ld seconds=%.3f rps=%.1f errors=%ld unavailable=%ld bytes_per_request=%zu\n",
              requests.load(), elapsed, elapsed > 0 ? requests / elapsed : 0.0, errors.load(), unavailable.load(),
              requests ? bytes.load() / static_cast<std::size_t>(requests.load()) : 0);
  return requests == 0 ? 1 : 0;
}

int Save(const Options& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const std::string out = options.Get("out");
  if (out.empty()) {
    std::fprintf(stderr, "load: save needs --out FILE\n");
    return 2;
  }
  StartWatchdog(options.Number("limit", 60, 1, 3600));
  Connection connection(port);
  Reply reply;
  if (!connection.Exchange(GetRequest(port, options.Get("path", "/")), reply) || reply.status != 200) {
    std::fprintf(stderr, "load: could not fetch the page (status %d)\n", reply.status);
    return 1;
  }
  std::ofstream(out, std::ios::binary) << reply.body;
  std::printf("bytes=%zu\n", reply.body.size());
  return 0;
}

// Sessions of ordinary visitors, opened first, each searching at a steady
// pace while something else loads the server; ends when the stop file
// appears (or at the deadline) and says how many of their requests failed.
int Ordinary(const Options& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long sessions = options.Number("sessions", 64, 1, 1024);
  const long seconds = options.Number("seconds", 600, 1, 3600);
  const auto pause = std::chrono::milliseconds(options.Number("pause-ms", 200, 0, 60'000));
  const std::string ready_file = options.Get("ready-file"), stop_file = options.Get("stop-file");
  if (ready_file.empty() || stop_file.empty()) {
    std::fprintf(stderr, "load: ordinary needs --ready-file and --stop-file\n");
    return 2;
  }
  StartWatchdog(seconds + options.Number("limit", 120, 1, 3600));
  const std::string number = options.Get("number");
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0}, failed{0}, unavailable{0}, setup_failures{0};
  std::barrier ready(sessions, [&]() noexcept { std::ofstream(ready_file) << "ready\n"; });
  std::vector<std::thread> threads;
  for (long t = 0; t < sessions; ++t)
    threads.emplace_back([&] {
      Connection connection(port);
      auto session = OpenSession(connection, port);
      if (!session) ++setup_failures;
      ready.arrive_and_wait();
      if (!session) return;
      const std::string request = SearchRequest(port, *session, number, "");
      Reply reply;
      while (!stop && Clock::now() < deadline) {
        ++requests;
        if (!connection.Exchange(request, reply, 256) || !SearchAnswered(reply)) {
          ++failed;
          if (reply.status == 503) ++unavailable;
        }
        std::this_thread::sleep_for(pause);
      }
    });
  while (!stop && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = std::filesystem::exists(stop_file);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  std::printf("requests=%ld failed=%ld unavailable=%ld setup_failures=%ld\n", requests.load(), failed.load(),
              unavailable.load(), setup_failures.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s freeport|latency|throughput|get|save|ordinary [--option value]...\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "load: expected --option value, got %s\n", key.c_str());
      return 2;
    }
    options.values[key.substr(2)] = argv[++i];
  }
  try {
    if (command == "freeport") return FreePort();
    if (command == "latency") return Latency(options);
    if (command == "throughput") return Throughput(options);
    if (command == "get") return Get(options);
    if (command == "save") return Save(options);
    if (command == "ordinary") return Ordinary(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "load: unknown command %s\n", command.c_str());
  return 2;
}
