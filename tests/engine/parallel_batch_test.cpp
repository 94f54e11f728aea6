// The batch scheduler against a loop in input order, on a road whose files
// take random times: the same results, log lines, progress, result reports
// and output files for every mix of remembered shifts, whichever file ends
// first; stop requests, errors, the memory budget and the caller's thread.
#include "jpeg_repair/parallel_batch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/batch_runs.hpp"
#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
namespace fs = std::filesystem;
using korvel_test::TempDir;

// What a made-up file does: the shifts whose try repairs it, and its own
// work's answer (a full repair offering a shift, a fragment repair, a
// failure, or an error).
struct FakeFile {
  std::set<std::int64_t> fits;
  enum class Own { full, fragment, fail, error } own = Own::fail;
  std::int64_t own_shift = 0;
  int own_micros = 0;
  int try_micros = 0;
  std::uint64_t cost = 1;
  std::optional<std::size_t> repeats;  // the same file as an earlier one
};

enum class Rule { set_once, replaced };

class FakeRoad : public BatchRoad {
 public:
  FakeRoad(std::vector<FakeFile> files, Rule rule) : files_(std::move(files)), rule_(rule) {}

  // Where outputs go: out{i}.jpg in `dir`, staged as hidden files beside.
  void set_output_dir(const fs::path& dir) { dir_ = dir; }
  std::optional<std::size_t> start(std::size_t i) override {
    EXPECT_EQ(i, started_.size()) << "files start once each, in input order";
    started_.push_back(i);
    return files_[i].repeats;
  }
  fs::path staging_path(std::size_t i) override {
    return dir_ / (".stage-" + std::to_string(i) + "-" + std::to_string(staged_++));
  }
  Remembered settle(std::size_t i, FileOutcome& outcome, const fs::path& staged, bool stop_seen,
                    const Remembered& before) override {
    RepairResult& result = outcome.result;
    if (result.output_path) {
      EXPECT_EQ(*result.output_path, staged);
      const fs::path final_path = dir_ / ("out" + std::to_string(i) + ".jpg");
      fs::rename(staged, final_path);
      result.output_path = final_path;
    } else {
      discard(staged);
    }
    if (stop_seen && !result.repaired) result.notes = {"stopped"};
    result.notes.push_back("finished " + std::to_string(i));
    return after(before, outcome);
  }

  std::vector<std::string> opening_lines(std::size_t i) const override {
    return {"open " + std::to_string(i)};
  }
  std::optional<FileOutcome> try_remembered(std::size_t i, std::int64_t shift,
                                            const fs::path& output, const LogFn& log,
                                            const StopFlag&) override {
    Busy busy(*this, i);
    pause(files_[i].try_micros);
    if (!files_[i].fits.count(shift)) return std::nullopt;
    log("quick " + std::to_string(i) + " at " + std::to_string(shift));
    jpeg_repair::write_file_atomic(output, content("try", i, shift));
    FileOutcome outcome;
    outcome.result.repaired = true;
    outcome.result.output_path = output;
    outcome.result.shift_used = shift;
    outcome.result.notes = {"remembered " + std::to_string(shift)};
    outcome.by_remembered = true;
    return outcome;
  }
  FileOutcome own(std::size_t i, const fs::path& output, const LogFn& log,
                  const StopFlag& stop_flag) override {
    Busy busy(*this, i);
    const FakeFile& file = files_[i];
    log("own " + std::to_string(i) + " begins");
    // Long work in slices, each after a stop check, as the searches do.
    for (int slept = 0; slept < file.own_micros; slept += 200) {
      if (stop_flag && stop_flag()) {
        FileOutcome stopped;
        stopped.result.notes = {"stopped"};
        return stopped;
      }
      pause(std::min(200, file.own_micros - slept));
    }
    log("own " + std::to_string(i) + " ends");
    FileOutcome outcome;
    switch (file.own) {
      case FakeFile::Own::error:
        throw FileError("cannot read file " + std::to_string(i));
      case FakeFile::Own::fail:
        outcome.result.notes = {"nothing found"};
        return outcome;
      case FakeFile::Own::full:
        outcome.offered_shift = file.own_shift;
        outcome.result.shift_used = file.own_shift;
        outcome.result.notes = {"searched " + std::to_string(file.own_shift)};
        break;
      case FakeFile::Own::fragment:
        outcome.result.notes = {"fragments"};
        break;
    }
    jpeg_repair::write_file_atomic(output, content("own", i, file.own_shift));
    outcome.result.repaired = true;
    outcome.result.output_path = output;
    return outcome;
  }
  Remembered after(const Remembered& before, const FileOutcome& outcome) const override {
    if (rule_ == Rule::set_once) return before ? before : outcome.offered_shift;
    return outcome.offered_shift ? outcome.offered_shift : before;
  }
  bool remembered_is_final_once_set() const override { return rule_ == Rule::set_once; }
  std::uint64_t cost(std::size_t i) const override { return files_[i].cost; }

