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

// The file's own full search: at the declared height and then, when
// allowed, at nearby heights. The search and every attempt of the sweep
// share one precomputation over the data, so the sweep's first attempt (the
// declared height again) and the others cost no second pass over the file.
// A searched shift passed every check of the acceptance test on the way
// (the search's filters include all of them), so it is not tested a second
// time.
std::optional<FullRepairPlan> plan_full_repair(ByteView header, ByteView data,
                                               const std::string& name, bool height_sweep,
                                               const LogFn& log, const StopFlag& stop_flag) {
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

// The splice at `shift` written to `staging`, and its result. Only a shift
// that fits the header passed in (no height patch) may be remembered.
detail::FileOutcome full_repair_outcome(ByteView header, ByteView data, const FullRepairPlan& plan,
                                        const fs::path& staging, bool progressive_caution) {
  const ByteView file_header = plan.patched_header ? ByteView(*plan.patched_header) : header;
  write_splice(staging, file_header, data, plan.shift);
  detail::FileOutcome outcome;
  RepairResult& result = outcome.result;
  result.repaired = true;
  result.output_path = staging;
  result.shift_used = plan.shift;
  result.notes.push_back("Repaired using a " + format_thousands(plan.shift) + "-byte shift.");
  if (progressive_caution && detail::is_progressive_header(file_header)) {
    result.notes.push_back(
        "This is a progressive JPEG -- automatic matching is less reliable for these. "
        "Please check it actually looks right before trusting it.");
  }
  if (!plan.patched_header) outcome.rememberable_shift = plan.shift;
  return outcome;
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

// The full repair of one file into its staging file, when the file's own
// search finds a shift that makes the data the whole scan of the header (or
// of a height-patched copy).
std::optional<FileOutcome> full_repair(ByteView header, ByteView data, const std::string& name,
                                       const fs::path& staging, bool height_sweep,
                                       bool progressive_caution, const LogFn& log,
                                       const StopFlag& stop_flag) {
  const auto plan = plan_full_repair(header, data, name, height_sweep, log, stop_flag);
  if (!plan) return std::nullopt;
  return full_repair_outcome(header, data, *plan, staging, progressive_caution);
}

}  // namespace

std::optional<FileOutcome> repair_file_with_remembered_shift(ByteView header, const fs::path& input,
                                                             const fs::path& staging,
                                                             std::int64_t shift,
                                                             bool progressive_caution) noexcept {
  bool fits = true;
  FileOutcome outcome = guard_file_work([&] {
    const Bytes data = read_file(input);
    fits = shift_is_valid(header, data, shift);
    if (!fits) return FileOutcome{};
    return full_repair_outcome(header, data, FullRepairPlan{shift, {}}, staging, progressive_caution);
  });
  // A file that cannot be read fails whatever shift it meets.
  if (!fits) return std::nullopt;
  return outcome;
}

FileOutcome repair_file_fragment_road(ByteView header, const fs::path& input,
                                      const fs::path& staging, const FragmentRoad& road,
                                      const LogFn& log, const StopFlag& stop_flag) noexcept {
  return guard_file_work([&] {
    FileOutcome outcome;
    const std::string name = input.filename().string();
    if (!road.skip_full_search) {
      // Fast mode leaves the reading to fragment recovery, which reads the
      // file itself; here the data is needed for the full search. It goes
      // out of scope before fragment recovery reads the file again.
      const Bytes data = read_file(input);
      if (auto full =
              full_repair(header, data, name, staging, road.height_sweep, false, log, stop_flag)) {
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
                                     const fs::path& staging, const PartialRoad& road,
                                     const LogFn& log, const StopFlag& stop_flag) noexcept {
  return guard_file_work([&] {
    FileOutcome outcome;
    const std::string name = input.filename().string();
    const Bytes data = read_file(input);
    // Skipping the full search only makes sense when something else is tried.
    if (!(road.skip_full_search && road.allow_partial_recovery)) {
      if (auto full =
              full_repair(header, data, name, staging, road.height_sweep, true, log, stop_flag)) {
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

std::uint64_t jpeg_file_cost(const fs::path& input, std::uint64_t pixels) {
  // Measured peaks of one file on its own (every road, fast and full mode,
  // photos of 0.5 to 2 MB and 1.5 to 8 million pixels) stay under 4 MiB +
  // 2 x the file + 34 bytes per pixel of the header's frame: the decoded
  // pictures of fragment recovery and the judges' planes dominate, most for
  // 4:4:4 photos with nothing to recover. The estimate leaves room above.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(input, ec);
  const std::uint64_t bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  return (std::uint64_t{16} << 20) + 8 * bytes + 40 * pixels;
}

namespace {

// The steps of a batch around each file's work, for the scheduler: names,
// staging files, placing the kept copy, notes and the remembered shift. All
// of it runs on the caller's thread, in input order where order matters.
class FileBatchRoad final : public BatchRoad {
 public:
  FileBatchRoad(const std::vector<fs::path>& inputs, const fs::path& output_dir,
                const FileWork& work, RememberRule rule)
      : inputs_(inputs),
        output_dir_(output_dir),
        work_(work),
        rule_(rule),
        namer_(output_dir, inputs),
        choices_(inputs.size()) {}

  void begin_batch() override {
    if (const auto problem = output_folder_problem(output_dir_)) {
      throw OutputFolderError("The output folder cannot take the repaired files: " + *problem,
                              *problem);
    }
    std::error_code ec;
    if (fs::is_directory(output_dir_, ec)) remove_stale_temporaries(output_dir_);
  }

  std::optional<std::size_t> start(std::size_t i) override {
    // A file listed twice is repaired once; the repeat reports the same result.
    const std::string key = file_identity_key(inputs_[i]);
    if (const auto earlier = first_of_.find(key); earlier != first_of_.end()) return earlier->second;
    first_of_.emplace(key, i);
    choices_[i] = namer_.choose(inputs_[i]);
    return std::nullopt;
  }

  std::vector<std::string> opening_lines(std::size_t i) const override {
    return work_.opening_lines ? work_.opening_lines(inputs_[i]) : std::vector<std::string>{};
  }

  fs::path staging_path(std::size_t i) override {
    fs::path staging = temporary_path_for(choices_[i].path);
    live_.emplace(staging.native(), std::make_unique<LiveTemporary>(staging));
    return staging;
  }
  void discard(const fs::path& staged) override {
    remove_file_quietly(staged);
    live_.erase(staged.native());
  }

  std::optional<FileOutcome> try_remembered(std::size_t i, std::int64_t shift,
                                            const fs::path& staging, const LogFn&,
                                            const StopFlag&) override {
    if (!work_.with_remembered) return std::nullopt;
    return work_.with_remembered(inputs_[i], staging, shift);
  }
  FileOutcome own(std::size_t i, const fs::path& staging, const LogFn& log,
                  const StopFlag& stop_flag) override {
    return work_.own(inputs_[i], staging, log, stop_flag);
  }

  Remembered after(const Remembered& before, const FileOutcome& outcome) const override {
    if (outcome.rememberable_shift && outcome.result.repaired &&
        (rule_ == RememberRule::latest || !before)) {
      return outcome.rememberable_shift;
    }
    return before;
  }
  bool remembered_is_final_once_set() const override { return rule_ == RememberRule::first; }
  std::uint64_t cost(std::size_t i) const override {
    return work_.cost ? work_.cost(inputs_[i]) : std::uint64_t{64} << 20;
  }

  Remembered settle(std::size_t i, FileOutcome& outcome, const fs::path& staged, bool stop_seen,
                    const Remembered& before) override {
    RepairResult& result = outcome.result;
    if (result.repaired && result.output_path) {
      try {
        const OutputNamer::Choice placed = place_output(staged, namer_, inputs_[i], choices_[i]);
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
    discard(staged);
    if (stop_seen) {
      if (!result.repaired) {
        result.notes = {STOPPED_NOTE};
        result.state = FileState::stopped;
      } else {
        result.notes.push_back(STOPPED_AFTER_FRAGMENTS_NOTE);
      }
    }
    return after(before, outcome);
  }

  void reported(std::size_t, const FileOutcome& outcome) override {
    if (outcome.write_failed) require_output_folder(output_dir_);
  }

 private:
  const std::vector<fs::path>& inputs_;
  const fs::path output_dir_;
  const FileWork& work_;
  const RememberRule rule_;
  OutputNamer namer_;
  std::vector<OutputNamer::Choice> choices_;
  std::map<std::string, std::size_t> first_of_;  // input identity -> its first index
  // Staging files registered for removal at a signal while they exist.
  std::map<std::string, std::unique_ptr<LiveTemporary>> live_;
};

}  // namespace

BatchResults run_batch(const std::vector<fs::path>& inputs, const fs::path& output_dir,
                       const FileWork& work, RememberRule remember_rule,
                       const ProgressCallback& progress_callback, const StopFlag& stop_flag,
                       const LogFn& log, const ResultCallback& result_callback,
                       const BatchParallelism& parallelism) {
  FileBatchRoad road(inputs, output_dir, work, remember_rule);
  return run_road(road, inputs, BatchCallbacks{progress_callback, stop_flag, log, result_callback},
                  parallelism);
}

}  // namespace detail

// ===== The drivers ===============================================================

namespace {

// Pixels of the frame a header declares (none when it declares no frame).
std::uint64_t header_pixels(ByteView header) {
  const auto dims = detail::header_dimensions(header);
  if (!dims) return 0;
  return static_cast<std::uint64_t>(std::max(dims->first, 0)) *
         static_cast<std::uint64_t>(std::max(dims->second, 0));
}

}  // namespace

BatchResults batch_repair_multi_fragment(ByteView header,
                                         const std::vector<fs::path>& corrupted_paths,
                                         const fs::path& output_dir, std::int64_t min_clean_run,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         bool skip_full_search, bool height_sweep,
                                         bool recover_tail,
                                         const ResultCallback& result_callback,
                                         const BatchParallelism& parallelism) {
  const detail::FragmentRoad road{min_clean_run, skip_full_search, height_sweep, recover_tail};
  const std::uint64_t pixels = header_pixels(header);
  detail::FileWork work;
  // Fast mode never reads or sets the remembered shift.
  if (!skip_full_search) {
    work.with_remembered = [&](const fs::path& input, const fs::path& staging, std::int64_t shift) {
      return detail::repair_file_with_remembered_shift(header, input, staging, shift, false);
    };
  }
  work.own = [&](const fs::path& input, const fs::path& staging, const LogFn& file_log,
                 const StopFlag& file_stop) {
    return detail::repair_file_fragment_road(header, input, staging, road, file_log, file_stop);
  };
  work.cost = [pixels](const fs::path& input) { return detail::jpeg_file_cost(input, pixels); };
  return detail::run_batch(corrupted_paths, output_dir, work, detail::RememberRule::first,
                           progress_callback, stop_flag, log, result_callback, parallelism);
}

BatchResults batch_repair(ByteView header, const std::vector<fs::path>& corrupted_paths,
                          const fs::path& output_dir, const ProgressCallback& progress_callback,
                          const StopFlag& stop_flag, const LogFn& log,
                          bool allow_partial_recovery,
                          std::optional<SearchRange> partial_search_range, bool skip_full_search,
                          bool height_sweep, const ResultCallback& result_callback,
                          const BatchParallelism& parallelism) {
  const detail::PartialRoad road{allow_partial_recovery, partial_search_range, skip_full_search,
                                 height_sweep};
  const std::uint64_t pixels = header_pixels(header);
  detail::FileWork work;
  // Skipping the full search only makes sense when something else is tried.
  if (!(skip_full_search && allow_partial_recovery)) {
    work.with_remembered = [&](const fs::path& input, const fs::path& staging, std::int64_t shift) {
      return detail::repair_file_with_remembered_shift(header, input, staging, shift, true);
    };
  }
  work.own = [&](const fs::path& input, const fs::path& staging, const LogFn& file_log,
                 const StopFlag& file_stop) {
    return detail::repair_file_partial_road(header, input, staging, road, file_log, file_stop);
  };
  work.cost = [pixels](const fs::path& input) { return detail::jpeg_file_cost(input, pixels); };
  return detail::run_batch(corrupted_paths, output_dir, work, detail::RememberRule::first,
                           progress_callback, stop_flag, log, result_callback, parallelism);
}

namespace {

// The shift a RAW file's own repair offers the next files: that of a
// repaired damaged preview. A direct extraction (shift 0) says nothing about
// the next file, and no searched shift is 0 (the data from the preview's SOI
// never makes a scan of the header).
detail::FileOutcome raw_outcome(RepairResult result) {
  detail::FileOutcome outcome;
  if (result.repaired && result.shift_used && *result.shift_used != 0) {
    outcome.rememberable_shift = result.shift_used;
  }
  outcome.result = std::move(result);
  return outcome;
}

}  // namespace

BatchResults batch_repair_raw_containers(const std::vector<fs::path>& container_paths,
                                         const fs::path& output_dir,
                                         std::optional<ByteView> header,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         const ResultCallback& result_callback,
                                         const BatchParallelism& parallelism) {
  const std::uint64_t pixels = header ? header_pixels(*header) : 0;
  detail::FileWork work;
  work.opening_lines = [](const fs::path& input) {
    return std::vector<std::string>{"Checking " + input.filename().string() +
                                    " for an intact embedded preview..."};
  };
  // The remembered shift first; when it does not repair the file (and the
  // file is not simply extracted), one full search of its own follows.
  work.with_remembered = [&](const fs::path& input, const fs::path& staging,
                             std::int64_t shift) -> std::optional<detail::FileOutcome> {
    std::optional<detail::FileOutcome> repaired;
    detail::FileOutcome failed = detail::guard_file_work([&] {
      RepairResult result = repair_raw_container(input, staging, header, shift);
      if (result.repaired) repaired = raw_outcome(std::move(result));
      return detail::FileOutcome{};
    });
    if (repaired) return repaired;
    // A file that cannot be read fails whatever shift it meets.
    if (!failed.result.notes.empty()) return failed;
    return std::nullopt;
  };
  work.own = [&](const fs::path& input, const fs::path& staging, const LogFn& file_log,
                 const StopFlag& file_stop) {
    return detail::guard_file_work([&] {
      return raw_outcome(
          repair_raw_container(input, staging, header, std::nullopt, file_log, file_stop));
    });
  };
  // The whole file is read; the preview is decoded, searched and judged
  // like a photo of the header's size (of a large preview without one).
  constexpr std::uint64_t PREVIEW_PIXELS_WITHOUT_HEADER = 24'000'000;
  work.cost = [pixels](const fs::path& input) {
    return detail::jpeg_file_cost(input, pixels != 0 ? pixels : PREVIEW_PIXELS_WITHOUT_HEADER);
  };
  return detail::run_batch(container_paths, output_dir, work, detail::RememberRule::latest,
                           progress_callback, stop_flag, log, result_callback, parallelism);
}

}  // namespace jpeg_repair
