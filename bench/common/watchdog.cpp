/*
 * Starts a detached timer thread that ends the whole process once the given time has passed.
 */
#include "watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "args.h"

namespace bench {

void StartWatchdog(double seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::fprintf(stderr, "%s: no end after %.0f s, giving up\n", ProgramName(), seconds);
    // _Exit ends at once, running no destructors or exit handlers.
    std::_Exit(3);
  }).detach();
}

}  // namespace bench
