// Test support: everything a batch run shows the world (its results, log
// lines, progress reports, result reports and the files in its output
// folder), recorded so that two runs can be compared as a whole.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jpeg_repair/types.hpp"

namespace korvel_test {

// Name -> content of every entry of a folder (a subfolder reads "(folder)").
inline std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      out[name] = "(folder)";
      continue;
    }
    const jpeg_repair::Bytes bytes = jpeg_repair::read_file(entry.path());
    out[name] = std::string(bytes.begin(), bytes.end());
  }
  return out;
}

struct ObservedBatch {
  jpeg_repair::BatchResults results;
  std::vector<std::string> lines;  // without the timed "Still searching" lines
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<std::string> reported;          // "input: first note", per result report
  std::map<std::string, std::string> folder;  // the output folder afterwards
  bool callbacks_on_caller = true;            // every callback came on the caller's thread
  std::optional<std::string> error;           // what ended the run, if anything did

  // Callbacks that record into this run; call on the thread that runs it.
  jpeg_repair::LogFn log() {
    return [this](const std::string& line) {
      here();
      if (line.rfind("Still searching", 0) != 0) lines.push_back(line);
    };
  }
  jpeg_repair::ProgressCallback progress_fn() {
    return [this](std::int64_t done, std::int64_t total) {
      here();
      progress.emplace_back(done, total);
    };
  }
  jpeg_repair::ResultCallback result_fn() {
    return [this](const std::filesystem::path& input, const jpeg_repair::RepairResult& result) {
      here();
      reported.push_back(input.string() + ": " + (result.notes.empty() ? "" : result.notes.front()));
    };
  }
  void here() {
    if (std::this_thread::get_id() != caller_) callbacks_on_caller = false;
  }

 private:
  std::thread::id caller_ = std::this_thread::get_id();
};

// Two runs into folders of their own agree on everything they show.
inline void expect_same_batch(const ObservedBatch& a, const ObservedBatch& b, const std::string& label) {
  ASSERT_EQ(a.results.size(), b.results.size()) << label;
  for (std::size_t i = 0; i < a.results.size(); ++i) {
    const jpeg_repair::RepairResult& x = a.results[i].second;
    const jpeg_repair::RepairResult& y = b.results[i].second;
    EXPECT_EQ(a.results[i].first, b.results[i].first) << label << " file " << i;
    EXPECT_EQ(x.repaired, y.repaired) << label << " file " << i;
    EXPECT_EQ(x.output_path.has_value(), y.output_path.has_value()) << label << " file " << i;
    if (x.output_path && y.output_path) {
      EXPECT_EQ(x.output_path->filename(), y.output_path->filename()) << label << " file " << i;
    }
    EXPECT_EQ(x.shift_used, y.shift_used) << label << " file " << i;
    EXPECT_EQ(x.notes, y.notes) << label << " file " << i;
  }
  EXPECT_EQ(a.lines, b.lines) << label;
  EXPECT_EQ(a.progress, b.progress) << label;
  EXPECT_EQ(a.reported, b.reported) << label;
  EXPECT_EQ(a.folder, b.folder) << label;
  EXPECT_EQ(a.error, b.error) << label;
  EXPECT_TRUE(a.callbacks_on_caller) << label;
  EXPECT_TRUE(b.callbacks_on_caller) << label;
}

}  // namespace korvel_test
