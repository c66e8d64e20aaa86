// Stored passwords. A value in libsodium's argon2id string form is a hash
// and is verified as one; any other value is the password itself, as older
// databases keep it. Every comparison takes the same time whatever matches.
#pragma once

#include <string>

bool IsPasswordHash(const std::string& stored);
bool PasswordMatches(const std::string& stored, const std::string& typed);
// How many argon2id verifications this process has made (for tests).
unsigned long long PasswordHashVerifications();
std::string HashPassword(const std::string& password);

// One login attempt's comparisons. Once some password is hashed, every
// attempt costs at least one hash verification, whether or not the name
// exists, so the time of an answer does not tell which names do.
class LoginCheck {
 public:
  // Whether this row lets the user in; name_matches is the row's name test.
  bool Matches(bool name_matches, const std::string& stored, const std::string& typed);
  // Verifies against a stand-in hash when no row made the attempt pay.
  void Finish(const std::string& typed);

 private:
  bool saw_hash_ = false;
  bool verified_hash_ = false;
};

// Sets the password of every user row with this name, as a hash. Returns
// the number of rows changed; throws data::Error with the engine's text.
int SetUserPassword(const std::string& db_path, const std::string& name, const std::string& password);
// Replaces every plain password of table power by its hash, in one
// transaction. Returns the number hashed.
int HashPlainPasswords(const std::string& db_path);
