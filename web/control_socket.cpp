/*
 * Serves a local control channel on a Unix-domain stream socket and lets a client send one request
 * to it and read the answers. The constructor probes the path with a connect, removes a file
 * nobody answers on, then binds, restricts the mode, listens and starts the acceptor thread. The
 * acceptor polls with a short timeout so that it notices the destructor's stop flag, and hands
 * each same-user connection to a worker thread that runs the handler. The destructor joins the
 * acceptor first and then every worker, and only after that closes the listener and removes the
 * socket file.
 */
#include "web/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace web {
namespace fs = std::filesystem;

namespace {

// A socket's address holds 108 bytes; a longer path is reached through the
// descriptor of its folder, whose /proc name is short.
class SocketAddress {
 public:
  // A path as long as sun_path or longer is rewritten to the /proc name of its folder's
  // descriptor. For example, a 150-byte path whose folder opens as descriptor 7 becomes
  // "/proc/self/fd/7/" followed by the file name.
  explicit SocketAddress(const fs::path& path) {
    address_.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address_.sun_path) {
      const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
      folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder_ < 0) throw std::runtime_error(folder.string() + ": " + std::strerror(errno));
      text = "/proc/self/fd/" + std::to_string(folder_) + "/" + path.filename().string();
      if (text.size() >= sizeof address_.sun_path) throw std::runtime_error(text + ": name too long for a socket");
    }
    // The terminating NUL is copied too; the size checks above leave room for it.
    std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
  }
  // The /proc name stays valid only while the folder descriptor is open, so the address must
  // outlive the bind or connect that uses it.
  ~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
  }
  // Copies are forbidden because two copies would close the same folder descriptor.
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }

 private:
  sockaddr_un address_{};
  int folder_ = -1;
};

// Returns -1 both when no socket can be made and when nobody accepts, and callers read either as
// "no server answers". Building the address can still throw.
int Connect(const fs::path& path) {
  const SocketAddress address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address.get(), address.size()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may write only part of the text. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE; an error or a zero-byte send gives false.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One line, within a few seconds and 4 KiB; a client that sends neither is dropped.
std::optional<std::string> ReadRequestLine(int fd) {
  std::string line;
  char c = 0;
  // Each byte waits up to 5000 ms, so the wait restarts after every byte. End of stream before a
  // newline gives nullopt, as do 4096 bytes without one.
  while (line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// SO_PEERCRED gives the credentials the peer had when it connected; only the same real uid as this
// process passes.
bool SameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

// For example, "/srv/app.db" gives "/srv/app.db.sock".
fs::path ControlSocketPath(const fs::path& database) { return database.string() + ".sock"; }

ControlSocket::ControlSocket(fs::path path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
  // A successful connect means a live server, so its socket file is left alone.
  if (const int other = Connect(path_); other >= 0) {
    ::close(other);
    throw std::runtime_error(path_.string() + ": another server answers there");
  }
  std::error_code ec;
  fs::remove(path_, ec);  // stale: left by a server that did not stop in order
  const SocketAddress address(path_);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Made 0600 from the start: the mask is process-wide, so chmod right after instead.
  if (listener_ < 0 || ::bind(listener_, address.get(), address.size()) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_, 8) != 0) {
    // errno is saved before close, which could change it.
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error(path_.string() + ": " + why);
  }
  // Started last, once listener_ is valid; the thread uses this, which is why copying is deleted.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ControlSocket::~ControlSocket() {
  // The acceptor sees the flag within one 200 ms poll.
  stop_ = true;
  acceptor_.join();
  {
    // The acceptor has already been joined, so no worker is added while these are joined.
    std::lock_guard guard(workers_mutex_);
    for (auto& worker : workers_) worker.join();
  }
  ::close(listener_);
  std::error_code ec;
  fs::remove(path_, ec);
}

void ControlSocket::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // A timeout or an interrupted poll just goes back to check stop_.
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Other users' connections are closed without any reply.
    if (!SameUser(fd)) {
      ::close(fd);
      continue;
    }
    std::lock_guard guard(workers_mutex_);
    // One thread per connection; each stays in workers_ until the destructor joins it.
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ControlSocket::Serve(int fd) {
  if (const auto request = ReadRequestLine(fd)) {
    const Say say = [fd](const std::string& line) { WriteAll(fd, line + "\n"); };
    std::string last;
    bool ok = false;
    try {
      // An exception's text becomes the final line, so the client receives "ERROR <what>".
      ok = handler_(*request, say, last);
    } catch (const std::exception& e) {
      last = e.what();
    }
    // The final line is sent whenever a request line arrived, even after an exception.
    say((ok ? "OK " : "ERROR ") + last);
  }
  ::close(fd);
}

bool AskControlSocket(const fs::path& path, const std::string& request,
                      const std::function<void(const std::string&)>& line, bool& ok) {
  const int fd = Connect(path);
  if (fd < 0) return false;
  // ok is only reset once a server has answered the connect; when none does, the caller's value is
  // left untouched.
  ok = false;
  bool answered = false;
  if (WriteAll(fd, request + "\n")) {
    std::string pending;
    char buffer[4096];
    ssize_t n;
    // Reads until the server closes. Every complete line goes to the callback, and ok follows the
    // latest one. For example, "working\nOK done\n" calls line twice and leaves ok true; trailing
    // text without a newline is dropped.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        const std::string text = pending.substr(0, nl);
        answered = true;
        ok = text.starts_with("OK");
        line(text);
      }
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace web
