// The soak's own rows, made before the server starts (it holds the file
// locked while it runs): accounts for its visitors, and the numbers its
// editors change.
#pragma once

#include <sqlite3.h>

#include <string>

#include "common/args.h"

namespace soak {

std::string EditorName(int i);
std::string EditorPassword(int i);
std::string UserName(int i);
std::string UserPassword(int i);

// Ends the process with SQLite's own words unless rc tells of success.
void Check(int rc, sqlite3* db, const std::string& what);

// soak prepare: the accounts, and a file of numbers for run.
int Prepare(const bench::Args& options);

}  // namespace soak
