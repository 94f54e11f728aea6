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
// the value an earlier file meets. Files start in input order, so whatever
// the road decides when a file starts (its output name) is decided in the
// loop's order; outputs are written under staging names and placed by the
// road when their file is released, in input order, and the outputs of
// tries and own work that were not chosen are discarded, so the output
// folder ends as the loop would leave it. Log lines are kept per file and handed on in
// input order; the file at the head of the order streams its lines as they
// come, since nothing before it is left to report.
//
// Every callback of the caller runs on the caller's thread: the pool threads
// only fill buffers and read an atomic stop request, which the caller's
// thread raises after it has seen the caller's stop flag (read before any
// new file starts and every few milliseconds while the run waits).
#include "jpeg_repair/parallel_batch.hpp"

#include <malloc.h>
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

#include "jpeg_repair/file_threads.hpp"

// The allocator of a sanitizer build is the sanitizer's own: glibc's
// pools are not in use, and malloc_trim would walk pools never set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace jpeg_repair {
namespace fs = std::filesystem;

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{2} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

namespace detail {
namespace {

// Hands what the allocator's pools keep of freed memory back to the system.
void return_freed_memory() {
#ifndef KORVEL_SANITIZER_ALLOCATOR
  ::malloc_trim(0);
#endif
}

// How often the caller's thread looks at the caller's stop flag while it
// waits for the pool.
constexpr auto STOP_POLL_INTERVAL = std::chrono::milliseconds(10);

// Files finished ahead of the first unreleased one are kept (result and log
// lines, a few hundred bytes each) until their turn; past this many the
// pool waits for the head of the order instead of running further ahead.
constexpr std::size_t MAX_FILES_AHEAD = 4096;

// The stop flag of one attempt, which notes whether it ever said stop.
struct WatchedStop {
  StopFlag inner;
  bool seen = false;
  StopFlag flag() {
    return [this] {
      const bool stop = inner && inner();
      seen = seen || stop;
      return stop;
    };
  }
};

void report_result(const BatchCallbacks& callbacks, const std::vector<fs::path>& inputs,
                   std::size_t index, RepairResult result, BatchResults& results) {
  if (callbacks.result) callbacks.result(inputs[index], result);
  results.emplace_back(inputs[index], std::move(result));
  if (callbacks.progress) {
    callbacks.progress(static_cast<std::int64_t>(index) + 1,
                       static_cast<std::int64_t>(inputs.size()));
  }
}

BatchResults run_in_order(BatchRoad& road, const std::vector<fs::path>& inputs,
                          const BatchCallbacks& callbacks) {
  BatchResults results;
  Remembered remembered;
  if (inputs.empty() || (callbacks.stop_flag && callbacks.stop_flag())) return results;
  road.begin_batch();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0 && callbacks.stop_flag && callbacks.stop_flag()) break;
    if (const auto earlier = road.start(i)) {
      report_result(callbacks, inputs, i, results.at(*earlier).second, results);
      continue;
    }
    if (callbacks.log) {
      for (const std::string& line : road.opening_lines(i)) callbacks.log(line);
    }
    WatchedStop stop{callbacks.stop_flag};
    const StopFlag stop_flag = stop.flag();
    // A try that does not repair the file writes nothing, so the file's own
    // work can take the same staging path.
    const fs::path staged = road.staging_path(i);
    std::optional<FileOutcome> outcome;
    if (remembered) outcome = road.try_remembered(i, *remembered, staged, callbacks.log, stop_flag);
    if (!outcome) outcome = road.own(i, staged, callbacks.log, stop_flag);
    remembered = road.settle(i, *outcome, staged, stop.seen, remembered);
    report_result(callbacks, inputs, i, std::move(outcome->result), results);
    road.reported(i, results.back().second);
  }
  return results;
}

// One half of a file's work, once done.
struct Part {
  std::optional<FileOutcome> outcome;  // a try that did not repair the file has none
  std::exception_ptr error;
  std::vector<std::string> lines;
  fs::path staged;  // the output path it was given
  std::uint64_t eval_id = 0;
  bool stop_seen = false;  // the stop request reached it
  bool answered() const { return outcome.has_value() || error != nullptr; }
};

