// Running the files of a batch side by side on a pool of threads while every
// answer stays the one of a run in input order: the same outputs byte for
// byte, the same notes, the same log lines (each file's lines together,
// files in input order), the same progress reports and results.
//
// A batch carries one value from file to file, the remembered shift, and a
// file's answer depends on the value it meets. The scheduler therefore
// treats a batch as a road with two halves per file:
//   f(i, r) = (r present and try_remembered(i, r) repairs file i)
//               ? that repair : own(i)
// where own(i) (the file's own search and fallbacks) does not depend on r.
// Each file is worked out with a guess of r; results are released strictly
// in input order, and a file is released only with the outcome for the
// exact value the files before it left behind. A guess that proved wrong
// costs at most one more try of the remembered shift: the file's own work,
// once done, serves every value that does not repair it. Each attempt writes
// its output under a staging name, and only the attempt a file is released
// with is moved to the file's name, so no speculative output is ever seen
// and a stopped run leaves only finished files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/file_threads.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// How a batch spreads its files over threads.
struct BatchParallelism {
  // Files repaired side by side; 0 means one per core, 1 one after another
  // on the caller's thread exactly as a plain loop would.
  unsigned jobs = 0;
  // Upper bound for the estimated peak memory of the files in flight
  // together, in bytes; 0 means default_memory_budget(). A file whose own
  // estimate is larger still runs, alone.
  std::uint64_t memory_budget = 0;
};

// default_jobs(): the processor cores this process may run on.
// Half of the machine's physical memory.
std::uint64_t default_memory_budget();

namespace detail {

using Remembered = std::optional<std::int64_t>;

// What one file's work gives back to the batch.
struct FileOutcome {
  // The file's result. When a repaired copy was written, output_path is the
  // staging path the work was given; the batch moves it to its final name.
  RepairResult result;
  // The file was repaired with the remembered shift alone.
  bool by_remembered = false;
  // A shift the file's own work found that the batch may remember (the
  // batch's rule decides, in after()).
  std::optional<std::int64_t> offered_shift;
};

// One kind of batch as the scheduler sees it. try_remembered and own must
// be deterministic functions of the file (and of the shift), apart from
// what a stop request cuts short and the timed progress lines of long
// searches, and must be safe to call for different files at once. Every
// other member is called on the caller's thread only.
class BatchRoad {
 public:
  virtual ~BatchRoad() = default;

  // Called once, after the stop check before the first file.
  virtual void begin_batch() {}
  // Called for each file in input order when it starts (so whatever it
  // decides, such as the file's output name, is decided in input order):
  // the earlier file that this one names again (the same file listed
  // twice), which is then not repaired a second time and reports that
  // file's result.
  virtual std::optional<std::size_t> start(std::size_t index) = 0;
  // Lines the batch logs for a file before anything is tried.
  virtual std::vector<std::string> opening_lines(std::size_t index) const {
    (void)index;
    return {};
  }
  // A fresh path for one attempt at the file to write its output to (each
  // attempt gets its own; the one whose outcome is kept is placed by
  // settle, the others are discarded).
  virtual std::filesystem::path staging_path(std::size_t index) = 0;
  virtual void discard(const std::filesystem::path& staged);
  // The repair with the remembered shift alone, written to `staging`;
  // absent when that shift does not repair the file, and then nothing is
  // logged.
  virtual std::optional<FileOutcome> try_remembered(std::size_t index, std::int64_t shift,
                                                    const std::filesystem::path& staging,
                                                    const LogFn& log,
                                                    const StopFlag& stop_flag) = 0;
  // The file's own work (its search and fallbacks), written to `staging`
  // when anything is written.
  virtual FileOutcome own(std::size_t index, const std::filesystem::path& staging,
                          const LogFn& log, const StopFlag& stop_flag) = 0;
  // The remembered shift a file would leave, from the one it met and its
  // outcome (the scheduler's guess for the files after it).
  virtual Remembered after(const Remembered& before, const FileOutcome& outcome) const = 0;
  // True when a remembered shift, once set, never changes: every later file
  // then knows the value it meets without waiting for the files before it.
  virtual bool remembered_is_final_once_set() const { return false; }
  // Estimated peak memory of one file's repair, in bytes.
  virtual std::uint64_t cost(std::size_t index) const = 0;
  // The file's outcome is final (input order): move its output from
  // `staged` (the staging path its attempt was given) to its name, finish
  // its notes (`stop_seen`: the stop request reached its work). Returns the
  // remembered shift for the next file.
  virtual Remembered settle(std::size_t index, FileOutcome& outcome,
                            const std::filesystem::path& staged, bool stop_seen,
                            const Remembered& before) = 0;
  // Called after the file's result was reported; may end the batch by
  // throwing (every result up to this one has been reported).
  virtual void reported(std::size_t index, const RepairResult& result) {
    (void)index;
    (void)result;
  }
};

struct BatchCallbacks {
  ProgressCallback progress;
  StopFlag stop_flag;
  LogFn log;
  ResultCallback result;
};

// Runs the road over `inputs` and returns one result per file that was
// started, in input order. Every callback is called on the caller's
// thread. With one job (or one file) the files run on the caller's thread
// one after another. An error that escapes a road's member ends the batch
// when that file's turn in input order comes: the results before it have
// been reported, nothing later is, and every later attempt's staged output
// is discarded.
BatchResults run_road(BatchRoad& road, const std::vector<std::filesystem::path>& inputs,
                      const BatchCallbacks& callbacks, const BatchParallelism& parallelism = {});

}  // namespace detail
}  // namespace jpeg_repair
