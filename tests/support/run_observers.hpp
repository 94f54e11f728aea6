// Test support: observers for batch runs. They record the log lines and the
// progress reports a batch emits, and check that a run left every input file
// exactly as it was.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "jpeg_repair/types.hpp"
#include "support/fixtures.hpp"

namespace korvel_test {

// Records each input's checksum and, at scope end, expects every one of
// them to be unchanged: repairs only ever read their inputs.
class InputsUnchanged {
 public:
  explicit InputsUnchanged(const std::vector<std::filesystem::path>& paths) {
    for (const auto& p : paths) {
      if (std::filesystem::exists(p)) sums_[p] = file_checksum(p);
    }
  }
  ~InputsUnchanged() {
    for (const auto& [p, sum] : sums_) {
      EXPECT_TRUE(std::filesystem::exists(p)) << "input removed: " << p;
      if (std::filesystem::exists(p)) {
        EXPECT_EQ(file_checksum(p), sum) << "input changed: " << p;
      }
    }
  }
  InputsUnchanged(const InputsUnchanged&) = delete;
  InputsUnchanged& operator=(const InputsUnchanged&) = delete;

 private:
  std::map<std::filesystem::path, std::uint64_t> sums_;
};

struct LogRecorder {
  std::vector<std::string> lines;
  jpeg_repair::LogFn fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  int count(const std::string& line) const {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  int count_prefix(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0;
    }));
  }
  // The lines without the time-dependent progress lines of long searches.
  std::vector<std::string> without_progress() const {
    std::vector<std::string> kept;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
                 [](const std::string& l) { return l.rfind("Still searching", 0) != 0; });
    return kept;
  }
};

struct ProgressRecorder {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  jpeg_repair::ProgressCallback fn() {
    return [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
  }
  static std::vector<std::pair<std::int64_t, std::int64_t>> expected(std::int64_t n,
                                                                     std::int64_t total) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::int64_t i = 1; i <= n; ++i) out.emplace_back(i, total);
    return out;
  }
};

}  // namespace korvel_test
