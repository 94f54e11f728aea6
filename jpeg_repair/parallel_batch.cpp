// The batch scheduler: one caller's thread that decides and reports, a pool
// of threads that repair.
//
// Why the answers are those of a run in input order. Let R(i) be the
// remembered shift the files before i leave behind when they run in order:
// R(0) is absent and R(i + 1) = after(R(i), f(i, R(i))). A file is released
// only when its outcome for the exact R(i) is known, and files are released
// in input order, so R is folded over the released outcomes exactly as a
// loop would fold it. That outcome is assembled from
//   - the try of R(i) itself, made for that very shift (a try is a
//     deterministic function of the file and the shift, wherever it ran),
//   - or, when R(i) is absent or its try did not repair the file, the file's
//     own work, which does not depend on the remembered value at all;
// which is f(i, R(i)) by the road's definition. A later file that finishes
// first only changes the guesses later files start with; it can never set
// the value an earlier file meets. Output names are chosen in input order
// before anything runs; outputs are written under staging names and moved
// to those names when their file is released, and the outputs of tries and
// own work that were not chosen are deleted, so the output folder ends as
// the loop would leave it. Log lines are kept per file and handed on in
// input order; the file at the head of the order streams its lines as they
// come, since nothing before it is left to report.
//
// Every callback of the caller runs on the caller's thread: the pool threads
// only fill buffers and read an atomic stop request, which the caller's
// thread raises after it has seen the caller's stop flag (read before any
// new file starts and every few milliseconds while the run waits).
#include "jpeg_repair/parallel_batch.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace jpeg_repair {
namespace fs = std::filesystem;

unsigned default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{2} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

namespace detail {
namespace {

// How often the caller's thread looks at the caller's stop flag while it
// waits for the pool.
constexpr auto STOP_POLL_INTERVAL = std::chrono::milliseconds(10);

// Files finished ahead of the first unreleased one are kept (result and log
// lines, a few hundred bytes each) until their turn; past this many the
// pool waits for the head of the order instead of running further ahead.
constexpr std::size_t MAX_FILES_AHEAD = 4096;

FileOutcome evaluate(BatchRoad& road, std::size_t index, const Remembered& remembered,
                     const fs::path& output, const LogFn& log, const StopFlag& stop_flag) {
  if (remembered) {
    if (auto outcome = road.try_remembered(index, *remembered, output, log, stop_flag)) {
      return std::move(*outcome);
    }
  }
  return road.own(index, output, log, stop_flag);
}

BatchResults run_in_order(BatchRoad& road, const std::vector<fs::path>& inputs,
                          const std::vector<fs::path>& outputs, const BatchCallbacks& callbacks) {
  BatchResults results;
  Remembered remembered;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (callbacks.stop_flag && callbacks.stop_flag()) break;
    if (callbacks.log) {
      for (const std::string& line : road.opening_lines(i)) callbacks.log(line);
    }
    FileOutcome outcome =
        evaluate(road, i, remembered, outputs[i], callbacks.log, callbacks.stop_flag);
    remembered = road.after(remembered, outcome);
    road.finish(i, outcome.result);
    if (callbacks.result) callbacks.result(inputs[i], outcome.result);
    results.emplace_back(inputs[i], std::move(outcome.result));
    if (callbacks.progress) {
      callbacks.progress(static_cast<std::int64_t>(i) + 1,
                         static_cast<std::int64_t>(inputs.size()));
    }
  }
  return results;
}

// A hidden folder inside the output folder (so that a release is a rename
// within one file system), removed with whatever is left in it.
class StagingFolder {
 public:
  static std::optional<StagingFolder> create(const fs::path& output_dir) {
    try {
      make_dirs(output_dir);
    } catch (const FileError&) {
      return std::nullopt;
    }
    const fs::path base = output_dir.empty() ? fs::path(".") : output_dir;
    std::string pattern = (base / ".korvel-staging-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return StagingFolder(fs::path(pattern));
  }
  StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

void remove_quietly(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
}

// One half of a file's work, once done.
struct Part {
  std::optional<FileOutcome> outcome;  // a try that did not repair the file has none
  std::exception_ptr error;
  std::vector<std::string> lines;
  fs::path staged;  // the output path it was given
  std::uint64_t eval_id = 0;
  bool answered() const { return outcome.has_value() || error != nullptr; }
};

// A piece of work handed to the pool: file `index` with the remembered
// value `guess` (try first when present, then the file's own work when the
// try did not repair it and that work is neither known nor under way).
struct Task {
  std::size_t index = 0;
  Remembered guess;
  std::uint64_t eval_id = 0;
};

struct RunningEval {
  Remembered guess;
  std::vector<std::string> lines;  // everything it logged so far
};

struct FileWork {
  std::optional<Part> own;
  std::map<std::int64_t, Part> tried;
  bool own_running = false;
  std::map<std::int64_t, bool> try_running;  // shift -> under way
  std::map<std::uint64_t, RunningEval> running;
  bool released = false;
  bool opening_delivered = false;
  // The evaluation whose lines the head streams, and how many it streamed.
  std::uint64_t streamed_eval = 0;
  std::size_t streamed = 0;
};

class ParallelBatch {
 public:
  ParallelBatch(BatchRoad& road, const std::vector<fs::path>& inputs,
                const std::vector<fs::path>& outputs, const BatchCallbacks& callbacks,
                unsigned jobs, std::uint64_t budget, fs::path staging)
      : road_(road),
        inputs_(inputs),
        outputs_(outputs),
        callbacks_(callbacks),
        budget_(budget),
        staging_(std::move(staging)),
        files_(inputs.size()),
        cancelled_(std::make_unique<std::atomic<bool>[]>(inputs.size())),
        costs_(inputs.size(), 0) {
    for (std::size_t i = 0; i < inputs.size(); ++i) cancelled_[i].store(false);
    workers_.reserve(jobs);
    for (unsigned w = 0; w < jobs; ++w) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (workers_.empty()) throw;
        break;  // fewer threads than asked for: run with those there are
      }
    }
  }

