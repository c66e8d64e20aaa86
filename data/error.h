// The data-access layer's one error type.
#pragma once

#include <stdexcept>

struct sqlite3;

namespace data {

// An error raised by the data-access layer; the message is the engine's own
// text where the engine produced it ("no such table: bz").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws data::Error carrying sqlite3_errmsg of db.
[[noreturn]] void ThrowEngineError(sqlite3* db);

}  // namespace data
