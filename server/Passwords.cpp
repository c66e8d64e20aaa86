#include "server/Passwords.h"

#include <sodium.h>
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "data/connection.h"

namespace {

// argon2id with 19 MiB and two passes: a login stays well under a tenth of
// a second and many logins at once stay affordable.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024 * 1024;

void EnsureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      db = nullptr;
      throw data::Error(message);
    }
    sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db); }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) data::ThrowEngineError(db);
  }
};

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) data::ThrowEngineError(db);
  }
  ~Stmt() { sqlite3_finalize(s); }
};

std::string NewStandInPassword() {
  EnsureSodium();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

bool IsPasswordHash(const std::string& stored) { return stored.rfind("$argon2id$", 0) == 0; }

namespace {
std::atomic<unsigned long long> hash_verifications{0};
}

unsigned long long PasswordHashVerifications() { return hash_verifications.load(); }

bool PasswordMatches(const std::string& stored, const std::string& typed) {
  EnsureSodium();
  if (IsPasswordHash(stored)) {
    ++hash_verifications;
    return crypto_pwhash_str_verify(stored.c_str(), typed.data(), typed.size()) == 0;
  }
  // Digests of equal length, so neither content nor length shows in the time.
  unsigned char a[crypto_generichash_BYTES], b[crypto_generichash_BYTES];
  crypto_generichash(a, sizeof a, reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), nullptr, 0);
  crypto_generichash(b, sizeof b, reinterpret_cast<const unsigned char*>(typed.data()), typed.size(), nullptr, 0);
  return sodium_memcmp(a, b, sizeof a) == 0;
}

bool LoginCheck::Matches(bool name_matches, const std::string& stored, const std::string& typed) {
  const bool hashed = IsPasswordHash(stored);
  saw_hash_ = saw_hash_ || hashed;
  if (!name_matches) return false;
  verified_hash_ = verified_hash_ || hashed;
  return PasswordMatches(stored, typed);
}

void LoginCheck::Finish(const std::string& typed) {
  if (!saw_hash_ || verified_hash_) return;
  // Made once per process with the same cost as real ones.
  static const std::string stand_in = HashPassword(NewStandInPassword());
  PasswordMatches(stand_in, typed);
}

std::string HashPassword(const std::string& password) {
  EnsureSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("out of memory while hashing a password");
  return out;
}

int SetUserPassword(const std::string& db_path, const std::string& name, const std::string& password) {
  Db db(db_path);
  const std::string hash = HashPassword(password);
  Stmt update(db.db, "UPDATE power SET password = ? WHERE name = ?");
  sqlite3_bind_text(update.s, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(update.s, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(update.s) != SQLITE_DONE) data::ThrowEngineError(db.db);
  return sqlite3_changes(db.db);
}

namespace {

void HashPasswordFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  try {
    const std::string hash =
        HashPassword(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
    sqlite3_result_text(context, hash.c_str(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

void IsPasswordHashFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  sqlite3_result_int(
      context, IsPasswordHash(std::string(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))));
}

}  // namespace

// One statement hashes every row where it stands: no row has to be found
// again by a key (a table WITHOUT ROWID has no rowid), and it is one
// transaction by itself.
int HashPlainPasswords(const std::string& db_path) {
  Db db(db_path);
  if (sqlite3_create_function(db.db, "norvaly_hash_password", 1, SQLITE_UTF8, nullptr, HashPasswordFunction, nullptr,
                              nullptr) != SQLITE_OK ||
      sqlite3_create_function(db.db, "norvaly_is_password_hash", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                              IsPasswordHashFunction, nullptr, nullptr) != SQLITE_OK)
    data::ThrowEngineError(db.db);
  Stmt update(db.db,
              "UPDATE power SET password = norvaly_hash_password(password)"
              " WHERE password IS NOT NULL AND NOT norvaly_is_password_hash(password)");
  if (sqlite3_step(update.s) != SQLITE_DONE) data::ThrowEngineError(db.db);
  return sqlite3_changes(db.db);
}
