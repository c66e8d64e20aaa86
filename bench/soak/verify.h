// After the run, with the server stopped: is every change the server
// acknowledged in the database and the upload folder?
#pragma once

#include "common/args.h"

namespace soak {

// soak verify; prints "verify: OK" or "verify: FAILED" last.
int Verify(const bench::Args& options);

}  // namespace soak
