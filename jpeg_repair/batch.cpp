// Batch drivers: batch repair with fragment fallback (the desktop's road)
// and batch repair with partial fallback, and the loop they share.
//
// Both try a byte-for-byte full repair first, beginning with the shift of the
// batch's first full repair: files hit by one ransomware run usually lost the
// same number of leading bytes, so one acceptance test replaces a search over
// up to 262,144 positions.
//
// Each file's work writes its repaired copy to a staging file of the
// engine's temporary naming beside the output; the loop then moves it to a
// name that nothing stands under (an input, an earlier result, a file that
// was there before the run or that another run created meanwhile), in one
// step that cannot replace a file.
#include "jpeg_repair/batch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"

namespace jpeg_repair {
namespace fs = std::filesystem;

namespace {

// Height-sweep settings of the full search.
constexpr int SWEEP_HEIGHT_STEP = 16;
constexpr int SWEEP_MAX_ATTEMPTS = 25;

// A shift that makes the data the complete scan of a header.
struct FullRepairPlan {
  std::int64_t shift = 0;
  // The height-patched header when only another height fits; absent when the
  // header passed in serves (only then may the shift be remembered).
  std::optional<Bytes> patched_header;
};

void emit(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

bool stop_requested(const StopFlag& stop_flag) { return stop_flag && stop_flag(); }

// The remembered shift when it passes for this file, else a fresh search at
// the declared height and then, when allowed, at nearby heights. The search
// and every attempt of the sweep share one precomputation over the data, so
// the sweep's first attempt (the declared height again) and the others cost
// no second pass over the file. A searched shift passed every check of the
// acceptance test on the way (the search's filters include all of them), so
// it is not tested a second time.
std::optional<FullRepairPlan> plan_full_repair(ByteView header, ByteView data,
                                               const std::string& name,
                                               std::optional<std::int64_t> remembered,
                                               bool height_sweep, const LogFn& log,
                                               const StopFlag& stop_flag) {
  if (detail::shift_is_valid(header, data, remembered)) return FullRepairPlan{*remembered, {}};
  emit(log, "Searching for a working shift in " + name + "...");
  const std::int64_t limit =
      std::min<std::int64_t>(DEFAULT_MAX_SHIFT, static_cast<std::int64_t>(data.size()));
  detail::SearchPrecomputation pre(data, std::max<std::int64_t>(limit, 0));
  if (limit > 0) {
    if (const auto shift = detail::find_best_shift_in(header, pre, log, stop_flag)) {
      return FullRepairPlan{*shift, {}};
    }
  }
  if (!height_sweep) return std::nullopt;
  SweepResult swept = detail::find_best_shift_with_height_sweep_in(
      header, pre, SWEEP_HEIGHT_STEP, SWEEP_MAX_ATTEMPTS, log, stop_flag);
  if (!swept.shift) return std::nullopt;
  FullRepairPlan plan{*swept.shift, {}};
  if (!std::equal(swept.header.begin(), swept.header.end(), header.begin(), header.end())) {
    plan.patched_header = std::move(swept.header);
  }
  return plan;
}

// Header followed by the data from the shift, byte for byte.
void write_splice(const fs::path& output_path, ByteView header, ByteView data,
                  std::int64_t shift) {
  write_file_atomic(output_path,
                    [&] { return detail::candidate_bytes(header, data, shift); });
}

RepairResult full_repair_result(const fs::path& output_path, std::int64_t shift) {
  RepairResult result;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = shift;
  result.notes.push_back("Repaired using a " + format_thousands(shift) + "-byte shift.");
  return result;
}

RepairResult failed_result(std::string note) {
  RepairResult result;
  result.notes.push_back(std::move(note));
  return result;
}

void report_progress(const ProgressCallback& progress_callback, std::size_t index,
                     std::size_t total) {
  if (progress_callback) {
    progress_callback(static_cast<std::int64_t>(index) + 1, static_cast<std::int64_t>(total));
  }
}

}  // namespace

// ===== Per-file work ===========================================================

namespace detail {

FileOutcome guard_file_work(const std::function<FileOutcome()>& work) noexcept {
  FileOutcome failed;
  try {
    return work();
  } catch (const WriteError& e) {
    failed.result.notes.push_back("Could not save the repaired copy: " + e.reason() + ".");
    failed.write_failed = true;
  } catch (const ReadError& e) {
    failed.result.notes.push_back("Could not read this file: " + e.reason() + ".");
  } catch (const FileError& e) {
    failed.result.notes.push_back(e.reason() + ".");
  } catch (const std::bad_alloc&) {
    failed.result.notes.push_back("Not enough memory to repair this file.");
  } catch (const std::exception& e) {
    failed.result.notes.push_back(std::string("The repair failed: ") + e.what());
  } catch (...) {
    failed.result.notes.push_back("The repair failed.");
  }
  return failed;
}

namespace {

// The full repair of one file into its staging file, when a shift makes
// the data the whole scan of the header (or of a height-patched copy).
std::optional<FileOutcome> full_repair(ByteView header, ByteView data, const std::string& name,
                                       const fs::path& staging,
                                       std::optional<std::int64_t> remembered, bool height_sweep,
                                       bool progressive_caution, const LogFn& log,
                                       const StopFlag& stop_flag) {
  const auto plan = plan_full_repair(header, data, name, remembered, height_sweep, log, stop_flag);
  if (!plan) return std::nullopt;
  const ByteView file_header = plan->patched_header ? ByteView(*plan->patched_header) : header;
  write_splice(staging, file_header, data, plan->shift);
  FileOutcome outcome;
  outcome.result = full_repair_result(staging, plan->shift);
  if (progressive_caution && detail::is_progressive_header(file_header)) {
    outcome.result.notes.push_back(
        "This is a progressive JPEG -- automatic matching is less reliable for these. "
        "Please check it actually looks right before trusting it.");
  }
  if (!plan->patched_header) outcome.rememberable_shift = plan->shift;
  return outcome;
}

}  // namespace

FileOutcome repair_file_fragment_road(ByteView header, const fs::path& input,
                                      const fs::path& staging,
                                      std::optional<std::int64_t> remembered,
                                      const FragmentRoad& road, const LogFn& log,
                                      const StopFlag& stop_flag) noexcept {
  return guard_file_work([&] {
    FileOutcome outcome;
    const std::string name = input.filename().string();
    if (!road.skip_full_search) {
      // Fast mode leaves the reading to fragment recovery, which reads the
      // file itself; here the data is needed for the full search. It goes
      // out of scope before fragment recovery reads the file again.
      const Bytes data = read_file(input);
      if (auto full = full_repair(header, data, name, staging, remembered, road.height_sweep, false,
                                  log, stop_flag)) {
        return *std::move(full);
      }
    }
    emit(log, "No full repair found for " + name +
                  " -- trying multi-fragment reconstruction (recovering every salvageable "
                  "piece, not just the top)...");
    outcome.result = repair_multi_fragment(header, input, staging, road.min_clean_run, log, stop_flag);
    if (road.recover_tail && !outcome.result.repaired && !stop_requested(stop_flag)) {
      // The commonest ransomware encrypts the file's start in place: the
      // rest of the scan is intact but no shift makes a whole scan of it.
      emit(log, "No fragment of " + name +
                    " repairs it -- trying to recover the picture after its damaged start...");
      RepairResult tail = jpeg_repair::recover_tail(header, input, staging, log, stop_flag);
      if (tail.repaired) {
        outcome.result = std::move(tail);
      } else {
        outcome.result.notes.insert(outcome.result.notes.end(), tail.notes.begin(), tail.notes.end());
      }
    }
    return outcome;
  });
}

FileOutcome repair_file_partial_road(ByteView header, const fs::path& input,
                                     const fs::path& staging,
                                     std::optional<std::int64_t> remembered,
                                     const PartialRoad& road, const LogFn& log,
                                     const StopFlag& stop_flag) noexcept {
  return guard_file_work([&] {
    FileOutcome outcome;
    const std::string name = input.filename().string();
    const Bytes data = read_file(input);
    // Skipping the full search only makes sense when something else is tried.
    if (!(road.skip_full_search && road.allow_partial_recovery)) {
      if (auto full = full_repair(header, data, name, staging, remembered, road.height_sweep, true,
                                  log, stop_flag)) {
        return *std::move(full);
      }
    }
    if (!road.allow_partial_recovery) {
      outcome.result = failed_result("No working shift found for this file.");
      return outcome;
    }
    emit(log, "No full repair found for " + name +
                  " -- trying partial recovery (ransomware may have corrupted more than just "
                  "the header)...");
    // A boundary is never carried to another file: each file is searched.
    const auto shift = find_partial_shift(header, data, road.partial_search_range,
                                          DEFAULT_MIN_CLEAN_RUN, 64, 12.0, log, stop_flag);
    if (!shift) {
      outcome.result = failed_result("No working shift found for this file, including partial recovery.");
      return outcome;
    }
    detail::save_partial_as_valid_jpeg(detail::candidate_bytes(header, data, *shift), staging, 95);
    outcome.result.repaired = true;
    outcome.result.output_path = staging;
    outcome.result.shift_used = *shift;
    outcome.result.notes.push_back(
        "Only PARTIALLY recovered (top portion only) using a " + format_thousands(*shift) +
        "-byte boundary -- this ransomware corrupts multiple scattered regions, not just the "
        "header, so the rest of the photo below a certain point is genuinely unrecoverable "
        "from this file alone. Please check how much is actually usable before trusting it.");
    return outcome;
  });
}

// ===== The batch loop ===========================================================

namespace {

std::string system_text(int err) { return std::strerror(err); }

// The system's reason why this process may not create entries in `dir`.
std::optional<std::string> folder_write_problem(const fs::path& dir) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return system_text(errno);
  return std::nullopt;
}

// After a write failed: the output folder must exist (it is made again when
// it went away) and take a new file, or no later file can be saved either.
void require_output_folder(const fs::path& output_dir) {
  try {
    make_dirs(output_dir);
  } catch (const WriteError& e) {
    throw OutputFolderError("The output folder cannot be created: " + std::string(e.what()),
                            e.reason());
  }
  const fs::path probe = temporary_path_for((output_dir.empty() ? fs::path(".") : output_dir) / "probe");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    throw OutputFolderError("The output folder cannot be written to: " + system_text(err) + ": '" +
                                output_dir.string() + "'",
                            system_text(err));
  }
  ::close(fd);
  ::unlink(probe.c_str());
}

// Moves the staged copy to the input's output name, or the next free one
// when that name was taken meanwhile. Throws WriteError.
OutputNamer::Choice place_output(const fs::path& staged, OutputNamer& namer, const fs::path& input,
                                 OutputNamer::Choice choice) {
  // Each retry follows a name that someone else created in the meantime;
  // this many in a row means something keeps creating them.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (place_new_file(staged, choice.path)) return choice;
    choice = namer.choose_again(input);
  }
  throw WriteError("No free output name for '" + input.string() + "'",
                   "no free output name was found");
}

void remove_file_quietly(const fs::path& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace

std::optional<std::string> output_folder_problem(const fs::path& output_dir) {
  const fs::path dir = output_dir.empty() ? fs::path(".") : output_dir;
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) return system_text(ENOTDIR) + ": '" + dir.string() + "'";
    if (auto problem = folder_write_problem(dir)) return *problem + ": '" + dir.string() + "'";
    return std::nullopt;
  }
  // It would be made at the first write: its nearest existing ancestor must
  // be a folder that takes new entries.
  for (fs::path up = dir.parent_path(); !up.empty(); up = up.parent_path()) {
    const fs::file_status up_status = fs::status(up, ec);
    if (fs::exists(up_status)) {
      if (!fs::is_directory(up_status)) return system_text(ENOTDIR) + ": '" + dir.string() + "'";
      if (auto problem = folder_write_problem(up)) return *problem + ": '" + dir.string() + "'";
      return std::nullopt;
    }
    if (up == up.parent_path()) break;
  }
  return std::nullopt;
}