  ParallelBatch(const ParallelBatch&) = delete;
  ParallelBatch& operator=(const ParallelBatch&) = delete;

  ~ParallelBatch() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
      tasks_.clear();
    }
    stop_.store(true);
    for (std::size_t i = 0; i < files_.size(); ++i) cancelled_[i].store(true);
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  BatchResults run();

 private:
  // ---- pool side -----------------------------------------------------------
  void work();
  void evaluate_task(const Task& task);
  Part run_part(const Task& task, const std::function<std::optional<FileOutcome>(
                                      const fs::path&, const LogFn&, const StopFlag&)>& body);
  fs::path next_staged_path(std::size_t index);

  // ---- caller's side (mutex held unless said otherwise) --------------------
  const Part* answer(const FileWork& work, const Remembered& r) const;
  void plan_and_dispatch(std::vector<Remembered>& guesses);
  bool dispatch(std::size_t index, const Remembered& guess);
  std::uint64_t cost_of(std::size_t index);
  void cancel_useless_own(std::size_t index, const Part& chosen);
  // Hands the head's ready lines and, when it is answered, its result to
  // the caller. Returns false when there was nothing to do. Unlocks around
  // the callbacks.
  bool release_head(std::unique_lock<std::mutex>& lock);
  void deliver(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& lines);

  BatchRoad& road_;
  const std::vector<fs::path>& inputs_;
  const std::vector<fs::path>& outputs_;
  const BatchCallbacks& callbacks_;
  const std::uint64_t budget_;
  const fs::path staging_;