  std::uint64_t peak_cost() const { return peak_cost_.load(); }
  std::size_t highest_started() const { return highest_started_.load(); }

 private:
  // Counts the estimated memory of the calls under way.
  struct Busy {
    Busy(FakeRoad& road, std::size_t i) : road_(road), cost_(road.files_[i].cost) {
      const std::uint64_t now = road_.busy_cost_.fetch_add(cost_) + cost_;
      std::uint64_t peak = road_.peak_cost_.load();
      while (now > peak && !road_.peak_cost_.compare_exchange_weak(peak, now)) {
      }
      std::size_t high = road_.highest_started_.load();
      while (i + 1 > high && !road_.highest_started_.compare_exchange_weak(high, i + 1)) {
      }
    }
    ~Busy() { road_.busy_cost_.fetch_sub(cost_); }
    FakeRoad& road_;
    std::uint64_t cost_;
  };
  static void pause(int micros) {
    if (micros > 0) std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
  static jpeg_repair::Bytes content(const std::string& how, std::size_t i, std::int64_t shift) {
    const std::string text = how + " " + std::to_string(i) + " " + std::to_string(shift);
    return jpeg_repair::Bytes(text.begin(), text.end());
  }

  std::vector<FakeFile> files_;
  Rule rule_;
  fs::path dir_;
  std::size_t staged_ = 0;
  std::vector<std::size_t> started_;
  std::atomic<std::uint64_t> busy_cost_{0};
  std::atomic<std::uint64_t> peak_cost_{0};
  std::atomic<std::size_t> highest_started_{0};
};

// A folder of files from a few attacks: most fit one of two shifts (own
// work finds it, sometimes an earlier one), some need fragments, some fail.
std::vector<FakeFile> random_files(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  std::vector<FakeFile> files(count);
  for (FakeFile& f : files) {
    const int kind = pick(10);
    const std::int64_t attack = pick(3) == 0 ? 200 : 100;
    if (kind < 5) {
      f.fits = {attack};
      f.own = FakeFile::Own::full;
      // Now and then the file's own search finds an earlier shift that
      // also works: then the remembered one, when met, gives another answer.
      f.own_shift = pick(4) == 0 ? 50 : attack;
      if (f.own_shift == 50) f.fits.insert(50);
    } else if (kind < 7) {
      f.own = FakeFile::Own::fragment;
    } else {
      f.own = FakeFile::Own::fail;
    }
    f.own_micros = pick(8) == 0 ? 5000 + pick(10000) : pick(1500);
    f.try_micros = pick(300);
    f.cost = 1 + static_cast<std::uint64_t>(pick(100));
  }
  for (std::size_t i = 1; i < count; ++i) {
    if (pick(15) == 0) files[i].repeats = static_cast<std::size_t>(pick(static_cast<int>(i)));
  }
  return files;
}

using korvel_test::ObservedBatch;

ObservedBatch run_road(FakeRoad& road, std::size_t count, const fs::path& out_dir, unsigned jobs,
                       std::uint64_t budget = 0,
                       std::function<bool(const ObservedBatch&)> stop_when = {}) {
  std::vector<fs::path> inputs;
  for (std::size_t i = 0; i < count; ++i) inputs.push_back("in" + std::to_string(i));
  fs::create_directories(out_dir);
  road.set_output_dir(out_dir);
  ObservedBatch r;
  BatchCallbacks callbacks{r.progress_fn(), {}, r.log(), r.result_fn()};
  if (stop_when) {
    callbacks.stop_flag = [&] {
      r.here();
      return stop_when(r);
    };
  }
  try {
    r.results = run_road(road, inputs, callbacks, {jobs, budget});
  } catch (const FileError& e) {
    r.error = e.what();
  }
  r.folder = korvel_test::folder_contents(out_dir);
  return r;
}

TEST(ParallelBatch, GivesTheAnswersOfTheLoopInInputOrder) {
  constexpr std::size_t COUNT = 40;
  for (const Rule rule : {Rule::set_once, Rule::replaced}) {
    for (std::uint64_t seed = 1; seed <= 8; ++seed) {
      const std::vector<FakeFile> files = random_files(COUNT, seed);
      const std::string label = std::string(rule == Rule::set_once ? "set once" : "replaced") +
                                ", seed " + std::to_string(seed);
      TempDir dir;
      FakeRoad in_order(files, rule);
      const ObservedBatch expected = run_road(in_order, COUNT, dir / "one", 1);
      ASSERT_FALSE(expected.error) << label;
      for (const unsigned jobs : {2u, 8u}) {
        FakeRoad side_by_side(files, rule);
        const ObservedBatch got = run_road(side_by_side, COUNT, dir / ("jobs" + std::to_string(jobs)), jobs);
        korvel_test::expect_same_batch(got, expected, label + ", " + std::to_string(jobs) + " jobs");
      }
    }
  }
}

// The cases that decide the design: a later file ends first with the
// shift that an earlier file then sets differently, or not at all.
TEST(ParallelBatch, ALaterFileThatEndsFirstNeverSetsTheValueOfAnEarlierOne) {
  auto file = [](std::set<std::int64_t> fits, FakeFile::Own own, std::int64_t shift, int micros) {
    FakeFile f;
    f.fits = std::move(fits);
    f.own = own;
    f.own_shift = shift;
    f.own_micros = micros;
    return f;
  };
  using Own = FakeFile::Own;
  const std::map<std::string, std::vector<FakeFile>> cases = {
      // File 0 is slow and sets 100; file 1 finishes first with 200, which
      // file 2 fits as well as 100: file 2 must get 100.
      {"earlier file sets another shift",
       {file({100}, Own::full, 100, 30000), file({200}, Own::full, 200, 0),
        file({100, 200}, Own::full, 100, 0), file({200}, Own::full, 200, 0)}},
      // File 0 is slow and sets nothing; file 1's 200 is the batch's value.
      {"earlier file sets nothing",
       {file({}, Own::fragment, 0, 30000), file({200}, Own::full, 200, 0),
        file({200}, Own::full, 50, 0), file({50, 200}, Own::full, 50, 0)}},
      // The remembered shift fits but the file's own search would find an
      // earlier one: the remembered one wins, as in the loop.
      {"remembered beats an earlier own shift",
       {file({100}, Own::full, 100, 20000), file({50, 100}, Own::full, 50, 0),
        file({50, 100}, Own::full, 50, 0)}},
  };
  for (const auto& [name, files] : cases) {
    for (const Rule rule : {Rule::set_once, Rule::replaced}) {
      TempDir dir;
      FakeRoad a(files, rule), b(files, rule);
      const ObservedBatch expected = run_road(a, files.size(), dir / "one", 1);
      const ObservedBatch got = run_road(b, files.size(), dir / "many", 4);
      korvel_test::expect_same_batch(got, expected, name);
    }
  }
}

TEST(ParallelBatch, EveryStartedFileIsReportedAfterAStopAndNothingElseIsLeft) {
  constexpr std::size_t COUNT = 60;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    std::vector<FakeFile> files = random_files(COUNT, seed);
    for (FakeFile& f : files) f.own_micros += 1000;
    TempDir dir;
    FakeRoad in_order(files, Rule::set_once);
    const ObservedBatch full = run_road(in_order, COUNT, dir / "full", 1);
    FakeRoad road(files, Rule::set_once);
    const fs::path out = dir / "stopped";
    const ObservedBatch got = run_road(road, COUNT, out, 8, 0,
                        [](const ObservedBatch& r) { return r.reported.size() >= 10; });
    const std::string label = "seed " + std::to_string(seed);
    // (How many files had started by then depends on the timing; usually
    // not all of them.)
    EXPECT_GE(got.results.size(), 10u) << label;
    // No file started that is not in the results.
    EXPECT_LE(road.highest_started(), got.results.size()) << label;
    std::set<std::string> outputs;
    for (std::size_t i = 0; i < got.results.size(); ++i) {
      const RepairResult& r = got.results[i].second;
      if (r.notes.front() != "stopped") {
        EXPECT_EQ(r.notes, full.results[i].second.notes) << label << " file " << i;
      }
      if (r.output_path) {
        outputs.insert(r.output_path->filename().string());
        EXPECT_EQ(got.folder.at(r.output_path->filename().string()),
                  full.folder.at(r.output_path->filename().string()))
            << label << " file " << i;
      }
    }
    // Exactly the outputs of the reported files: no staging folder, no
    // output of a file that was cut short.
    std::set<std::string> present;
    for (const auto& [name, content] : got.folder) present.insert(name);
    EXPECT_EQ(present, outputs) << label;
    EXPECT_EQ(got.progress.size(), got.results.size()) << label;
  }
}

