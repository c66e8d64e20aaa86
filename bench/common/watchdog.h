#pragma once

namespace bench {

// Ends the process with status 3 when a run overstays its plan: a blocking
// read may wait on a server that stopped answering.
void StartWatchdog(double seconds);

}  // namespace bench
