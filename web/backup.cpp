/*
 * Makes and restores backups of a database file together with an upload folder. MakeBackup builds
 * each backup in a folder named with the partial prefix. It copies the database, then copies the
 * uploads on a lower-priority thread, hard-linking files unchanged since the newest finished
 * backup. It then writes a manifest, verifies the result, and only then renames the folder to its
 * final name and rotates old backups. A finished backup is a prefixed directory with a readable
 * manifest, ordered by its finished_ns. RestoreBackup picks a backup, runs a chain of refusal
 * checks, then puts the database and files back, writing through temporary names, fsync and
 * rename.
 */
#include "web/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data/online_backup.h"

namespace web {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A regular file's name, byte size and modification time in nanoseconds; size and time together
// decide whether a file counts as unchanged.
struct FileEntry {
  std::string name;
  std::int64_t size = 0, mtime_ns = 0;
};

// Seconds are truncated before formatting in local time: 2500000000 ns becomes second 2.
std::string LocalText(std::int64_t ns, const char* format) {
  const std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[64] = {};
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

// Wall-clock time, so it compares directly with file modification times and the manifest's
// finished_ns.
std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// lstat does not follow symbolic links, so a link, a directory or a missing path all give nothing.
std::optional<FileEntry> StatFile(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileEntry{path.filename().string(), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The upload folder's files; names with a leading dot are uploads under way.
std::vector<FileEntry> ListFiles(const fs::path& folder) {
  std::vector<FileEntry> out;
  std::error_code ec;
  // An unreadable folder, or an error partway through, ends the listing with what was found so far
  // instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) continue;
    if (auto entry = StatFile(it->path())) out.push_back(*entry);
  }
  // Sorted by name so copying and checking run in a stable order.
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.name < b.name; });
  return out;
}

// Used on files and on directories alike, so renames inside a directory reach the disk; throws if
// opening or fsync fails, and the descriptor is closed either way.
void SyncPath(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path.string() + ": cannot be opened");
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) throw std::runtime_error(path.string() + ": could not be written to disk");
}

// Only the modification time is set; the access time is left as it is, and a failure is ignored.
void SetMtime(const fs::path& path, std::int64_t ns) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Copies through a temporary name that starts with a dot, keeping the
// source's time; a file that changes while it is copied is copied again.
// Nothing when the file is gone (deleted since it was listed).
std::optional<FileEntry> CopyFile(const fs::path& from, const fs::path& to) {
  // The temporary ".<name>.tmp" sits in the destination folder, so the final rename stays within
  // one folder and ListFiles skips it while it exists.
  std::string temp_name = to.filename().string();
  temp_name.insert(temp_name.begin(), '.');
  const fs::path temp = to.parent_path() / (temp_name + ".tmp");
  FileEntry copied;
  // At most three tries; if the source is still changing after the third, that last copy is kept.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = StatFile(from);
    std::error_code ec;
    if (before) fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
    // A source that vanished before or during the copy removes the temporary and gives nothing;
    // any other copy error is thrown.
    if (!before || ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      if (!StatFile(from)) return std::nullopt;
      throw fs::filesystem_error("copy", from, temp, ec);
    }
    const auto after = StatFile(from);
    // The size comes from the copy itself, the time from the source's latest stat, so the copy
    // carries the source's time.
    copied = *StatFile(temp);
    copied.mtime_ns = after ? after->mtime_ns : before->mtime_ns;
    // Unchanged size and time before and after the copy mean a consistent copy, so no retry is
    // needed.
    if (after && after->size == before->size && after->mtime_ns == before->mtime_ns) break;
  }
  // Time is set, then the data is fsynced, then the rename happens, so the final name only ever
  // appears with full contents.
  SetMtime(temp, copied.mtime_ns);
  SyncPath(temp);
  fs::rename(temp, to);
  copied.name = to.filename().string();
  return copied;
}

// Parsing runs with exceptions off; a missing file, bad JSON or wrong shapes give nothing. Names
// and sizes inside the entries are checked later.
std::optional<json> ReadManifest(const fs::path& folder) {
  std::ifstream in(folder / kManifestName);
  if (!in) return std::nullopt;
  json manifest = json::parse(in, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest["database"].is_object() ||
      !manifest["files"].is_array() || !manifest["finished_ns"].is_number_integer())
    return std::nullopt;
  for (const auto& f : manifest["files"])
    if (!f.is_object()) return std::nullopt;
  return manifest;
}

// Written under a dot name, fsynced, then renamed over the manifest, so a reader sees either the
// old manifest or the complete new one.
void WriteManifest(const fs::path& folder, const json& manifest) {
  const fs::path temp = folder / ".manifest.tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << manifest.dump(2) << '\n';
    if (!out.flush()) throw std::runtime_error(temp.string() + ": could not be written");
  }
  SyncPath(temp);
  fs::rename(temp, folder / kManifestName);
}

