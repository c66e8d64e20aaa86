/*
 * Makes page-paced copies of a database with the engine's online backup, checks a file's
 * integrity, and probes whether another process holds a file. Copy opens the target on a handle of
 * its own and starts the backup under the given lock. It then takes the lock for each run of pages
 * and sleeps with the lock released, so that other users of the source get in between.
 * CopyConnection feeds it the shared connection's handle and lock; CopyDatabaseFile feeds it a
 * private read-only handle and a mutex nobody else sees.
 */
#include "data/online_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "data/connection.h"
#include "data/database.h"

namespace data {
namespace {

// A handle of its own for the copy or a check; closed on every way out.
class OwnHandle {
 public:
  OwnHandle(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw Error(path + ": " + message);
    }
    // With no busy wait, a lock that another process holds is reported at once as SQLITE_BUSY
    // instead of being waited out.
    sqlite3_busy_timeout(db_, 0);
  }
  ~OwnHandle() { sqlite3_close_v2(db_); }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    throw Error(path + ": could not be written to disk");
  }
  ::close(fd);
}

// `source()` gives the handle to copy from with `lock` held; it may change
// when the connection reopens, which ends the copy.
template <typename Lock, typename Source>
CopyStats Copy(Lock& lock, Source source, const std::string& dest, const CopyPace& pace) {
  OwnHandle target(dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  sqlite3_backup* backup = nullptr;
  sqlite3* from = nullptr;
  {
    std::lock_guard guard(lock);
    from = source();
    backup = sqlite3_backup_init(target.get(), "main", from, "main");
    if (!backup) throw Error(dest + ": " + sqlite3_errmsg(target.get()));
  }
  CopyStats stats;
  int rc = SQLITE_OK;
  for (;;) {
    {
      std::lock_guard guard(lock);
      // The backup is bound to the handle it began on, and a reopened connection has a new handle,
      // so the copy stops rather than going on against the old one.
      if (source() != from) {
        sqlite3_backup_finish(backup);
        throw Error("the database was reopened during the backup");
      }
      rc = sqlite3_backup_step(backup, pace.pages_per_step);
      ++stats.steps;
      // BUSY and LOCKED are retried after the pause; DONE or any other code ends the loop. For
      // example, 1000 pages at 256 a step end on the fourth step, with three pauses in between.
      if (rc == SQLITE_DONE || (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)) {
        stats.pages = sqlite3_backup_pagecount(backup);
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        stats.done_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        rc = sqlite3_backup_finish(backup);
        break;
      }
    }
    std::this_thread::sleep_for(pace.pause);
  }
  // rc now holds backup_finish's result, which carries any error a step met.
  if (rc != SQLITE_OK) throw Error(dest + ": " + sqlite3_errmsg(target.get()));
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(target.get(), "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    stats.page_size = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  SyncFile(dest);
  return stats;
}

}  // namespace

CopyStats CopyConnection(TFDConnection& connection, const std::string& dest, const CopyPace& pace) {
  return Copy(connection.lock(), [&] {
    connection.EnsureConnectedLocked();
    return connection.handle();
  }, dest, pace);
}

CopyStats CopyDatabaseFile(const std::string& source, const std::string& dest, const CopyPace& pace) {
  OwnHandle from(source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  // Reading takes a shared lock, which a running server's exclusive lock
  // refuses; say so before anything is written.
  ExecOn(from.get(), "BEGIN; SELECT count(*) FROM sqlite_schema; COMMIT");
  // Copy needs a lock; this one is local because no other thread sees this handle.
  std::mutex unshared;
  return Copy(unshared, [&] { return from.get(); }, dest, pace);
}

std::string IntegrityCheck(const std::string& path) {
  OwnHandle db(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check(20)", -1, &statement, nullptr) != SQLITE_OK)
    return sqlite3_errmsg(db.get());
  std::string result;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // integrity_check(20) reports at most 20 problems, one per row; the rows are joined with "; ",
    // so a sound file yields just "ok".
    result += (result.empty() ? "" : "; ") + std::string(text ? text : "");
  }
  if (rc != SQLITE_DONE) result += (result.empty() ? "" : "; ") + std::string(sqlite3_errmsg(db.get()));
  sqlite3_finalize(statement);
  return result;
}

bool DatabaseInUse(const std::string& path) {
  OwnHandle db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  // An exclusive lock is refused while any other process holds even a shared one.
  // A damaged file fails otherwise, and is no reason to refuse its restore.
  const int rc = sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  // The exclusive transaction is rolled back only when it was taken, which frees the lock at once;
  // any failure other than BUSY or LOCKED counts as not in use.
  if (rc == SQLITE_OK) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

}  // namespace data
