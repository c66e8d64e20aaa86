// Stored passwords. A value in libsodium's argon2id string form is a hash
// and is verified as one; any other value is the password itself, as older
// databases keep it. Every comparison takes the same time whatever matches.
#pragma once

#include <string>

bool IsPasswordHash(const std::string& stored);
bool PasswordMatches(const std::string& stored, const std::string& typed);
std::string HashPassword(const std::string& password);

// Sets the password of every user row with this name, as a hash. Returns
// the number of rows changed; throws data::Error with the engine's text.
int SetUserPassword(const std::string& db_path, const std::string& name, const std::string& password);
// Replaces every plain password of table power by its hash, in one
// transaction. Returns the number hashed.
int HashPlainPasswords(const std::string& db_path);