// A piece of work handed to the pool: file `index` with the remembered
// value `guess` (try first when present, then the file's own work when the
// try did not repair it and that work is neither known nor under way).
struct Task {
  std::size_t index = 0;
  Remembered guess;
  std::uint64_t eval_id = 0;
  fs::path try_staging;
  fs::path own_staging;
};

struct RunningEval {
  Remembered guess;
  std::vector<std::string> lines;  // everything it logged so far
};

struct FileSlot {
  bool begun = false;                    // the road was told it starts
  std::optional<std::size_t> repeat_of;  // the earlier file it names again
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

// A pool thread's own wake-up call.
struct WorkerSlot {
  std::condition_variable wake;
  bool woken = false;  // set (under the batch's mutex) to wake it
};

class ParallelBatch {
 public:
  ParallelBatch(BatchRoad& road, const std::vector<fs::path>& inputs,
                const BatchCallbacks& callbacks, unsigned jobs, std::uint64_t budget)
      : road_(road),
        inputs_(inputs),
        callbacks_(callbacks),
        budget_(budget),
        files_(inputs.size()),
        cancelled_(std::make_unique<std::atomic<bool>[]>(inputs.size())),
        costs_(inputs.size(), 0) {
    for (std::size_t i = 0; i < inputs.size(); ++i) cancelled_[i].store(false);
    // The cores are shared out among the files in flight: with a file per
    // core, each file's search runs on its worker alone.
    const unsigned file_share = std::max(1u, default_jobs() / jobs);
    workers_.reserve(jobs);
    for (unsigned w = 0; w < jobs; ++w) slots_.push_back(std::make_unique<WorkerSlot>());
    for (unsigned w = 0; w < jobs; ++w) {
      try {
        workers_.emplace_back([this, file_share, slot = slots_[w].get()] {
          const FileThreadsScope share(file_share);
          work(*slot);
        });
      } catch (const std::system_error&) {
        if (workers_.empty()) throw;
        break;  // fewer threads than asked for: run with those there are
      }
    }
  }

  ParallelBatch(const ParallelBatch&) = delete;
  ParallelBatch& operator=(const ParallelBatch&) = delete;

  // Also the way out after an error: whatever is still running is told to
  // stop and waited for, and every attempt not released is discarded.
  ~ParallelBatch() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
      for (const Task& task : tasks_) {
        discarded_.push_back(task.try_staging);
        discarded_.push_back(task.own_staging);
      }
      tasks_.clear();
    }
    stop_.store(true);
    for (std::size_t i = 0; i < files_.size(); ++i) cancelled_[i].store(true);
    {
      std::lock_guard lock(mutex_);
      for (const auto& slot : slots_) {
        slot->woken = true;
        slot->wake.notify_one();
      }
    }
    for (std::thread& t : workers_) t.join();
    for (std::size_t i = head_; i < next_start_; ++i) {
      if (files_[i].own) discarded_.push_back(files_[i].own->staged);
      for (const auto& [shift, part] : files_[i].tried) discarded_.push_back(part.staged);
    }
    discard_pending();
  }

  BatchResults run();

 private:
  // ---- pool side -----------------------------------------------------------
  void work(WorkerSlot& me);
  void evaluate_task(const Task& task);
  Part run_part(const Task& task, const fs::path& staging,
                const std::function<std::optional<FileOutcome>(const fs::path&, const LogFn&,
                                                               const StopFlag&)>& body);
  void end_task(const Task& task);

  // ---- caller's side (mutex held unless said otherwise) --------------------
  const Part* answer(const FileSlot& work, const Remembered& r) const;
  void plan_and_dispatch();
  bool dispatch(std::size_t index, const Remembered& guess);
  bool start_next_file(const Remembered& guess);
  std::uint64_t cost_of(std::size_t index);
  // Hands the head's ready lines and, when it is answered, its result to
  // the caller. Returns false when there was nothing to do. Unlocks around
  // the road's members and the callbacks.
  bool release_head(std::unique_lock<std::mutex>& lock);
  void deliver(std::unique_lock<std::mutex>& lock, const std::vector<std::string>& lines);
  void report(std::size_t index, RepairResult result);
  void discard_pending();  // mutex not held

  BatchRoad& road_;
  const std::vector<fs::path>& inputs_;
  const BatchCallbacks& callbacks_;
  const std::uint64_t budget_;

  std::mutex mutex_;
  std::condition_variable caller_wake_;  // something for the caller to do
  std::deque<Task> tasks_;
  bool quitting_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<WorkerSlot>> slots_;  // one per worker
  // The idle workers, the one that went idle last at the back: it takes the
  // next task, so that the files go to as few workers as keep busy. Each
  // worker's allocator pool keeps what its last file freed and the next
  // file on it reuses that, where files rotating over every worker would
  // leave each pool holding a file's worth.
  std::vector<WorkerSlot*> idle_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> memory_bound_{false};  // the budget has held a file back

  std::vector<FileSlot> files_;
  std::unique_ptr<std::atomic<bool>[]> cancelled_;
  std::vector<std::uint64_t> costs_;  // 0: not asked yet (a cost is at least 1)
  std::vector<fs::path> discarded_;   // staged outputs for the road to discard
  std::size_t head_ = 0;              // first file not released
  std::size_t next_start_ = 0;        // first file never started
  Remembered remembered_;             // after the released files
  bool stopping_ = false;
  std::size_t busy_ = 0;              // evaluations under way or queued
  std::uint64_t busy_cost_ = 0;
  std::uint64_t next_eval_id_ = 1;
  BatchResults results_;
};

