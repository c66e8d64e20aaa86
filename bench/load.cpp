// Load client of bench/run.sh. One blocking keep-alive connection per
// thread, bodies read in large pieces and dropped unless needed, so that
// the client costs little beside the server on a small machine. Talks
// to 127.0.0.1 only; every loop ends on a count or a deadline, and a
// watchdog ends the process if the server stops answering.
//
//   load freeport
//   load latency    --port P [--number KW] [--name KW] [--repeat N]
//   load throughput --port P [--number KW] [--name KW] [--sessions N] [--seconds S]
//   load distinct   --port P --keywords FILE [--sessions N] [--seconds S]
//   load get        --port P [--path /] [--clients N] [--count N] [--seconds S] [--expect-cookie 1]
//                   [--agent-bytes N] [--new-connection 1]
// throughput and get take --tls 1 (HTTPS) and, with it, --tls-resume 1.
//   load save       --port P [--path /] --out FILE
//   load ordinary   --port P --ready-file F --stop-file F [--sessions N] [--pause-ms MS] [--seconds S]
//                   [--number KW]
//   load probe      --port P --stop-file F --out FILE [--sessions N] [--pause-ms MS] [--seconds S]
//                   [--number KW]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/args.h"
#include "common/http_client.h"
#include "common/page_text.h"
#include "common/watchdog.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// agent_bytes > 0 pads the User-Agent to that length, as a hostile client may.
std::string GetRequest(unsigned short port, const std::string& path, std::size_t agent_bytes = 0) {
  std::string agent = "norvaly-bench";
  if (agent_bytes > agent.size()) agent += std::string(agent_bytes - agent.size(), 'x');
  RequestHead head = GetHead(path);
  head.agent = agent;
  return Request(port, head);
}

std::string SearchRequest(unsigned short port, const Session& session, const std::string& number,
                          const std::string& name) {
  return EventRequest(port, session, "IWBUTTON1",
                      "{\"IWEDIT1\":" + JsonString(number) + ",\"IWEDIT2\":" + JsonString(name) + "}");
}

// Rows in the grid script, as escaped inside the answer's JSON.
long long CountRows(const std::string& body) {
  long long rows = 0;
  const std::string marker = "{no:\\\"";
  for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker, at + marker.size())) ++rows;
  return rows;
}

// A port nothing listens on now, for the anchor's server.
int FreePort(const Args&) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    Fail("no free port");
  ::close(fd);
  std::printf("%u\n", ntohs(address.sin_port));
  return 0;
}

