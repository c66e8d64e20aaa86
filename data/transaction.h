// A transaction that rolls back unless committed, so that an exception
// leaves the database as it was.
#pragma once

#include "data/error.h"

struct sqlite3;

namespace data {

class Transaction {
 public:
  // IMMEDIATE takes the write lock at once: a busy database fails here, not halfway.
  enum Behavior { kDeferred, kImmediate, kExclusive };

  explicit Transaction(sqlite3* db, Behavior behavior = kImmediate);
  // Rolls back when not committed; never throws.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Commit();

 private:
  sqlite3* db_;
  bool committed_ = false;
};

// A nested transaction: inside a transaction or not, everything since it
// began is undone unless released.
class Savepoint {
 public:
  explicit Savepoint(sqlite3* db);
  // Rolls back to the start when not released; never throws.
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  void Release();

 private:
  sqlite3* db_;
  bool released_ = false;
};

}  // namespace data