// What the manifest names is put back under the live folders: a name only.
bool PlainName(const std::string& name) {
  // Refuses empty names, names with a leading dot (which covers "." and ".."), and names with a
  // slash or NUL, so each name stays a single entry inside its folder.
  return !name.empty() && !name.starts_with(".") && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Two backups in the same second get the base name and then "-2", and a name already used by a
// partial folder is skipped too.
std::string UniqueName(const fs::path& root, std::int64_t now_ns) {
  const std::string base = kBackupPrefix + LocalText(now_ns, "%Y%m%d-%H%M%S");
  std::string name = base;
  for (int n = 2; fs::exists(root / name) || fs::exists(root / (kPartialPrefix + name)); ++n)
    name = base + "-" + std::to_string(n);
  return name;
}

}  // namespace

namespace {

struct FilesCopied {
  json entries = json::array();
  int copied = 0, linked = 0;
};

// Unchanged since the previous backup (same size and time): a hard link to
// that backup's copy; otherwise, or when linking fails, a copy.
FilesCopied CopyFiles(const fs::path& from, const fs::path& to, const std::optional<fs::path>& previous) {
  // Fields missing from the previous manifest read as -1, so such an entry cannot match a live
  // file's size.
  std::map<std::string, FileEntry> before;
  if (previous)
    if (auto manifest = ReadManifest(*previous))
      for (const auto& f : (*manifest)["files"])
        before[f.value("name", "")] = {f.value("name", ""), f.value("size", -1LL), f.value("mtime_ns", -1LL)};
  FilesCopied out;
  for (const FileEntry& live : ListFiles(from)) {
    FileEntry entry = live;
    const auto it = before.find(live.name);
    // Linking needs the previous manifest's size and time to equal the live file, and that
    // backup's copy to still exist with that size.
    const auto old = it == before.end() ? std::nullopt : StatFile(*previous / "files" / live.name);
    const bool same = old && it->second.size == live.size && it->second.mtime_ns == live.mtime_ns &&
                      old->size == live.size;
    // A failed link falls through to a full copy.
    if (same && ::link((*previous / "files" / live.name).c_str(), (to / live.name).c_str()) == 0) {
      ++out.linked;
    } else if (const auto copied = CopyFile(from / live.name, to / live.name)) {
      entry = *copied;
      ++out.copied;
    } else {
      // A file deleted since it was listed is left out of the manifest.
      continue;
    }
    // A linked entry keeps the live file's stat, which matched the previous backup.
    out.entries.push_back({{"name", entry.name}, {"size", entry.size}, {"mtime_ns", entry.mtime_ns}});
  }
  return out;
}

// Files run at a low priority: a search waits on the processor, not on them.
FilesCopied CopyFilesGently(const fs::path& from, const fs::path& to, const std::optional<fs::path>& previous) {
  // The priority is lowered inside a separate thread, which is joined at once, so the caller's
  // thread keeps its own priority; an exception is carried back and rethrown.
  FilesCopied out;
  std::exception_ptr failure;
  std::thread worker([&] {
    ::nice(10);
    try {
      out = CopyFiles(from, to, previous);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace

// All work goes into the partial folder, which is renamed only after the manifest is written and
// the check passes. Any exception removes the partial folder and returns ok false with the
// message. Rotation runs after the rename, so the new backup counts among those kept.
BackupResult MakeBackup(const BackupSource& source, const fs::path& dest_root, int keep) {
  BackupResult result;
  fs::path partial;
  try {
    fs::create_directories(dest_root);
    const std::int64_t started = NowNs();
    const std::string name = UniqueName(dest_root, started);
    partial = dest_root / (kPartialPrefix + name);
    fs::create_directories(partial / "files");
    // The newest finished backup by finished time is the source for hard links.
    const auto backups = FinishedBackups(dest_root);
    const std::optional<fs::path> previous = backups.empty() ? std::nullopt : std::optional(backups.back());

    const fs::path copy = partial / source.database.filename();
    const data::CopyStats stats = source.connection ? data::CopyConnection(*source.connection, copy.string())
                                                    : data::CopyDatabaseFile(source.database.string(), copy.string());
    const FilesCopied files = CopyFilesGently(source.files, partial / "files", previous);
    // The files folder is fsynced before the manifest lists its entries.
    SyncPath(partial / "files");
    json manifest = {{"format", 1},
                     {"started", LocalText(started, "%Y-%m-%d %H:%M:%S")},
                     {"finished", LocalText(stats.done_ns, "%Y-%m-%d %H:%M:%S")},
                     {"finished_ns", stats.done_ns},
                     {"database", {{"name", copy.filename().string()}, {"size", fs::file_size(copy)},
                                   {"pages", stats.pages}, {"page_size", stats.page_size}}},
                     {"files", files.entries}};
    WriteManifest(partial, manifest);
    // A failed check throws before the rename, so no final-named folder is left behind.
    const auto problems = VerifyBackup(partial);
    if (!problems.empty()) throw std::runtime_error("check failed: " + problems.front());
    fs::rename(partial, dest_root / name);
    // Syncing the root makes the rename to the final name durable.
    SyncPath(dest_root);
    result.ok = true;
    result.folder = dest_root / name;
    result.summary = fmt::format(
        "Backup {}: database {} bytes ({} pages), {} files ({} copied, {} unchanged and linked); check passed",
        result.folder.string(), fs::file_size(result.folder / copy.filename()), stats.pages,
        files.entries.size(), files.copied, files.linked);
    // A keep of zero or less skips rotation.
    if (keep > 0)
      if (const std::size_t removed = RotateBackups(dest_root, keep))
        result.summary += fmt::format("; removed {} older backup(s), {} kept", removed, keep);
  } catch (const std::exception& e) {
    std::error_code ec;
    if (!partial.empty()) fs::remove_all(partial, ec);
    result.summary = fmt::format("Backup to {} failed: {}", dest_root.string(), e.what());
  }
  return result;
}

// ReadManifest already requires finished_ns to be an integer; nothing comes back when the manifest
// cannot be read.
std::optional<std::int64_t> BackupFinishedNs(const fs::path& folder) {
  const auto manifest = ReadManifest(folder);
  if (!manifest || !(*manifest)["finished_ns"].is_number_integer()) return std::nullopt;
  return (*manifest)["finished_ns"].get<std::int64_t>();
}

// Oldest first by finished_ns; ties fall back to path order through the pair sort.
std::vector<fs::path> FinishedBackups(const fs::path& root) {
  std::vector<std::pair<std::int64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || !it->path().filename().string().starts_with(kBackupPrefix)) continue;
    if (const auto finished = BackupFinishedNs(it->path())) found.emplace_back(*finished, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [finished, path] : found) out.push_back(path);
  return out;
}

// Removes all but the newest keep: with 5 backups and keep 2, indexes 0, 1 and 2 go. A removal
// that fails is not counted.
std::size_t RotateBackups(const fs::path& root, int keep) {
  const auto backups = FinishedBackups(root);
  std::size_t removed = 0;
  for (std::size_t i = 0; keep > 0 && i + static_cast<std::size_t>(keep) < backups.size(); ++i) {
    std::error_code ec;
    fs::remove_all(backups[i], ec);
    if (!ec) ++removed;
  }
  return removed;
}

// An empty result means the check passed. A missing manifest, database name or database copy stops
// the check at once; otherwise every problem is collected.
std::vector<std::string> VerifyBackup(const fs::path& folder) {
  const auto manifest = ReadManifest(folder);
  if (!manifest) return {"no readable " + std::string(kManifestName) + " in " + folder.string()};
  std::vector<std::string> problems;
  const json& database = (*manifest)["database"];
  if (!PlainName(database.value("name", ""))) return {"the manifest names no database copy"};
  const fs::path copy = folder / database.value("name", "");
  const auto copied = StatFile(copy);
  if (!copied) return {"the database copy " + copy.string() + " is missing"};
  if (copied->size != database.value("size", -1LL))
    problems.push_back(fmt::format("the database copy has {} bytes, the manifest says {}", copied->size,
                                   database.value("size", -1LL)));
  try {
    const std::string check = data::IntegrityCheck(copy.string());
    if (check != "ok") problems.push_back("integrity check of the database copy: " + check);
  } catch (const std::exception& e) {
    problems.push_back(std::string("integrity check of the database copy: ") + e.what());
  }
  // Comparing counts catches files present in the backup that the manifest does not list.
  const auto present = ListFiles(folder / "files");
  const auto& listed = (*manifest)["files"];
  if (present.size() != listed.size())
    problems.push_back(fmt::format("{} files in the backup, the manifest lists {}", present.size(), listed.size()));
  for (const auto& f : listed) {
    const std::string name = f.value("name", "");
    if (!PlainName(name)) {
      problems.push_back("the manifest names a file outside the backup: " + name);
      continue;
    }
    const auto file = StatFile(folder / "files" / name);
    if (!file)
      problems.push_back("file missing: " + name);
    else if (file->size != f.value("size", -1LL))
      problems.push_back(fmt::format("file {} has {} bytes, the manifest says {}", name, file->size,
                                     f.value("size", -1LL)));
  }
  return problems;
}

namespace {

// The folder itself when it is a backup, else the newest finished one in it.
std::optional<fs::path> ChooseBackup(const fs::path& source) {
  // A partial folder is never restored from.
  if (source.filename().string().starts_with(kPartialPrefix)) return std::nullopt;
  // A folder holding a manifest is taken as the backup itself; VerifyBackup judges it later.
  if (fs::exists(source / kManifestName)) return source;
  const auto backups = FinishedBackups(source);
  if (backups.empty()) return std::nullopt;
  return backups.back();
}

// A copy beside the live file, on disk, then one rename over it; the file
// it replaces stays as a side copy (with its journal, which belongs to it).
fs::path PutDatabaseBack(const fs::path& copy, const fs::path& database, std::int64_t backup_ns) {
  fs::create_directories(database.parent_path());
  const fs::path temp = database.parent_path() / (database.filename().string() + ".restore-tmp");
  // The copy goes to a temporary beside the live file, so the final rename stays in one folder.
  fs::copy_file(copy, temp, fs::copy_options::overwrite_existing);
  // Just before the backup's time, so that the same backup counts as not older.
  SetMtime(temp, backup_ns - 1);
  SyncPath(temp);
  fs::path side;
  if (fs::exists(database)) {
    // The side name carries the local time, and gets "-2", "-3" and so on while the name or its
    // journal already exists.
    const std::string base = database.string() + ".before-restore-" + LocalText(NowNs(), "%Y%m%d-%H%M%S");
    side = base;
    for (int n = 2; fs::exists(side) || fs::exists(side.string() + "-journal"); ++n) side = base + "-" + std::to_string(n);
    // A hard link keeps the old contents without copying them; the rename below then replaces only
    // the live name. A copy is used if linking fails.
    if (::link(database.c_str(), side.c_str()) != 0) fs::copy_file(database, side);
    const fs::path journal = database.string() + "-journal";
    // The journal moves with the side copy, so it is not applied to the restored file.
    if (fs::exists(journal)) fs::rename(journal, side.string() + "-journal");
  }
  fs::rename(temp, database);
  SyncPath(database.parent_path());
  return side;
}

// Copies every backup file over the live folder, overwriting files of the same name; a file
// vanishing from a verified backup is treated as an error.
int PutFilesBack(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  int count = 0;
  for (const FileEntry& f : ListFiles(from)) {
    if (!CopyFile(from / f.name, to / f.name)) throw std::runtime_error(f.name + " vanished from the backup");
    ++count;
  }
  SyncPath(to);
  return count;
}

// Reports the reason and returns exit code 1.
int Refuse(const std::function<void(const std::string&)>& say, const std::string& why) {
  say("Restore refused: " + why);
  return 1;
}

}  // namespace

// Checks run in order: choose a backup, server running, database in use, backup damaged, live
// database newer. Each failed check refuses, and any exception is reported as a failure with code
// 1.
int RestoreBackup(const RestoreOptions& options, const std::function<void(const std::string&)>& say) {
  try {
    const auto folder = ChooseBackup(options.source);
    if (!folder) return Refuse(say, "no finished backup at " + options.source.string());
    if (options.server_running && options.server_running())
      return Refuse(say, "the server is running; stop it first");
    if (fs::exists(options.database) && data::DatabaseInUse(options.database.string()))
      return Refuse(say, options.database.string() + " is in use by another program; stop it first");
    const auto problems = VerifyBackup(*folder);
    if (!problems.empty()) return Refuse(say, "the backup " + folder->string() + " is damaged: " + problems.front());
    // VerifyBackup passed, so a manifest with an integer finished_ns was read.
    const std::int64_t backup_ns = *BackupFinishedNs(*folder);
    const auto live = StatFile(options.database);
    // A live time equal to the backup's is refused too. After a restore the time is backup_ns - 1,
    // so restoring the same backup again is allowed.
    if (live && live->mtime_ns >= backup_ns && !options.force)
      return Refuse(say, fmt::format("{} was changed at {}, after the backup was taken ({}); --force overwrites it",
                                     options.database.string(), LocalText(live->mtime_ns, "%Y-%m-%d %H:%M:%S"),
                                     LocalText(backup_ns, "%Y-%m-%d %H:%M:%S")));
    const auto manifest = ReadManifest(*folder);
    const fs::path side =
        PutDatabaseBack(*folder / (*manifest)["database"].value("name", ""), options.database, backup_ns);
    // The database is put back first; if copying the files then fails, the database stays restored
    // and failure is reported.
    const int files = PutFilesBack(*folder / "files", options.files);
    say(fmt::format("Restored {} from {} (taken {})", options.database.string(), folder->string(),
                    LocalText(backup_ns, "%Y-%m-%d %H:%M:%S")));
    if (!side.empty()) say("The replaced database is kept as " + side.string());
    say(fmt::format("Put back {} file(s) into {}; files added since the backup were left in place", files,
                    options.files.string()));
    return 0;
  } catch (const std::exception& e) {
    say(std::string("Restore failed: ") + e.what());
    return 1;
  }
}

}  // namespace web