int Latency(const Args& options) {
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
  if (!connection.Exchange(request, reply) || !OpsAnswer(reply)) {
    std::fprintf(stderr, "load: search failed (status %d): %.200s\n", reply.status, reply.body.c_str());
    return 1;
  }
  const long long rows = CountRows(reply.body);
  const std::size_t bytes = reply.bytes;
  std::vector<double> times;
  long errors = 0;
  for (long i = 0; i < repeat; ++i) {
    const auto start = Clock::now();
    const bool ok = connection.Exchange(request, reply, 64) && OpsAnswer(reply);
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

// The measured window: opens once every thread is ready, closes at the
// deadline, and lasts until the last thread ended.
class Window {
 public:
  Window(long threads, long seconds) : seconds_(seconds), ready_(threads, Opener{this}) {}
  void Wait() { ready_.arrive_and_wait(); }
  bool Open() const { return Clock::now() < deadline_; }
  void Finish() {
    std::lock_guard guard(mutex_);
    last_finish_ = std::max(last_finish_, Clock::now());
  }
  double Seconds() const { return std::chrono::duration<double>(last_finish_ - start_).count(); }

 private:
  struct Opener {
    Window* window;
    void operator()() noexcept {
      window->start_ = Clock::now();
      window->deadline_ = window->start_ + std::chrono::seconds(window->seconds_);
    }
  };
  long seconds_;
  Clock::time_point start_, deadline_, last_finish_;
  std::mutex mutex_;
  std::barrier<Opener> ready_;
};

void RunThreads(long count, const std::function<void(long)>& body) {
  std::vector<std::thread> threads;
  for (long t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (auto& thread : threads) thread.join();
}

// The search to repeat, once a new session answered it in full; sets the
// row count when asked.
std::optional<std::string> ReadySearch(Connection& connection, unsigned short port, const std::string& number,
                                       const std::string& name, std::atomic<long long>* rows) {
  auto session = OpenSession(connection, port);
  if (!session) return std::nullopt;
  std::string request = SearchRequest(port, *session, number, name);
  Reply reply;
  if (!connection.Exchange(request, reply) || !OpsAnswer(reply)) return std::nullopt;
  if (rows) *rows = CountRows(reply.body);
  return request;
}

// HTTPS when asked for, before any connection is opened.
void ChooseTls(const Args& options) {
  if (!options.Get("tls").empty()) UseTls(!options.Get("tls-resume").empty());
}

int Throughput(const Args& options) {
  ChooseTls(options);
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long sessions = options.Number("sessions", 64, 1, 1024);
  const long seconds = options.Number("seconds", 15, 1, 600);
  StartWatchdog(seconds + options.Number("limit", 120, 1, 3600));
  const std::string number = options.Get("number"), name = options.Get("name");

  std::atomic<long> requests{0}, errors{0}, setup_failures{0};
  std::atomic<long long> rows{-1};
  Window window(sessions, seconds);
  RunThreads(sessions, [&](long t) {
    Connection connection(port);
    const auto request = ReadySearch(connection, port, number, name, t == 0 ? &rows : nullptr);
    if (!request) ++setup_failures;
    window.Wait();
    if (!request) return;
    Reply reply;
    long done = 0, failed = 0;
    while (window.Open()) {
      if (connection.Exchange(*request, reply, 64) && OpsAnswer(reply)) ++done;
      else ++failed;
    }
    requests += done;
    errors += failed;
    window.Finish();
  });
  const double elapsed = window.Seconds();
  std::printf("requests=%ld seconds=%.3f rps=%.1f errors=%ld setup_failures=%ld rows=%lld\n", requests.load(),
              elapsed, elapsed > 0 ? requests / elapsed : 0.0, errors.load(), setup_failures.load(), rows.load());
  return setup_failures == sessions ? 1 : 0;
}

std::vector<std::string> ReadKeywords(const std::string& path) {
  std::ifstream in(path);
  if (!in) Fail("cannot read " + path);
  std::vector<std::string> keywords;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) keywords.push_back(line);
  return keywords;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// Number keywords, every request another one: session t searches keywords
// t, t + n, t + 2n, ... in turn, so no two sessions ever ask for the same
// result and none is answered from another's.
int Distinct(const Args& options) {
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long sessions = options.Number("sessions", 64, 1, 1024);
  const long seconds = options.Number("seconds", 15, 1, 600);
  StartWatchdog(seconds + options.Number("limit", 120, 1, 3600));
  const std::vector<std::string> keywords = ReadKeywords(options.Get("keywords"));
  if (keywords.size() < static_cast<std::size_t>(sessions)) Fail("fewer keywords than sessions");

  std::atomic<long> requests{0}, errors{0}, setup_failures{0};
  std::mutex mutex;
  std::vector<double> latencies;
  Window window(sessions, seconds);
  RunThreads(sessions, [&](long t) {
    Connection connection(port);
    const auto session = OpenSession(connection, port);
    std::vector<std::string> mine;
    for (std::size_t k = static_cast<std::size_t>(t); session && k < keywords.size(); k += sessions)
      mine.push_back(SearchRequest(port, *session, keywords[k], ""));
    if (!session) ++setup_failures;
    window.Wait();
    if (!session) return;
    Reply reply;
    std::vector<double> own;
    long failed = 0;
    for (std::size_t i = 0; window.Open(); ++i) {
      const auto start = Clock::now();
      if (connection.Exchange(mine[i % mine.size()], reply, 64) && OpsAnswer(reply))
        own.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      else
        ++failed;
    }
    requests += static_cast<long>(own.size());
    errors += failed;
    window.Finish();
    std::lock_guard guard(mutex);
    latencies.insert(latencies.end(), own.begin(), own.end());
  });
  std::sort(latencies.begin(), latencies.end());
  const double elapsed = window.Seconds();
  std::printf("requests=%ld seconds=%.3f rps=%.1f errors=%ld setup_failures=%ld keywords=%zu p50_ms=%.2f p99_ms=%.2f\n",
              requests.load(), elapsed, elapsed > 0 ? requests / elapsed : 0.0, errors.load(), setup_failures.load(),
              keywords.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99));
  return setup_failures == sessions ? 1 : 0;
}

// With --new-connection every request has a connection of its own: connect,
// (handshake,) one request, close.
int Get(const Args& options) {
  ChooseTls(options);
  const bool new_connection = !options.Get("new-connection").empty();
  const auto port = static_cast<unsigned short>(options.Number("port", 0, 1, 65535));
  const long clients = options.Number("clients", 8, 1, 1024);
  const long count = options.Number("count", 1'000'000, 1, 10'000'000);
  const long seconds = options.Number("seconds", 60, 1, 600);
  StartWatchdog(seconds + options.Number("limit", 120, 1, 3600));
  const bool expect_cookie = !options.Get("expect-cookie").empty();
  const std::string request =
      GetRequest(port, options.Get("path", "/"), options.Number("agent-bytes", 0, 0, 64 * 1024));

  std::atomic<long> claimed{0}, requests{0}, errors{0}, unavailable{0};
  std::atomic<std::size_t> bytes{0};
  Window window(clients, seconds);
  RunThreads(clients, [&](long) {
    Connection connection(port);
    Reply reply;
    window.Wait();
    long done = 0, failed = 0, refused = 0;
    std::size_t got = 0;
    while (window.Open() && claimed++ < count) {
      if (connection.Exchange(request, reply, 0) && reply.status == 200 && (!expect_cookie || !reply.cookie.empty())) {
        ++done;
        got += reply.bytes;
        if (new_connection) connection.Close();
      } else {
        ++failed;
        if (reply.status == 503) ++refused;
      }
    }
    requests += done;
    errors += failed;
    unavailable += refused;
    bytes += got;
    window.Finish();
  });
  const double elapsed = window.Seconds();
  std::printf("requests=%ld seconds=%.3f rps=%.1f errors=%ld unavailable=%ld bytes_per_request=%zu resumed=%ld\n",
              requests.load(), elapsed, elapsed > 0 ? requests / elapsed : 0.0, errors.load(), unavailable.load(),
              requests ? bytes.load() / static_cast<std::size_t>(requests.load()) : 0, TlsResumed());
  return requests == 0 ? 1 : 0;
}

int Save(const Args& options) {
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

// What ordinary and probe share: sessions searching at a steady pace, each
// after its pause, until a stop file appears or the seconds run out.
struct SteadySearches {
  unsigned short port;
  long sessions;
  long seconds;
  std::chrono::milliseconds pause;
  std::string stop_file;
};

SteadySearches ReadSteadySearches(const Args& options, long sessions, long max_sessions, long pause_ms) {
  return {static_cast<unsigned short>(options.Number("port", 0, 1, 65535)),
          options.Number("sessions", sessions, 1, max_sessions), options.Number("seconds", 600, 1, 3600),
          std::chrono::milliseconds(options.Number("pause-ms", pause_ms, 0, 60'000)), options.Get("stop-file")};
}

// Runs until the stop file appears or the deadline passes, then stops the sessions and waits for them.
void RunUntilStopFile(const std::string& stop_file, Clock::time_point deadline, std::atomic<bool>& stop,
                      std::vector<std::thread>& threads) {
  while (!stop && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = std::filesystem::exists(stop_file);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
}

// Sessions of ordinary visitors, opened first, each searching at a steady
// pace while something else loads the server; ends when the stop file
// appears (or at the deadline) and says how many of their requests failed.
int Ordinary(const Args& options) {
  const auto [port, sessions, seconds, pause, stop_file] = ReadSteadySearches(options, 64, 1024, 200);
  const std::string ready_file = options.Get("ready-file");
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
        if (!connection.Exchange(request, reply, 256) || !OpsAnswer(reply)) {
          ++failed;
          if (reply.status == 503) ++unavailable;
        }
        std::this_thread::sleep_for(pause);
      }
    });
  RunUntilStopFile(stop_file, deadline, stop, threads);
  std::printf("requests=%ld failed=%ld unavailable=%ld setup_failures=%ld\n", requests.load(), failed.load(),
              unavailable.load(), setup_failures.load());
  return 0;
}

// Sessions searching at a steady pace until the stop file appears; writes
// each search's wall-clock start (ns) and time (ms), so that a script can
// cut the run into windows (before and during something else).
int Probe(const Args& options) {
  const auto [port, sessions, seconds, pause, stop_file] = ReadSteadySearches(options, 4, 256, 20);
  const std::string out = options.Get("out");
  if (stop_file.empty() || out.empty()) {
    std::fprintf(stderr, "load: probe needs --stop-file and --out\n");
    return 2;
  }
  StartWatchdog(seconds + options.Number("limit", 120, 1, 3600));
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<bool> stop{false};
  std::atomic<long> failed{0};
  std::mutex mutex;
  std::vector<std::pair<long long, double>> samples;
  std::vector<std::thread> threads;
  for (long t = 0; t < sessions; ++t)
    threads.emplace_back([&] {
      Connection connection(port);
      auto session = OpenSession(connection, port);
      if (!session) return void(++failed);
      const std::string request = SearchRequest(port, *session, options.Get("number"), "");
      Reply reply;
      while (!stop && Clock::now() < deadline) {
        const auto wall = std::chrono::system_clock::now().time_since_epoch();
        const auto start = Clock::now();
        const bool ok = connection.Exchange(request, reply, 64) && OpsAnswer(reply);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!ok) ++failed;
        std::lock_guard guard(mutex);
        samples.emplace_back(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count(), ms);
        std::this_thread::sleep_for(pause);
      }
    });
  RunUntilStopFile(stop_file, deadline, stop, threads);
  std::ofstream file(out);
  for (const auto& [at, ms] : samples) file << at << ' ' << ms << '\n';
  std::printf("searches=%zu failed=%ld\n", samples.size(), failed.load());
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return RunCommand("load", argc, argv,
                    {{"freeport", FreePort},
                     {"latency", Latency},
                     {"throughput", Throughput},
                     {"distinct", Distinct},
                     {"get", Get},
                     {"save", Save},
                     {"ordinary", Ordinary},
                     {"probe", Probe}});
}