BatchResults run_batch(const std::vector<fs::path>& inputs, const fs::path& output_dir,
                       const FileWork& work, RememberRule remember_rule,
                       const ProgressCallback& progress_callback, const StopFlag& stop_flag,
                       const LogFn& log, const ResultCallback& result_callback) {
  BatchResults results;
  if (inputs.empty() || stop_requested(stop_flag)) return results;
  if (const auto problem = output_folder_problem(output_dir)) {
    throw OutputFolderError("The output folder cannot take the repaired files: " + *problem, *problem);
  }
  std::error_code ec;
  if (fs::is_directory(output_dir, ec)) remove_stale_temporaries(output_dir);

  OutputNamer namer(output_dir, inputs);
  std::optional<std::int64_t> remembered;
  // Input identity -> its entry in `results`: a file listed twice is
  // repaired once, and the repeat reports the same result.
  std::map<std::string, std::size_t> done;

  auto report = [&](std::size_t i, const fs::path& path, RepairResult result) {
    if (result_callback) result_callback(path, result);
    results.emplace_back(path, std::move(result));
    report_progress(progress_callback, i, inputs.size());
  };

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0 && stop_requested(stop_flag)) break;
    const fs::path& path = inputs[i];
    const std::string key = file_identity_key(path);
    if (const auto earlier = done.find(key); earlier != done.end()) {
      report(i, path, results[earlier->second].second);
      continue;
    }

    const OutputNamer::Choice choice = namer.choose(path);
    const fs::path staging = temporary_path_for(choice.path);
    const LiveTemporary staged_guard(staging);
    bool stop_seen = false;
    const StopFlag file_stop = [&] {
      const bool stop = stop_requested(stop_flag);
      stop_seen = stop_seen || stop;
      return stop;
    };
    FileOutcome outcome = work(path, staging, remembered, log, file_stop);
    RepairResult& result = outcome.result;
    if (result.repaired && result.output_path) {
      try {
        const OutputNamer::Choice placed = place_output(staging, namer, path, choice);
        result.output_path = placed.path;
        add_output_note(result, placed);
      } catch (const WriteError& e) {
        result = failed_result("Could not save the repaired copy: " + e.reason() + ".");
        outcome.write_failed = true;
        outcome.rememberable_shift.reset();
      }
    } else {
      result.output_path.reset();
    }
    remove_file_quietly(staging);

    if (stop_seen) {
      if (!result.repaired) {
        result.notes = {STOPPED_NOTE};
        result.state = FileState::stopped;
      } else {
        result.notes.push_back(STOPPED_AFTER_FRAGMENTS_NOTE);
      }
    }
    if (outcome.rememberable_shift && result.repaired &&
        (remember_rule == RememberRule::latest || !remembered)) {
      remembered = outcome.rememberable_shift;
    }
    done.emplace(key, results.size());
    report(i, path, std::move(result));
    if (outcome.write_failed) require_output_folder(output_dir);
  }
  return results;
}

}  // namespace detail

