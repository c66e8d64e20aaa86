// The real server as a child process on a free port, and a small client.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/db.h"

namespace support {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Starts the program as a child process with its output and standard input on pipes, and reads the
// port it chose; the destructor stops it.
class Server {
 public:
  // file_size_limit: bytes any file of the server may grow to (RLIMIT_FSIZE);
  // open_files_limit: descriptors it may hold (RLIMIT_NOFILE); program: the
  // executable to start (a copy placed in the working folder makes the
  // layout where program and data share one wwwroot).
  Server(const fs::path& workdir, std::vector<std::string> args = {}, long file_size_limit = 0,
         long open_files_limit = 0, std::string program = NORVALY_BINARY) {
    // out carries the child's stdout and stderr to the test; in carries console lines typed by the
    // test to the child.
    int out[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      dup2(in[0], 0);
      close(out[0]);
      close(in[1]);
      // 127 marks a child that could not start, the same as a failed execv.
      if (chdir(workdir.c_str()) != 0) _exit(127);
      if (file_size_limit > 0) {
        // Soft and hard limits are both set, so the server cannot raise them again.
        rlimit limit{static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (open_files_limit > 0) {
        rlimit limit{static_cast<rlim_t>(open_files_limit), static_cast<rlim_t>(open_files_limit)};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      std::vector<std::string> all = {program};
      // Without an argument exactly equal to "--port", "--port 0" goes first, so the system picks
      // a free port and parallel tests do not clash.
      if (std::find(args.begin(), args.end(), "--port") == args.end()) args.insert(args.begin(), {"--port", "0"});
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    // The parent closes the child's ends so that read reports end of file once the child exits.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
    std::smatch m;
    const std::regex listening("listening on port (\\d+)"), failed("failed to open port");
    // Each line may take up to 20 s. The loop ends on the listening line, the failure line, a
    // silent spell or a closed pipe; in the last three cases port_ stays 0.
    while (auto line = ReadLine(std::chrono::seconds(20))) {
      if (std::regex_search(*line, m, listening)) {
        port_ = static_cast<unsigned short>(std::stoi(m[1]));
        break;
      }
      if (std::regex_search(*line, failed)) break;
    }
  }
  ~Server() { Stop(); }

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // The next line the server prints, or nothing after the time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // pending_ holds the bytes after the last newline; whole lines are taken from it first, so
      // one read that brings several lines serves later calls without waiting.
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        output_ += line + "\n";
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // No data in time, or an interrupted poll, goes back to the deadline check.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      // End of file or a read error ends the wait; an unterminated last line stays in pending_.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until a line matches, or the time-out.
  bool WaitFor(const std::string& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Each ReadLine gets only what is left of the overall time-out.
      auto line = ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      if (std::regex_search(*line, re)) return true;
    }
    return false;
  }
  void Type(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Exit status after a stop by signal or command.
  int Wait() {
    // After the first call this returns the saved status, so an explicit Stop and the destructor
    // may both run.
    if (pid_ <= 0) return exit_status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // Moves output printed before the exit into output_, stopping once 50 ms pass without a line.
    while (ReadLine(std::chrono::milliseconds(50))) {
    }
    close(out_);
    close(in_);
    // An exit code of 3 gives 3; being killed by SIGTERM (15) gives 143.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }
  int Stop(int signal = SIGTERM) {
    if (pid_ > 0) kill(pid_, signal);
    return Wait();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  unsigned short port_ = 0;
  std::string pending_, output_;
  int exit_status_ = -1;
};

using Response = bhttp::response<bhttp::string_body>;

// One browser: keeps its session cookie.
class Client {
 public:
  explicit Client(unsigned short port) : port_(port) {}

  Response Request(bhttp::verb method, const std::string& target, const std::string& body = "",
                   std::map<std::string, std::string> headers = {}) {
    // A fresh connection for each request, so no keep-alive state carries over between calls.
    net::io_context io;
    tcp::socket socket(io);
    if (!local_address_.empty()) {
      socket.open(tcp::v4());
      // Port 0 lets the system pick the source port; only the source address is chosen.
      socket.bind({net::ip::make_address(local_address_), 0});
    }
    socket.connect({net::ip::make_address("127.0.0.1"), port_});
    // 11 is HTTP/1.1.
    bhttp::request<bhttp::string_body> request{method, target, 11};
    request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    request.set(bhttp::field::user_agent, "norvaly-http-test");
    if (!cookie_.empty()) request.set(bhttp::field::cookie, "velmish=" + cookie_);
    // Uploads carry the page's token, as the page runtime sends it.
    if (target.rfind("/$iwbs/", 0) == 0 && !token_.empty()) request.set("X-IW-Token", token_);
    for (auto& [k, v] : headers) request.set(k, v);
    // A POST with an empty body still gets Content-Length: 0.
    if (!body.empty() || method == bhttp::verb::post) {
      request.body() = body;
      request.prepare_payload();
    }
    bhttp::write(socket, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Raised to 64 MiB so that large file downloads parse completely.
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD answer has no body even when its headers give a length, so the parser must not wait
    // for one.
    if (method == bhttp::verb::head) parser.skip(true);
    bhttp::read(socket, buffer, parser);
    Response response = parser.release();
    std::string set_cookie(response[bhttp::field::set_cookie]);
    std::smatch m;
    // The cookie is replaced only when the response sets one; otherwise the earlier session is
    // kept.
    if (std::regex_search(set_cookie, m, std::regex("velmish=([^;]*)"))) cookie_ = m[1];
    return response;
  }
  Response Get(const std::string& target) { return Request(bhttp::verb::get, target); }

  // Loads the start page and keeps its page token.
  Response Open() {
    Response page = Get("/");
    std::smatch m;
    // The token is replaced only when the page carries one.
    if (std::regex_search(page.body(), m, std::regex("data-iw-token=\"([0-9a-f]+)\""))) token_ = m[1];
    return page;
  }

  // What the page runtime sends once the page has loaded.
  int Confirm() {
    return Request(bhttp::verb::post, "/$/confirm", token_, {{"Content-Type", "text/plain"}}).result_int();
  }

  nlohmann::json Event(const std::string& control, const std::string& event = "click",
                       nlohmann::json values = nlohmann::json::object(),
                       nlohmann::json params = nlohmann::json::object()) {
    nlohmann::json body = {{"token", token_}, {"control", control}, {"event", event}, {"values", values},
                           {"params", params}};
    Response r = Request(bhttp::verb::post, "/$/event", body.dump(), {{"Content-Type", "application/json"}});
    last_status_ = r.result_int();
    // Parsed without exceptions; a body that is not JSON comes back wrapped as {"raw": body}.
    auto parsed = nlohmann::json::parse(r.body(), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"raw", r.body()}} : parsed;
  }

  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string c) { cookie_ = std::move(c); }
  const std::string& token() const { return token_; }
  void set_token(std::string t) { token_ = std::move(t); }
  int last_status() const { return last_status_; }
  // Another loopback address (127.0.0.2, ...) to come from, as another machine would.
  void set_local_address(std::string address) { local_address_ = std::move(address); }

 private:
  unsigned short port_;
  std::string local_address_;
  std::string cookie_, token_;
  int last_status_ = 0;
};

// Sends raw bytes and returns whatever the server answers before closing.
inline std::string RawExchange(unsigned short port, const std::string& bytes) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  // A write error is ignored, and the read loop still collects whatever the server sent.
  net::write(socket, net::buffer(bytes), ec);
  std::string answer;
  char buf[4096];
  for (;;) {
    std::size_t n = socket.read_some(net::buffer(buf), ec);
    // Asio reports end of file as an error, so a closed connection also ends the loop.
    if (ec) break;
    answer.append(buf, n);
  }
  return answer;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace support
