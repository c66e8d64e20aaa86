/*
 * Turns argv into a command word and a map of option values, then runs the matching command from
 * the caller's list. Misuse of the options ends through Fail with status 2. A command's own
 * failure, thrown or passed to Fail, ends with status 1 by default. RunCommand must run first so
 * that messages carry the program's name.
 */
#include "args.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace bench {
namespace {

// Used in messages until RunCommand sets it.
const char* program_name = "bench";
// Misuse of the options, told apart from a failed run.
constexpr int kUsageStatus = 2;

}  // namespace

const char* ProgramName() { return program_name; }

void Fail(const std::string& message, int status) {
  std::fprintf(stderr, "%s: %s\n", program_name, message.c_str());
  std::exit(status);
}

// A key given with an empty value yields the empty string, not the fallback.
std::string Args::Get(const std::string& key, const std::string& fallback) const {
  auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

// An empty value counts as absent.
std::string Args::Need(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) Fail("--" + key + " is needed", kUsageStatus);
  return it->second;
}

long long Args::Number(const std::string& key, long long fallback, long long low, long long high) const {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  // Text that is no number parses as 0, which passes whenever 0 lies in range.
  const long long value = std::strtoll(it->second.c_str(), nullptr, 10);
  if (value < low || value > high)
    Fail("--" + key + " must be " + std::to_string(low) + ".." + std::to_string(high), kUsageStatus);
  return value;
}

int RunCommand(const char* program, int argc, char** argv,
               const std::vector<std::pair<std::string, Command>>& commands) {
  program_name = program;
  std::string names;
  for (const auto& [name, run] : commands) names += (names.empty() ? "" : "|") + name;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s %s [--option value]...\n", argv[0], names.c_str());
    return kUsageStatus;
  }
  Args args;
  // Options start after the command word and come in pairs; a key given twice keeps its last
  // value.
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) Fail("expected --option value, got " + key, kUsageStatus);
    args.Set(key.substr(2), argv[++i]);
  }
  // Lines go out as they are printed, for scripts that watch them.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const auto& [name, run] : commands) {
    if (name != argv[1]) continue;
    try {
      return run(args);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  // Reached when no command matched; Fail never returns.
  Fail(std::string("unknown command ") + argv[1], kUsageStatus);
}

}  // namespace bench