// ---- pool side ---------------------------------------------------------------

void ParallelBatch::work(WorkerSlot& me) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      // A worker that was woken may find the task taken by one that was
      // still awake; it goes back to the idle ones.
      while (!quitting_ && tasks_.empty()) {
        idle_.push_back(&me);
        me.wake.wait(lock, [&me] { return me.woken; });
        me.woken = false;
      }
      if (quitting_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    evaluate_task(task);
  }
}

Part ParallelBatch::run_part(
    const Task& task, const fs::path& staging,
    const std::function<std::optional<FileOutcome>(const fs::path&, const LogFn&,
                                                   const StopFlag&)>& body) {
  Part part;
  part.eval_id = task.eval_id;
  part.staged = staging;
  const std::size_t index = task.index;
  const std::uint64_t eval_id = task.eval_id;
  std::size_t first_line = 0;
  {
    std::lock_guard lock(mutex_);
    first_line = files_[index].running.at(eval_id).lines.size();
  }
  const LogFn log = [this, index, eval_id](const std::string& line) {
    std::lock_guard lock(mutex_);
    files_[index].running.at(eval_id).lines.push_back(line);
    if (index == head_) caller_wake_.notify_one();
  };
  std::atomic<bool>& cancelled = cancelled_[index];
  bool& seen = part.stop_seen;
  const StopFlag stop = [this, &cancelled, &seen] {
    const bool yes =
        stop_.load(std::memory_order_relaxed) || cancelled.load(std::memory_order_relaxed);
    seen = seen || yes;
    return yes;
  };
  try {
    part.outcome = body(staging, log, stop);
  } catch (...) {
    part.error = std::current_exception();
  }
  // Each worker allocates from a pool of its own, which keeps what the
  // finished work freed for the worker's next file. Where the memory budget
  // holds files back, what the pools keep would add up past the budget
  // over the idle workers, so it goes back to the system before the next
  // file may start (at the cost of faulting it in again).
  if (memory_bound_.load(std::memory_order_relaxed)) return_freed_memory();
  std::lock_guard lock(mutex_);
  const std::vector<std::string>& lines = files_[index].running.at(eval_id).lines;
  part.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(first_line), lines.end());
  return part;
}

void ParallelBatch::end_task(const Task& task) {
  files_[task.index].running.erase(task.eval_id);
  --busy_;
  busy_cost_ -= costs_[task.index];
  caller_wake_.notify_one();
}