  std::mutex mutex_;
  std::condition_variable work_ready_;   // tasks for the pool
  std::condition_variable caller_wake_;  // something for the caller to do
  std::deque<Task> tasks_;
  bool quitting_ = false;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};

  std::vector<FileWork> files_;
  std::unique_ptr<std::atomic<bool>[]> cancelled_;
  std::vector<std::uint64_t> costs_;  // 0: not asked yet (a cost is at least 1)
  std::size_t head_ = 0;              // first file not released
  std::size_t next_start_ = 0;        // first file never started
  Remembered remembered_;             // after the released files
  bool stopping_ = false;
  std::size_t busy_ = 0;              // evaluations under way or queued
  std::uint64_t busy_cost_ = 0;
  std::uint64_t next_eval_id_ = 1;
  std::uint64_t next_stage_ = 0;
  BatchResults results_;
};

// ---- pool side ---------------------------------------------------------------

void ParallelBatch::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return quitting_ || !tasks_.empty(); });
      if (quitting_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    evaluate_task(task);
  }
}

fs::path ParallelBatch::next_staged_path(std::size_t index) {
  std::lock_guard lock(mutex_);
  return staging_ / (std::to_string(index) + "-" + std::to_string(next_stage_++) + ".jpg");
}

Part ParallelBatch::run_part(
    const Task& task,
    const std::function<std::optional<FileOutcome>(const fs::path&, const LogFn&,
                                                   const StopFlag&)>& body) {
  Part part;
  part.eval_id = task.eval_id;
  part.staged = next_staged_path(task.index);
  std::size_t first_line = 0;
  {
    std::lock_guard lock(mutex_);
    first_line = files_[task.index].running.at(task.eval_id).lines.size();
  }
  const std::size_t index = task.index;
  const std::uint64_t eval_id = task.eval_id;
  const LogFn log = [this, index, eval_id](const std::string& line) {
    std::lock_guard lock(mutex_);
    files_[index].running.at(eval_id).lines.push_back(line);
    if (index == head_) caller_wake_.notify_one();
  };
  std::atomic<bool>& cancelled = cancelled_[index];
  const StopFlag stop = [this, &cancelled] {
    return stop_.load(std::memory_order_relaxed) || cancelled.load(std::memory_order_relaxed);
  };
  try {
    part.outcome = body(part.staged, log, stop);
  } catch (...) {
    part.error = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  const std::vector<std::string>& lines = files_[index].running.at(eval_id).lines;
  part.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(first_line), lines.end());
  return part;
}

void ParallelBatch::evaluate_task(const Task& task) {
  const std::size_t i = task.index;
  if (task.guess) {
    const std::int64_t shift = *task.guess;
    Part tried = run_part(task, [&](const fs::path& out, const LogFn& log, const StopFlag& stop) {
      return road_.try_remembered(i, shift, out, log, stop);
    });
    std::lock_guard lock(mutex_);
    FileWork& work = files_[i];
    work.try_running.erase(shift);
    const bool keep = !work.released && !cancelled_[i].load();
    if (!keep) remove_quietly(tried.staged);
    const bool repaired = tried.answered();
    if (keep) work.tried.emplace(shift, std::move(tried));
    // A repair with the guess needs nothing more. Neither does a file whose
    // own work is known or under way elsewhere.
    if (!keep || repaired || work.own || work.own_running) {
      work.running.erase(task.eval_id);
      --busy_;
      busy_cost_ -= costs_[i];
      caller_wake_.notify_one();
      return;
    }
    work.own_running = true;
  }
  Part own = run_part(task, [&](const fs::path& out, const LogFn& log, const StopFlag& stop) {
    return std::optional<FileOutcome>(road_.own(i, out, log, stop));
  });
  std::lock_guard lock(mutex_);
  FileWork& work = files_[i];
  work.own_running = false;
  // Own work cut short by a cancellation is not the file's answer; it was
  // only cancelled because its answer was no longer needed.
  if (work.released || cancelled_[i].load()) {
    remove_quietly(own.staged);
  } else {
    work.own = std::move(own);
  }
  work.running.erase(task.eval_id);
  --busy_;
  busy_cost_ -= costs_[i];
  caller_wake_.notify_one();
}

// ---- caller's side -------------------------------------------------------------

