// How a fuzz target fails: an abort, so that libFuzzer keeps the input
// and says which invariant it broke.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}
