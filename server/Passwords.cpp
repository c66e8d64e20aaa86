#include "server/Passwords.h"

#include <sodium.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "data/database.h"
#include "data/statement.h"
#include "data/transaction.h"

namespace {

// argon2id with 19 MiB and two passes: a login stays well under a tenth of
// a second and many logins at once stay affordable.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024 * 1024;

void EnsureSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// So that an acknowledged change survives a power cut; where the engine
// refuses, its default still keeps the file sound.
void AskForFullSync(data::Database& db) {
  try {
    db.Exec("PRAGMA synchronous = FULL");
  } catch (const data::Error&) {
  }
}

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
  data::Database db(db_path);
  AskForFullSync(db);
  const std::string hash = HashPassword(password);
  data::Statement update(db.handle(), "UPDATE power SET password = ? WHERE name = ?");
  update.Bind(1, hash);
  update.Bind(2, name);
  return update.Execute();
}

// One statement hashes every row where it stands: no row has to be found
// again by a key (a table WITHOUT ROWID has no rowid), all in one transaction.
int HashPlainPasswords(const std::string& db_path) {
  data::Database db(db_path);
  AskForFullSync(db);
  db.DefineFunction("norvaly_hash_password", [](std::string_view plain) { return HashPassword(std::string(plain)); });
  db.DefinePredicate("norvaly_is_password_hash",
                     [](std::string_view stored) { return IsPasswordHash(std::string(stored)); });
  data::Transaction transaction(db.handle());
  int hashed = 0;
  {
    data::Statement update(db.handle(),
                           "UPDATE power SET password = norvaly_hash_password(password)"
                           " WHERE password IS NOT NULL AND NOT norvaly_is_password_hash(password)");
    hashed = update.Execute();
  }
  transaction.Commit();
  return hashed;
}
