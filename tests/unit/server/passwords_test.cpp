/*
 * Checks the password helpers in two parts: hashing and comparing single values, then the commands
 * that rewrite stored passwords in a table named power. The second test builds a fresh temporary
 * database for each table layout and runs HashPlainPasswords twice, then SetUserPassword. It then
 * reads the rows back and verifies each stored value through PasswordMatches.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "server/Passwords.h"
#include "tests/support/sql.h"

namespace {

TEST(Passwords, HashAndPlainComparisons) {
  const std::string hash = HashPassword("p@ss 密码");
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_TRUE(PasswordMatches(hash, "p@ss 密码"));
  EXPECT_FALSE(PasswordMatches(hash, "p@ss"));
  // A stored value that is not a hash is compared as exact text: a trailing space or an empty
  // attempt fails, and two empty values match.
  EXPECT_TRUE(PasswordMatches("plain", "plain"));
  EXPECT_FALSE(PasswordMatches("plain", "plain "));
  EXPECT_FALSE(PasswordMatches("plain", ""));
  EXPECT_TRUE(PasswordMatches("", ""));
  // Two hashes of the same text differ, so any check has to go through PasswordMatches rather than
  // comparing hash strings.
  EXPECT_NE(HashPassword("x"), HashPassword("x"));  // salted
}

TEST(Passwords, CommandsHashInPlace) {
  // Also in a table WITHOUT ROWID, which has no rowid to find a row by.
  for (const char* key : {")", ", PRIMARY KEY (name)) WITHOUT ROWID"}) {
    SCOPED_TRACE(key);
    // The process id in the file name keeps concurrent runs apart; removing the file first drops
    // anything an earlier run left behind.
    auto path = std::filesystem::temp_directory_path() / ("norvaly-pw-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    support::ExecSql(path,
                     "CREATE TABLE power (name TEXT, password TEXT, dispname TEXT, Power TEXT, Filesize INTEGER" +
                         std::string(key) +
                         ";INSERT INTO power VALUES ('a', 'one', '', '', 0), ('b', NULL, '', '', 0), "
                         "('c', 'two', '', '', 0);");
    if (HasFatalFailure()) return;
    // Two of the three rows hold a password and b's NULL is not counted; a second pass finds
    // nothing plain left and returns 0.
    EXPECT_EQ(HashPlainPasswords(path.string()), 2);
    EXPECT_EQ(HashPlainPasswords(path.string()), 0);  // already hashed
    // Returns the rows changed: 1 for an existing name, 0 for an unknown one.
    EXPECT_EQ(SetUserPassword(path.string(), "c", "three"), 1);
    EXPECT_EQ(SetUserPassword(path.string(), "zz", "x"), 0);
    std::map<std::string, std::string> stored;
    auto rows = support::TrySelect(path, "SELECT name, password FROM power ORDER BY name");
    // A NULL password is read back as the marker "<null>", so the check below can confirm that b
    // was left NULL.
    for (const auto& row : rows.value_or(std::vector<support::Row>{})) stored[*row[0]] = row[1].value_or("<null>");
    EXPECT_TRUE(PasswordMatches(stored["a"], "one"));
    EXPECT_EQ(stored["b"], "<null>");
    EXPECT_TRUE(PasswordMatches(stored["c"], "three"));
    std::filesystem::remove(path);
  }
}

}  // namespace