void ParallelBatch::evaluate_task(const Task& task) {
  const std::size_t i = task.index;
  if (task.guess) {
    const std::int64_t shift = *task.guess;
    Part tried = run_part(task, task.try_staging,
                          [&](const fs::path& out, const LogFn& log, const StopFlag& stop) {
                            return road_.try_remembered(i, shift, out, log, stop);
                          });
    std::lock_guard lock(mutex_);
    FileSlot& work = files_[i];
    work.try_running.erase(shift);
    // A part cut short by a cancellation is never a file's answer: it was
    // only cancelled because its answer was no longer needed.
    const bool keep = !work.released && !cancelled_[i].load();
    const bool repaired = tried.answered();
    if (keep) {
      work.tried.emplace(shift, std::move(tried));
    } else {
      discarded_.push_back(tried.staged);
    }
    // A repair with the guess needs nothing more; neither does a file whose
    // own work is known or under way elsewhere.
    if (!keep || repaired || work.own || work.own_running) {
      discarded_.push_back(task.own_staging);
      end_task(task);
      return;
    }
    work.own_running = true;
  }
  Part own = run_part(task, task.own_staging,
                      [&](const fs::path& out, const LogFn& log, const StopFlag& stop) {
                        return std::optional<FileOutcome>(road_.own(i, out, log, stop));
                      });
  std::lock_guard lock(mutex_);
  FileSlot& work = files_[i];
  work.own_running = false;
  if (work.released || cancelled_[i].load()) {
    discarded_.push_back(own.staged);
  } else {
    work.own = std::move(own);
  }
  end_task(task);
}

// ---- caller's side -------------------------------------------------------------

const Part* ParallelBatch::answer(const FileSlot& work, const Remembered& r) const {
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
  if (busy_ > 0 && busy_cost_ + cost > budget_) {
    memory_bound_.store(true, std::memory_order_relaxed);
    return false;
  }
  FileSlot& work = files_[index];
  Task task{index, guess, next_eval_id_++, {}, road_.staging_path(index)};
  if (guess) task.try_staging = road_.staging_path(index);
  work.running[task.eval_id] = RunningEval{guess, {}};
  if (guess) {
    work.try_running[*guess] = true;
  } else {
    work.own_running = true;
  }
  ++busy_;
  busy_cost_ += cost;
  tasks_.push_back(std::move(task));
  if (!idle_.empty()) {
    WorkerSlot* const next = idle_.back();
    idle_.pop_back();
    next->woken = true;
    next->wake.notify_one();
  }
  return true;
}

bool ParallelBatch::start_next_file(const Remembered& guess) {
  const std::size_t i = next_start_;
  FileSlot& work = files_[i];
  // The road hears of each file once, in input order, even when the file
  // then waits for a free thread.
  if (!work.begun) {
    work.begun = true;
    work.repeat_of = road_.start(i);
  }
  if (!work.repeat_of && !dispatch(i, guess)) return false;
  ++next_start_;
  return true;
}

void ParallelBatch::plan_and_dispatch() {
  const bool final_once_set = road_.remembered_is_final_once_set();
  Remembered r = remembered_;
  bool blocked = false;  // no more work fits now: keep the order
  for (std::size_t i = head_; i < next_start_; ++i) {
    FileSlot& work = files_[i];
    if (work.repeat_of) continue;
    // The value file i meets is certain at the head, and for every later
    // file once a value that never changes is set.
    const bool certain = i == head_ || (final_once_set && remembered_.has_value());
    if (const Part* chosen = answer(work, r)) {
      // Its own work can only be wasted now.
      if (certain && work.own_running && !(work.own && chosen == &*work.own)) {
        cancelled_[i].store(true);
      }
      if (chosen->outcome) r = road_.after(r, *chosen->outcome);
      continue;
    }
    if (blocked || cancelled_[i].load()) continue;
    // What is missing for this guess, unless it is already under way.
    if (r && !work.tried.count(*r)) {
      if (!work.try_running.count(*r)) blocked = !dispatch(i, r);
    } else if (!work.own && !work.own_running) {
      blocked = !dispatch(i, std::nullopt);
    }
    // Unanswered: assume the file leaves the value as it found it.
  }
  while (!blocked && !stopping_ && next_start_ < inputs_.size() &&
         next_start_ - head_ < MAX_FILES_AHEAD) {
    if (!start_next_file(r)) break;
  }
}

