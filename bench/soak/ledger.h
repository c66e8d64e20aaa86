// The ledger: every change a visitor made, with how it was answered, one
// line each; written during the run and read by verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

// The choices of the department field; the first is shown for an empty one.
inline constexpr const char* kDepartments[] = {"公用", "检测部", "检验部", "鉴定部"};

// Same stream from the same seed, for the upload and its check.
std::string RandomBytes(std::uint64_t seed, std::size_t size);

// Written after the answer, in the order each slot made its changes.
class Ledger {
 public:
  explicit Ledger(const std::string& path);
  void Write(const std::vector<std::string>& fields);
  void Flush();

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// The fields of one ledger line.
std::vector<std::string> SplitLine(const std::string& line);

}  // namespace soak
