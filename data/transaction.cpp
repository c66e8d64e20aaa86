#include "data/transaction.h"

#include <sqlite3.h>

#include "data/database.h"

namespace data {
namespace {

const char* BeginStatement(Transaction::Behavior behavior) {
  switch (behavior) {
    case Transaction::kDeferred: return "BEGIN DEFERRED";
    case Transaction::kExclusive: return "BEGIN EXCLUSIVE";
    case Transaction::kImmediate: break;
  }
  return "BEGIN IMMEDIATE";
}

}  // namespace

Transaction::Transaction(sqlite3* db, Behavior behavior) : db_(db) { ExecOn(db, BeginStatement(behavior)); }

Transaction::~Transaction() {
  // An error in the statements may have ended the transaction already; the
  // engine then refuses the ROLLBACK, which is fine.
  if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  ExecOn(db_, "COMMIT");
  committed_ = true;
}

Savepoint::Savepoint(sqlite3* db) : db_(db) { ExecOn(db, "SAVEPOINT norvaly_step"); }

Savepoint::~Savepoint() {
  if (released_) return;
  sqlite3_exec(db_, "ROLLBACK TO norvaly_step", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "RELEASE norvaly_step", nullptr, nullptr, nullptr);
}

void Savepoint::Release() {
  ExecOn(db_, "RELEASE norvaly_step");
  released_ = true;
}

}  // namespace data
