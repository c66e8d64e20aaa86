// The wall clock that greetings read; tests may shift it.
#pragma once

#include <chrono>

namespace web {

std::chrono::system_clock::time_point WallClockNow();
void SetWallClockOffset(std::chrono::seconds offset);

}  // namespace web
