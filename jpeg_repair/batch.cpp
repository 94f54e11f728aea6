// Batch drivers: batch repair with fragment fallback (the desktop's road)
// and batch repair with partial fallback.
//
// Both try a byte-for-byte full repair first, beginning with the shift of the
// batch's first full repair: files hit by one ransomware run usually lost the
// same number of leading bytes, so one acceptance test replaces a search over
// up to 262,144 positions. Outputs get batch-wide names that never replace an
// input file and never another result of the same batch.
#include "jpeg_repair/batch.hpp"

#include <algorithm>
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

RepairResult full_repair_result(const fs::path& output_path, std::int64_t shift, ByteView used_header,
                                ByteView header) {
  RepairResult result;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = shift;
  result.notes.push_back(full_repair_note(shift, used_header, header));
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

// ===== Batch repair with fragment fallback =================================

BatchResults batch_repair_multi_fragment(ByteView header,
                                         const std::vector<fs::path>& corrupted_paths,
                                         const fs::path& output_dir, std::int64_t min_clean_run,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         bool skip_full_search, bool height_sweep,
                                         bool recover_tail,
                                         const ResultCallback& result_callback) {
  BatchResults results;
  OutputNamer namer(output_dir, corrupted_paths);
  std::optional<std::int64_t> remembered;

  for (std::size_t i = 0; i < corrupted_paths.size(); ++i) {
    if (stop_requested(stop_flag)) break;
    const fs::path& path = corrupted_paths[i];
    const OutputNamer::Choice output = namer.choose(path);
    const std::string name = path.filename().string();

    RepairResult result;
    bool repaired_in_full = false;
    if (!skip_full_search) {
      // Fast mode leaves the reading to fragment recovery, which reads the
      // file itself; here the data is needed for the full search.
      const Bytes data = read_file(path);
      if (const auto plan =
              plan_full_repair(header, data, name, remembered, height_sweep, log, stop_flag)) {
        const ByteView file_header = plan->patched_header ? ByteView(*plan->patched_header) : header;
        write_splice(output.path, file_header, data, plan->shift);
        result = full_repair_result(output.path, plan->shift, file_header, header);
        if (!remembered && !plan->patched_header) remembered = plan->shift;
        repaired_in_full = true;
      }
    }
    if (!repaired_in_full) {
      emit(log, "No full repair found for " + name +
                    " -- trying multi-fragment reconstruction (recovering every salvageable "
                    "piece, not just the top)...");
      result = repair_multi_fragment(header, path, output.path, min_clean_run, log, stop_flag);
      if (recover_tail && !result.repaired && !stop_requested(stop_flag)) {
        // The commonest ransomware encrypts the file's start in place: the
        // rest of the scan is intact but no shift makes a whole scan of it.
        emit(log, "No fragment of " + name +
                      " repairs it -- trying to recover the picture after its damaged start...");
        RepairResult tail = jpeg_repair::recover_tail(header, path, output.path, log, stop_flag);
        if (tail.repaired) {
          result = std::move(tail);
        } else {
          result.notes.insert(result.notes.end(), tail.notes.begin(), tail.notes.end());
        }
      }
    }
    add_output_note(result, output);
    if (result_callback) result_callback(path, result);
    results.emplace_back(path, std::move(result));
    report_progress(progress_callback, i, corrupted_paths.size());
  }
  return results;
}

// ===== Batch repair with partial fallback ==================================

BatchResults batch_repair(ByteView header, const std::vector<fs::path>& corrupted_paths,
                          const fs::path& output_dir, const ProgressCallback& progress_callback,
                          const StopFlag& stop_flag, const LogFn& log,
                          bool allow_partial_recovery,
                          std::optional<SearchRange> partial_search_range, bool skip_full_search,
                          bool height_sweep, const ResultCallback& result_callback) {
  BatchResults results;
  OutputNamer namer(output_dir, corrupted_paths);
  std::optional<std::int64_t> remembered;
  // Skipping the full search only makes sense when something else is tried.
  const bool full_search = !(skip_full_search && allow_partial_recovery);

  for (std::size_t i = 0; i < corrupted_paths.size(); ++i) {
    if (stop_requested(stop_flag)) break;
    const fs::path& path = corrupted_paths[i];
    const OutputNamer::Choice output = namer.choose(path);
    const std::string name = path.filename().string();
    const Bytes data = read_file(path);

    std::optional<RepairResult> result;
    if (full_search) {
      if (const auto plan =
              plan_full_repair(header, data, name, remembered, height_sweep, log, stop_flag)) {
        const ByteView file_header = plan->patched_header ? ByteView(*plan->patched_header) : header;
        write_splice(output.path, file_header, data, plan->shift);
        result = full_repair_result(output.path, plan->shift, file_header, header);
        if (detail::is_progressive_header(file_header)) {
          result->notes.push_back(
              "This is a progressive JPEG -- automatic matching is less reliable for these. "
              "Please check it actually looks right before trusting it.");
        }
        if (!remembered && !plan->patched_header) remembered = plan->shift;
      }
    }
    if (!result && allow_partial_recovery) {
      emit(log, "No full repair found for " + name +
                    " -- trying partial recovery (ransomware may have corrupted more than just "
                    "the header)...");
      // A boundary is never carried to another file: each file is searched.
      const auto shift = find_partial_shift(header, data, partial_search_range,
                                            DEFAULT_MIN_CLEAN_RUN, 64, 12.0, log, stop_flag);
      if (shift) {
        detail::save_partial_as_valid_jpeg(detail::candidate_bytes(header, data, *shift),
                                           output.path, 95);
        result = RepairResult{};
        result->repaired = true;
        result->output_path = output.path;
        result->shift_used = *shift;
        result->notes.push_back(
            "Only PARTIALLY recovered (top portion only) using a " + format_thousands(*shift) +
            "-byte boundary -- this ransomware corrupts multiple scattered regions, not just the "
            "header, so the rest of the photo below a certain point is genuinely unrecoverable "
            "from this file alone. Please check how much is actually usable before trusting it.");
      } else {
        result = failed_result("No working shift found for this file, including partial recovery.");
      }
    }
    if (!result) result = failed_result("No working shift found for this file.");
    add_output_note(*result, output);
    if (result_callback) result_callback(path, *result);
    results.emplace_back(path, std::move(*result));
    report_progress(progress_callback, i, corrupted_paths.size());
  }
  return results;
}

}  // namespace jpeg_repair