// ===== The drivers ===============================================================

BatchResults batch_repair_multi_fragment(ByteView header,
                                         const std::vector<fs::path>& corrupted_paths,
                                         const fs::path& output_dir, std::int64_t min_clean_run,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         bool skip_full_search, bool height_sweep,
                                         bool recover_tail,
                                         const ResultCallback& result_callback) {
  const detail::FragmentRoad road{min_clean_run, skip_full_search, height_sweep, recover_tail};
  const detail::FileWork work = [&](const fs::path& input, const fs::path& staging,
                                    std::optional<std::int64_t> remembered, const LogFn& file_log,
                                    const StopFlag& file_stop) {
    // Fast mode never reads or sets the remembered shift.
    return detail::repair_file_fragment_road(header, input, staging,
                                             skip_full_search ? std::nullopt : remembered, road,
                                             file_log, file_stop);
  };
  return detail::run_batch(corrupted_paths, output_dir, work, detail::RememberRule::first,
                           progress_callback, stop_flag, log, result_callback);
}

BatchResults batch_repair(ByteView header, const std::vector<fs::path>& corrupted_paths,
                          const fs::path& output_dir, const ProgressCallback& progress_callback,
                          const StopFlag& stop_flag, const LogFn& log,
                          bool allow_partial_recovery,
                          std::optional<SearchRange> partial_search_range, bool skip_full_search,
                          bool height_sweep, const ResultCallback& result_callback) {
  const detail::PartialRoad road{allow_partial_recovery, partial_search_range, skip_full_search,
                                 height_sweep};
  const detail::FileWork work = [&](const fs::path& input, const fs::path& staging,
                                    std::optional<std::int64_t> remembered, const LogFn& file_log,
                                    const StopFlag& file_stop) {
    return detail::repair_file_partial_road(header, input, staging, remembered, road, file_log,
                                            file_stop);
  };
  return detail::run_batch(corrupted_paths, output_dir, work, detail::RememberRule::first,
                           progress_callback, stop_flag, log, result_callback);
}

}  // namespace jpeg_repair