void ParallelBatch::deliver(std::unique_lock<std::mutex>& lock,
                            const std::vector<std::string>& lines) {
  if (!callbacks_.log || lines.empty()) return;
  lock.unlock();
  for (const std::string& line : lines) callbacks_.log(line);
  lock.lock();
}

void ParallelBatch::report(std::size_t index, RepairResult result) {
  report_result(callbacks_, inputs_, index, std::move(result), results_);
}

void ParallelBatch::discard_pending() {
  std::vector<fs::path> paths;
  {
    std::lock_guard lock(mutex_);
    paths.swap(discarded_);
  }
  for (const fs::path& p : paths) road_.discard(p);
}

bool ParallelBatch::release_head(std::unique_lock<std::mutex>& lock) {
  if (head_ >= next_start_) return false;
  const std::size_t i = head_;
  FileSlot& work = files_[i];
  if (work.repeat_of) {
    ++head_;
    lock.unlock();
    report(i, results_.at(*work.repeat_of).second);
    lock.lock();
    return true;
  }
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
  // The evaluation that streamed may have logged its last lines after they
  // were read above; the part holds them all.
  Part part = *chosen;
  const std::size_t already =
      part.eval_id == work.streamed_eval ? std::min(work.streamed, part.lines.size()) : 0;
  work.released = true;
  cancelled_[i].store(true);  // anything still running for it is wasted
  if (work.own && &*work.own != chosen) discarded_.push_back(work.own->staged);
  for (const auto& [shift, p] : work.tried) {
    if (&p != chosen) discarded_.push_back(p.staged);
  }
  work.own.reset();
  work.tried.clear();
  ++head_;
  lock.unlock();

  discard_pending();
  if (callbacks_.log) {
    for (std::size_t n = already; n < part.lines.size(); ++n) callbacks_.log(part.lines[n]);
  }
  if (part.error) {
    road_.discard(part.staged);
    std::rethrow_exception(part.error);
  }
  FileOutcome outcome = std::move(*part.outcome);
  const Remembered next = road_.settle(i, outcome, part.staged, part.stop_seen, remembered_);
  report(i, std::move(outcome.result));
  road_.reported(i, results_.back().second);
  lock.lock();
  remembered_ = next;
  return true;
}

BatchResults ParallelBatch::run() {
  std::unique_lock lock(mutex_);
  // The stop flag was read just before: the first files start at once.
  for (bool first = true;; first = false) {
    if (!first && !stopping_ && callbacks_.stop_flag) {
      lock.unlock();
      const bool stop = callbacks_.stop_flag();
      lock.lock();
      if (stop) {
        stopping_ = true;
        stop_.store(true);
      }
    }
    plan_and_dispatch();
    if (!discarded_.empty()) {
      lock.unlock();
      discard_pending();
      lock.lock();
    }
    if (release_head(lock)) continue;
    if (head_ == next_start_ && (stopping_ || next_start_ == inputs_.size())) break;
    caller_wake_.wait_for(lock, STOP_POLL_INTERVAL);
  }
  return std::move(results_);
}

}  // namespace

void BatchRoad::discard(const fs::path& staged) {
  if (staged.empty()) return;
  std::error_code ec;
  fs::remove(staged, ec);
}

BatchResults run_road(BatchRoad& road, const std::vector<fs::path>& inputs,
                      const BatchCallbacks& callbacks, const BatchParallelism& parallelism) {
  const unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(
      parallelism.jobs == 0 ? default_jobs() : parallelism.jobs, inputs.size()));
  if (jobs <= 1) return run_in_order(road, inputs, callbacks);
  if (callbacks.stop_flag && callbacks.stop_flag()) return {};
  road.begin_batch();
  const std::uint64_t budget =
      parallelism.memory_budget == 0 ? default_memory_budget() : parallelism.memory_budget;
  ParallelBatch batch(road, inputs, callbacks, jobs, budget);
  return batch.run();
}

}  // namespace detail
}  // namespace jpeg_repair
