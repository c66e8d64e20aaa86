// Options of the benchmark programs: a command word, then "--name value"
// pairs. Misuse ends the process with a message, as a benchmark script
// wants no half-configured run.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Names the program in every message; set once by RunCommand.
const char* ProgramName();

// The message on stderr, then exit.
[[noreturn]] void Fail(const std::string& message, int status = 1);

class Args {
 public:
  void Set(const std::string& key, const std::string& value) { values_[key] = value; }
  std::string Get(const std::string& key, const std::string& fallback = "") const;
  // A value that must be there and not empty.
  std::string Need(const std::string& key) const;
  // The fallback when absent; out of [low, high] is misuse.
  long long Number(const std::string& key, long long fallback, long long low, long long high) const;

 private:
  std::map<std::string, std::string> values_;
};

using Command = std::function<int(const Args&)>;

// Parses argv and runs the named command; returns main's status. An
// exception escaping a command is reported and ends it with status 1.
int RunCommand(const char* program, int argc, char** argv,
               const std::vector<std::pair<std::string, Command>>& commands);

}  // namespace bench