TEST(ParallelBatch, StopBeforeTheFirstFileStartsNothing) {
  TempDir dir;
  FakeRoad road(random_files(10, 3), Rule::set_once);
  const ObservedBatch got = run_road(road, 10, dir / "out", 8, 0, [](const ObservedBatch&) { return true; });
  EXPECT_TRUE(got.results.empty());
  EXPECT_TRUE(got.lines.empty());
  EXPECT_EQ(road.highest_started(), 0u);
}

TEST(ParallelBatch, AnErrorEndsTheBatchAtItsFilesTurnAsInTheLoop) {
  constexpr std::size_t COUNT = 30;
  std::vector<FakeFile> files = random_files(COUNT, 5);
  files[12].own = FakeFile::Own::error;
  files[12].own_micros = 10000;  // later files end first
  files[12].fits.clear();
  TempDir dir;
  FakeRoad a(files, Rule::set_once), b(files, Rule::set_once);
  const ObservedBatch expected = run_road(a, COUNT, dir / "one", 1);
  ASSERT_EQ(expected.error, std::optional<std::string>("cannot read file 12"));
  const ObservedBatch got = run_road(b, COUNT, dir / "many", 8);
  // The results before it were reported; no output of a later file exists.
  korvel_test::expect_same_batch(got, expected, "error at file 12");
}

TEST(ParallelBatch, FilesInFlightStayWithinTheMemoryBudget) {
  constexpr std::size_t COUNT = 50;
  std::vector<FakeFile> files = random_files(COUNT, 9);
  files[7].cost = 500;  // larger than the budget: runs alone
  constexpr std::uint64_t BUDGET = 150;
  TempDir dir;
  FakeRoad a(files, Rule::replaced), b(files, Rule::replaced);
  const ObservedBatch expected = run_road(a, COUNT, dir / "one", 1);
  const ObservedBatch got = run_road(b, COUNT, dir / "many", 8, BUDGET);
  korvel_test::expect_same_batch(got, expected, "budget");
  EXPECT_LE(b.peak_cost(), 500u);
  // Apart from the one large file, the budget holds; check it on a run
  // without that file too.
  files[7].cost = 10;
  FakeRoad c(files, Rule::replaced);
  run_road(c, COUNT, dir / "again", 8, BUDGET);
  EXPECT_LE(c.peak_cost(), BUDGET);
  EXPECT_GT(c.peak_cost(), 100u) << "the budget was never used: nothing ran side by side";
}

}  // namespace
