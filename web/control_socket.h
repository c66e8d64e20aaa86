// The local control channel of a running server: a Unix-domain socket
// beside the database (mode 0600, same user only), one request line in,
// answer lines back, the last one "OK ..." or "ERROR ...".
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web {

// Where the server of a database file listens.
std::filesystem::path ControlSocketPath(const std::filesystem::path& database);

class ControlSocket {
 public:
  using Say = std::function<void(const std::string& line)>;
  // Answers one request; says any lines, returns the last one's text
  // (without "OK "/"ERROR ") and whether it went well.
  using Handler = std::function<bool(const std::string& request, const Say& say, std::string& last)>;

  // Listens at `path`, replacing a socket file nobody answers on. Throws
  // std::runtime_error when it cannot (another server answers there).
  ControlSocket(std::filesystem::path path, Handler handler);
  // Waits for requests under way, then removes the socket file.
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::filesystem::path path_;
  Handler handler_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// Sends a request; `line` gets each answer line as it comes. False when no
// server answers at `path`; else `ok` says whether the last line was "OK".
bool AskControlSocket(const std::filesystem::path& path, const std::string& request,
                      const std::function<void(const std::string&)>& line, bool& ok);

}  // namespace web
