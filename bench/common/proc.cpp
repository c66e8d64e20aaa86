/*
 * Reads the Linux /proc files of a process by pid: its resident size from status and its CPU time
 * from stat. RssSampler keeps a background thread polling the resident size and holds the first,
 * highest and last values until Stop joins the thread.
 */
#include "proc.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

// VmRSS is given in kB; the result is also -1 when that line is missing.
long RssKib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double CpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields count from after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting from field 3, the state just after the name, fields 14 and 15 are user and system
  // time in clock ticks.
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

RssSampler::RssSampler(long pid) : pid_(pid) {
  if (pid_ <= 0) return;
  before_ = max_ = RssKib(pid_);
  thread_ = std::thread([this] {
    // max_ is atomic because this thread writes it while max() may read it; a -1 from a process
    // that is gone never lowers it.
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      max_ = std::max(max_.load(), RssKib(pid_));
    }
  });
}

// A second call, or any call for pid 0, returns at once because no thread is joinable.
void RssSampler::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  after_ = RssKib(pid_);
  max_ = std::max(max_.load(), after_);
}

}  // namespace bench