const Part* ParallelBatch::answer(const FileWork& work, const Remembered& r) const {
  if (r) {
    const auto it = work.tried.find(*r);
    if (it == work.tried.end()) return nullptr;
    if (it->second.answered()) return &it->second;
  }
  return work.own ? &*work.own : nullptr;
}

std::uint64_t ParallelBatch::cost_of(std::size_t index) {
  if (costs_[index] == 0) costs_[index] = std::max<std::uint64_t>(1, road_.cost(index));
  return costs_[index];
}

bool ParallelBatch::dispatch(std::size_t index, const Remembered& guess) {
  const std::uint64_t cost = cost_of(index);
  if (busy_ >= workers_.size()) return false;
  if (busy_ > 0 && busy_cost_ + cost > budget_) return false;
  FileWork& work = files_[index];
  const std::uint64_t id = next_eval_id_++;
  work.running[id] = RunningEval{guess, {}};
  if (guess) {
    work.try_running[*guess] = true;
  } else {
    work.own_running = true;
  }
  ++busy_;
  busy_cost_ += cost;
  tasks_.push_back(Task{index, guess, id});
  work_ready_.notify_one();
  return true;
}

void ParallelBatch::cancel_useless_own(std::size_t index, const Part& chosen) {
  FileWork& work = files_[index];
  if (!work.own_running || (work.own && &chosen == &*work.own)) return;
  // The file's answer is the try of a value it certainly meets: its own
  // work can only be wasted now.
  cancelled_[index].store(true);
}

void ParallelBatch::plan_and_dispatch(std::vector<Remembered>& guesses) {
  const bool final_once_set = road_.remembered_is_final_once_set();
  Remembered r = remembered_;
  guesses.assign(next_start_ - head_, std::nullopt);
  bool blocked = false;  // no more work fits now: keep the order
  for (std::size_t i = head_; i < next_start_; ++i) {
    guesses[i - head_] = r;
    FileWork& work = files_[i];
    const bool certain = i == head_ || (final_once_set && remembered_.has_value());
    if (const Part* chosen = answer(work, r)) {
      if (certain) cancel_useless_own(i, *chosen);
      if (chosen->outcome) r = road_.after(r, *chosen->outcome);
      continue;
    }
    if (blocked || cancelled_[i].load()) continue;
    // What is missing for this guess, unless it is already under way.
    const bool try_missing = r && !work.tried.count(*r);
    if (try_missing) {
      if (!work.try_running.count(*r)) blocked = !dispatch(i, r);
    } else if (!work.own && !work.own_running) {
      blocked = !dispatch(i, std::nullopt);
    }
    // Unanswered: assume the file leaves the value as it found it.
  }
  while (!blocked && !stopping_ && next_start_ < inputs_.size() &&
         next_start_ - head_ < MAX_FILES_AHEAD) {
    if (!dispatch(next_start_, r)) break;
    ++next_start_;
  }
}

void ParallelBatch::deliver(std::unique_lock<std::mutex>& lock,
                            const std::vector<std::string>& lines) {
  if (!callbacks_.log || lines.empty()) return;
  lock.unlock();
  for (const std::string& line : lines) callbacks_.log(line);
  lock.lock();
}

