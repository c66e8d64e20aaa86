/*
 * Adds an upload's history line at once, then computes the file's SHA-256 on a detached worker
 * thread, at most one at a time, which writes the digest into that line. RecordUploadedFile opens
 * the file, adds the line and queues the open descriptor with the line's id. The Digester's queue,
 * running flag and condition variable are all guarded by one mutex. FinishUploadDigests blocks
 * until the worker has drained the queue.
 */
#include "pages/upload_history.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "data/statement.h"
#include "records/schema.h"
#include "util/unique_fd.h"

namespace {

struct Job {
  std::int64_t line = 0;
  util::UniqueFd fd;
};

// Returns the lowercase hex SHA-256 of what is left to read from fd, 64 characters, or an empty
// string when the context, a read or the final step fails; a read interrupted by a signal is
// retried.
std::string HexDigest(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<unsigned char> buffer(1u << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// One worker for the process; it ends when nothing is waiting.
class Digester {
 public:
  void Add(Job job) {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
    if (!running_) {
      running_ = true;
      std::thread([this] { Run(); }).detach();
    }
  }
  void WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
  }

 private:
  // The lock is dropped while a file is hashed so Add can queue meanwhile; running_ is cleared
  // under the lock only once the queue is seen empty, so a job added later finds running_ false
  // and starts a new worker.
  void Run() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Write(job.line, HexDigest(job.fd.get()));
      lock.lock();
    }
    running_ = false;
    idle_.notify_all();
  }
  static void Write(std::int64_t line, const std::string& digest) {
    // An empty digest means hashing failed, and the line is left as it was.
    if (digest.empty()) return;
    try {
      records::WithDatabase("SQLite", [&](sqlite3* db) {
        data::Statement s(db, "UPDATE norvaly_history SET sha256 = ? WHERE id = ?");
        s.Bind(1, digest);
        s.BindInt64(2, line);
        s.Execute();
      });
    } catch (const std::exception&) {
      // The line stays without its digest; the upload itself stands.
    }
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool running_ = false;
};

Digester& TheDigester() {
  static auto* digester = new Digester;  // outlives static destruction: the worker may still run at exit
  return *digester;
}

}  // namespace

void RecordUploadedFile(const std::filesystem::path& path, const std::string& name, std::uint64_t size,
                        const records::Actor& actor) {
  if (!records::Current().ready) return;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::int64_t line = 0;
  try {
    line = records::WithDatabase("SQLite", [&](sqlite3* db) {
      return records::RecordUpload(db, name, static_cast<std::int64_t>(size), "", actor);
    });
  } catch (const std::exception&) {
    return;  // the file is in place and stays; only its line is missing
  }
  // Without an open descriptor the line keeps no digest; when no line was written nothing is
  // queued.
  if (fd.valid()) TheDigester().Add({line, std::move(fd)});
}

void FinishUploadDigests() { TheDigester().WaitIdle(); }