bool ParallelBatch::release_head(std::unique_lock<std::mutex>& lock) {
  if (head_ >= next_start_) return false;
  const std::size_t i = head_;
  FileWork& work = files_[i];
  bool did = false;
  if (!work.opening_delivered) {
    work.opening_delivered = true;
    lock.unlock();
    const std::vector<std::string> opening = road_.opening_lines(i);
    lock.lock();
    deliver(lock, opening);
    did = true;
  }
  // Stream the lines of the evaluation that works with the exact value.
  if (work.streamed_eval == 0) {
    for (const auto& [id, eval] : work.running) {
      if (eval.guess == remembered_) {
        work.streamed_eval = id;
        break;
      }
    }
  }
  if (work.streamed_eval != 0) {
    const auto it = work.running.find(work.streamed_eval);
    if (it != work.running.end() && it->second.lines.size() > work.streamed) {
      const std::vector<std::string> fresh(
          it->second.lines.begin() + static_cast<std::ptrdiff_t>(work.streamed),
          it->second.lines.end());
      work.streamed = it->second.lines.size();
      deliver(lock, fresh);
      did = true;
    }
  }

  const Part* chosen = answer(work, remembered_);
  if (!chosen) return did;
  // The evaluation that streamed may have logged its last lines after the
  // loop above read them; the part holds them all.
  Part part = *chosen;
  const bool from_stream = part.eval_id == work.streamed_eval;
  work.released = true;
  cancelled_[i].store(true);  // anything still running for it is wasted
  std::vector<fs::path> discarded;
  if (work.own && &*work.own != chosen) discarded.push_back(work.own->staged);
  for (const auto& [shift, p] : work.tried) {
    if (&p != chosen) discarded.push_back(p.staged);
  }
  const std::size_t already = from_stream ? std::min(work.streamed, part.lines.size()) : 0;
  work.own.reset();
  work.tried.clear();
  ++head_;
  lock.unlock();

  for (const fs::path& p : discarded) remove_quietly(p);
  if (callbacks_.log) {
    for (std::size_t n = already; n < part.lines.size(); ++n) callbacks_.log(part.lines[n]);
  }
  if (part.error) std::rethrow_exception(part.error);
  FileOutcome outcome = std::move(*part.outcome);
  RepairResult& result = outcome.result;
  if (result.output_path && *result.output_path == part.staged) {
    std::error_code ec;
    fs::rename(part.staged, outputs_[i], ec);
    if (ec) throw FileError(ec.message() + ": '" + outputs_[i].string() + "'");
    result.output_path = outputs_[i];
  } else {
    remove_quietly(part.staged);
  }
  road_.finish(i, result);
  if (callbacks_.result) callbacks_.result(inputs_[i], result);
  results_.emplace_back(inputs_[i], std::move(result));
  if (callbacks_.progress) {
    callbacks_.progress(static_cast<std::int64_t>(i) + 1,
                        static_cast<std::int64_t>(inputs_.size()));
  }
  lock.lock();
  remembered_ = road_.after(remembered_, outcome);
  return true;
}

BatchResults ParallelBatch::run() {
  std::unique_lock lock(mutex_);
  std::vector<Remembered> guesses;
  for (;;) {
    if (!stopping_ && callbacks_.stop_flag) {
      lock.unlock();
      const bool stop = callbacks_.stop_flag();
      lock.lock();
      if (stop) {
        stopping_ = true;
        stop_.store(true);
      }
    }
    plan_and_dispatch(guesses);
    if (release_head(lock)) continue;
    if (head_ == next_start_ && (stopping_ || next_start_ == inputs_.size())) break;
    caller_wake_.wait_for(lock, STOP_POLL_INTERVAL);
  }
  return std::move(results_);
}

}  // namespace

BatchResults run_batch(BatchRoad& road, const std::vector<fs::path>& inputs,
                       const std::vector<fs::path>& outputs, const fs::path& output_dir,
                       const BatchCallbacks& callbacks, const BatchParallelism& parallelism) {
  const unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(
      parallelism.jobs == 0 ? default_jobs() : parallelism.jobs, inputs.size()));
  if (jobs <= 1) return run_in_order(road, inputs, outputs, callbacks);
  if (callbacks.stop_flag && callbacks.stop_flag()) return {};
  // Without a staging folder (an output folder that cannot be written) the
  // files run in order, and each reports its own failure to write.
  std::optional<StagingFolder> staging = StagingFolder::create(output_dir);
  if (!staging) return run_in_order(road, inputs, outputs, callbacks);
  const std::uint64_t budget =
      parallelism.memory_budget == 0 ? default_memory_budget() : parallelism.memory_budget;
  ParallelBatch batch(road, inputs, outputs, callbacks, jobs, budget, staging->path());
  return batch.run();
}

}  // namespace detail
}  // namespace jpeg_repair
