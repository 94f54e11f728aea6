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
// step that cannot replace a file (batch_outputs).
#include "jpeg_repair/batch.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "jpeg_repair/header/header_info.hpp"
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
  std::optional<HeaderInfo> patched_header;
};

void emit(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

bool stop_requested(const StopFlag& stop_flag) { return stop_flag && stop_flag(); }

// A fresh search at the declared height and then, when allowed, at nearby
// heights. The search and every attempt of the sweep share one
// precomputation over the data, so the sweep's first attempt (the declared
// height again) and the others cost no second pass over the file. A
// searched shift passed every check of the acceptance test on the way (the
// search's filters include all of them), so it is not tested a second time.
std::optional<FullRepairPlan> search_full_repair(const HeaderInfo& header, ByteView data,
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
  std::optional<detail::SweptShift> swept = detail::find_best_shift_with_height_sweep_in(
      header, pre, SWEEP_HEIGHT_STEP, SWEEP_MAX_ATTEMPTS, log, stop_flag);
  if (!swept) return std::nullopt;
  FullRepairPlan plan{swept->shift, {}};
  const ByteView used = swept->header.bytes();
  if (!std::equal(used.begin(), used.end(), header.bytes().begin(), header.bytes().end())) {
    plan.patched_header = std::move(swept->header);
  }
  return plan;
}

// Header followed by the data from the shift, byte for byte.
void write_splice(const fs::path& output_path, const HeaderInfo& header, ByteView data,
                  std::int64_t shift) {
  write_file_atomic(output_path,
                    [&] { return detail::candidate_bytes(header.bytes(), data, shift); });
}

RepairResult full_repair_result(const fs::path& output_path, std::int64_t shift, const HeaderInfo& used_header,
                                const HeaderInfo& header) {
  RepairResult result;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = shift;
  result.notes.push_back(full_repair_note(shift, used_header, header));
  return result;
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
  failed.result.repaired = false;
  failed.result.output_path.reset();
  failed.result.shift_used.reset();
  return failed;
}

namespace {

const char* const PARTIAL_PROGRESSIVE_CAUTION =
    "This is a progressive JPEG -- automatic matching is less reliable for these. Please check it "
    "actually looks right before trusting it.";

// The splice of a found or remembered shift into `staging`, as an outcome.
FileOutcome full_repair_outcome(const HeaderInfo& header, ByteView data, const FullRepairPlan& plan,
                                const fs::path& staging, bool progressive_caution) {
  const HeaderInfo& file_header = plan.patched_header ? *plan.patched_header : header;
  write_splice(staging, file_header, data, plan.shift);
  FileOutcome outcome;
  outcome.result = full_repair_result(staging, plan.shift, file_header, header);
  if (progressive_caution && file_header.progressive()) {
    outcome.result.notes.push_back(PARTIAL_PROGRESSIVE_CAUTION);
  }
  if (!plan.patched_header) outcome.offered_shift = plan.shift;
  return outcome;
}

}  // namespace

std::optional<FileOutcome> try_remembered_shift(const HeaderInfo& header, const fs::path& input,
                                                std::int64_t shift, const fs::path& staging,
                                                bool progressive_caution) noexcept {
  Bytes data;
  try {
    data = read_file(input);
  } catch (...) {
    return std::nullopt;  // the file's own work reads it again and says why not
  }
  // A file whose own header survives is repaired with it by its own work.
  if (has_own_header_candidate(data)) return std::nullopt;
  if (!detail::shift_is_valid(header, data, shift)) return std::nullopt;
  FileOutcome outcome = guard_file_work([&] {
    return full_repair_outcome(header, data, FullRepairPlan{shift, {}}, staging, progressive_caution);
  });
  outcome.by_remembered = outcome.result.repaired;
  return outcome;
}

std::optional<FileOutcome> own_header_first(ByteView data, const fs::path& staging, const LogFn& log,
                                            const StopFlag& stop_flag) {
  // With a header given, only a complete set of the file's own frame, tables
  // and scan header comes first; everything else is the given header's road.
  OwnHeaderOptions options;
  options.estimate_missing = false;
  options.infer_whole_header = false;
  auto result = own_header_repair(data, staging, options, log, stop_flag);
  if (!result) return std::nullopt;
  FileOutcome outcome;
  outcome.result = std::move(*result);
  return outcome;
}

FileOutcome no_reference_road_own(const fs::path& input, const fs::path& staging, const LogFn& log,
                                  const StopFlag& stop_flag, bool recover_tail) noexcept {
  return guard_file_work([&] {
    FileOutcome outcome;
    std::optional<Bytes> own;
    {
      const Bytes data = read_file(input);
      if (auto result = own_header_repair(data, staging, OwnHeaderOptions{}, log, stop_flag)) {
        outcome.result = std::move(*result);
        return outcome;
      }
      if (recover_tail && !stop_requested(stop_flag)) own = surviving_whole_header(data);
    }
    if (!own) {
      outcome.result = failed_result(NO_OWN_HEADER_NOTE);
      return outcome;
    }
    // The header survived but the scan did not (cut off, chunks damaged):
    // every intact stretch of it, read with the photo's own header.
    emit(log, "The own header of " + input.filename().string() +
                  " survives but its scan is damaged -- trying to recover every intact stretch "
                  "of it...");
    outcome.result = jpeg_repair::recover_tail(*own, input, staging, log, stop_flag);
    return outcome;
  });
}

FileOutcome fragment_road_own(const HeaderInfo& header, const fs::path& input, const fs::path& staging,
                              const FragmentRoadSettings& settings, const LogFn& log,
                              const StopFlag& stop_flag) noexcept {
  return guard_file_work([&] {
    const std::string name = input.filename().string();
    {
      // The data goes out of scope before fragment recovery reads the file
      // again.
      const Bytes data = read_file(input);
      if (auto own = own_header_first(data, staging, log, stop_flag)) return std::move(*own);
      if (!settings.skip_full_search) {
        if (const auto plan =
                search_full_repair(header, data, name, settings.height_sweep, log, stop_flag)) {
          return full_repair_outcome(header, data, *plan, staging, false);
        }
      }
    }
    FileOutcome outcome;
    // A stop asked for during the searches ends the file here: fragment
    // recovery would read the whole file again before it looks at the flag.
    if (stop_requested(stop_flag)) {
      outcome.result = failed_result(STOPPED_NOTE);
      return outcome;
    }
    emit(log, "No full repair found for " + name +
                  " -- trying multi-fragment reconstruction (recovering every salvageable "
                  "piece, not just the top)...");
    outcome.result =
        repair_multi_fragment(header, input, staging, settings.min_clean_run, log, stop_flag);
    if (settings.recover_tail && !outcome.result.repaired && !stop_requested(stop_flag)) {
      // The commonest ransomware encrypts the file's start in place, or
      // chunks further in: the rest of the scan is intact but no shift
      // makes a whole scan of it.
      emit(log, "No fragment of " + name +
                    " repairs it -- trying to recover every intact stretch of its scan...");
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

FileOutcome partial_road_own(const HeaderInfo& header, const fs::path& input, const fs::path& staging,
                             const PartialRoadSettings& settings, const LogFn& log,
                             const StopFlag& stop_flag) noexcept {
  return guard_file_work([&] {
    FileOutcome outcome;
    const std::string name = input.filename().string();
    const Bytes data = read_file(input);
    if (auto own = own_header_first(data, staging, log, stop_flag)) return std::move(*own);
    // Skipping the full search only makes sense when something else is tried.
    if (!(settings.skip_full_search && settings.allow_partial_recovery)) {
      if (const auto plan =
              search_full_repair(header, data, name, settings.height_sweep, log, stop_flag)) {
        return full_repair_outcome(header, data, *plan, staging, true);
      }
    }
    if (!settings.allow_partial_recovery) {
      outcome.result = failed_result("No working shift found for this file.");
      return outcome;
    }
    emit(log, "No full repair found for " + name +
                  " -- trying partial recovery (ransomware may have corrupted more than just "
                  "the header)...");
    // A boundary is never carried to another file: each file is searched.
    const auto shift = find_partial_shift(header, data, settings.partial_search_range,
                                          DEFAULT_MIN_CLEAN_RUN, 64, 12.0, log, stop_flag);
    if (!shift) {
      outcome.result = failed_result("No working shift found for this file, including partial recovery.");
      return outcome;
    }
    // The partial save decodes the whole declared picture and encodes it.
    if (!picture_fits(header, static_cast<std::int64_t>(data.size()), 2)) {
      outcome.result = failed_result("Found a partial-recovery boundary, but it was not saved. " +
                                     picture_too_large_note(header, static_cast<std::int64_t>(data.size())));
      return outcome;
    }
    detail::save_partial_as_valid_jpeg(detail::candidate_bytes(header.bytes(), data, *shift), staging, 95);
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

Remembered remember_first(const Remembered& before, const FileOutcome& outcome) {
  if (before) return before;
  return outcome.result.repaired ? outcome.offered_shift : std::nullopt;
}

// ===== The loop ===================================================================

std::uint64_t file_repair_cost(const fs::path& input, std::uint64_t pixels) {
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

// A batch's pieces and outputs as the scheduler sees them. Everything but
// try_remembered and own runs on the caller's thread.
class PiecesRoad final : public BatchRoad {
 public:
  PiecesRoad(BatchOutputs& outputs, const BatchPieces& pieces) : outputs_(outputs), pieces_(pieces) {}

  void begin_batch() override { outputs_.require_usable_folder(); }
  std::optional<std::size_t> start(std::size_t i) override { return outputs_.repeat_of(i); }
  std::vector<std::string> opening_lines(std::size_t i) const override {
    return pieces_.opening_lines ? pieces_.opening_lines(i) : std::vector<std::string>{};
  }
  // Each staging file is registered for removal at a signal while it may exist.
  fs::path staging_path(std::size_t i) override {
    fs::path staging = outputs_.staging_path(i);
    live_.emplace(staging.native(), std::make_unique<LiveTemporary>(staging));
    return staging;
  }
  void discard(const fs::path& staged) override {
    remove_file_quietly(staged);
    live_.erase(staged.native());
  }
  std::optional<FileOutcome> try_remembered(std::size_t i, std::int64_t shift, const fs::path& staging,
                                            const LogFn&, const StopFlag&) override {
    if (!pieces_.try_remembered) return std::nullopt;
    return pieces_.try_remembered(i, shift, staging);
  }
  FileOutcome own(std::size_t i, const fs::path& staging, const LogFn& log,
                  const StopFlag& stop_flag) override {
    return pieces_.own(i, staging, log, stop_flag);
  }
  Remembered after(const Remembered& before, const FileOutcome& outcome) const override {
    return pieces_.after(before, outcome);
  }
  bool remembered_is_final_once_set() const override { return pieces_.remembered_is_final_once_set; }
  std::uint64_t cost(std::size_t i) const override {
    return pieces_.cost ? pieces_.cost(i) : std::uint64_t{64} << 20;
  }
  Remembered settle(std::size_t i, FileOutcome& outcome, const fs::path& staged, bool stop_seen,
                    const Remembered& before) override {
    outputs_.settle(i, outcome, staged, stop_seen);
    live_.erase(staged.native());
    return pieces_.after(before, outcome);
  }
  void reported(std::size_t, const RepairResult& result) override {
    outputs_.require_folder_after(result);
  }

 private:
  BatchOutputs& outputs_;
  const BatchPieces& pieces_;
  std::map<std::string, std::unique_ptr<LiveTemporary>> live_;
};

}  // namespace

BatchResults run_batch_pieces(const std::vector<fs::path>& inputs, BatchOutputs& outputs,
                              const BatchPieces& pieces, const BatchCallbacks& callbacks,
                              const BatchParallelism& parallelism) {
  PiecesRoad road(outputs, pieces);
  return run_road(road, inputs, callbacks, parallelism);
}

}  // namespace detail

// ===== The drivers ===============================================================

namespace {

// Pixels of the frame a header declares (none when it declares none).
std::uint64_t frame_pixels(const HeaderInfo& header) {
  const auto dims = header.dimensions();
  if (!dims) return 0;
  return static_cast<std::uint64_t>(std::max(dims->first, 0)) *
         static_cast<std::uint64_t>(std::max(dims->second, 0));
}

}  // namespace

BatchResults batch_repair_multi_fragment(const HeaderInfo& header,
                                         const std::vector<fs::path>& corrupted_paths,
                                         const fs::path& output_dir, std::int64_t min_clean_run,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         bool skip_full_search, bool height_sweep,
                                         bool recover_tail,
                                         const ResultCallback& result_callback,
                                         const BatchParallelism& parallelism) {
  const detail::FragmentRoadSettings settings{min_clean_run, skip_full_search, height_sweep,
                                              recover_tail};
  detail::BatchPieces pieces;
  // Fast mode never reads or sets the remembered shift.
  if (!skip_full_search) {
    pieces.try_remembered = [&](std::size_t i, std::int64_t shift, const fs::path& staging) {
      return detail::try_remembered_shift(header, corrupted_paths[i], shift, staging, false);
    };
  }
  pieces.own = [&](std::size_t i, const fs::path& staging, const LogFn& file_log,
                   const StopFlag& file_stop) {
    return detail::fragment_road_own(header, corrupted_paths[i], staging, settings, file_log,
                                     file_stop);
  };
  pieces.after = skip_full_search
                     ? std::function<detail::Remembered(const detail::Remembered&,
                                                        const detail::FileOutcome&)>(
                           [](const detail::Remembered&, const detail::FileOutcome&) {
                             return detail::Remembered{};
                           })
                     : detail::remember_first;
  pieces.remembered_is_final_once_set = true;
  const std::uint64_t pixels = frame_pixels(header);
  pieces.cost = [&, pixels](std::size_t i) { return detail::file_repair_cost(corrupted_paths[i], pixels); };
  detail::BatchOutputs outputs(output_dir, corrupted_paths);
  return detail::run_batch_pieces(corrupted_paths, outputs, pieces,
                                  {progress_callback, stop_flag, log, result_callback}, parallelism);
}

BatchResults batch_repair_without_reference(const std::vector<fs::path>& corrupted_paths,
                                            const fs::path& output_dir,
                                            const ProgressCallback& progress_callback,
                                            const StopFlag& stop_flag, const LogFn& log,
                                            const ResultCallback& result_callback,
                                            const BatchParallelism& parallelism, bool recover_tail) {
  detail::BatchPieces pieces;
  pieces.own = [&](std::size_t i, const fs::path& staging, const LogFn& file_log,
                   const StopFlag& file_stop) {
    return detail::no_reference_road_own(corrupted_paths[i], staging, file_log, file_stop, recover_tail);
  };
  // Each file has its own header and its own shift: nothing is remembered.
  pieces.after = [](const detail::Remembered&, const detail::FileOutcome&) { return detail::Remembered{}; };
  pieces.remembered_is_final_once_set = true;
  // The frame is not known before the file is read: a JPEG's pixels are
  // counted as four per byte of the file (photos at high quality hold two
  // to five).
  pieces.cost = [&](std::size_t i) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(corrupted_paths[i], ec);
    return detail::file_repair_cost(corrupted_paths[i], ec ? 0 : 4 * static_cast<std::uint64_t>(bytes));
  };
  detail::BatchOutputs outputs(output_dir, corrupted_paths);
  return detail::run_batch_pieces(corrupted_paths, outputs, pieces,
                                  {progress_callback, stop_flag, log, result_callback}, parallelism);
}

BatchResults batch_repair(const HeaderInfo& header, const std::vector<fs::path>& corrupted_paths,
                          const fs::path& output_dir, const ProgressCallback& progress_callback,
                          const StopFlag& stop_flag, const LogFn& log,
                          bool allow_partial_recovery,
                          std::optional<SearchRange> partial_search_range, bool skip_full_search,
                          bool height_sweep, const ResultCallback& result_callback,
                          const BatchParallelism& parallelism) {
  const detail::PartialRoadSettings settings{allow_partial_recovery, partial_search_range,
                                             skip_full_search, height_sweep};
  const bool full_search = !(skip_full_search && allow_partial_recovery);
  detail::BatchPieces pieces;
  if (full_search) {
    pieces.try_remembered = [&](std::size_t i, std::int64_t shift, const fs::path& staging) {
      return detail::try_remembered_shift(header, corrupted_paths[i], shift, staging, true);
    };
  }
  pieces.own = [&](std::size_t i, const fs::path& staging, const LogFn& file_log,
                   const StopFlag& file_stop) {
    return detail::partial_road_own(header, corrupted_paths[i], staging, settings, file_log,
                                    file_stop);
  };
  pieces.after = detail::remember_first;
  pieces.remembered_is_final_once_set = true;
  const std::uint64_t pixels = frame_pixels(header);
  pieces.cost = [&, pixels](std::size_t i) { return detail::file_repair_cost(corrupted_paths[i], pixels); };
  detail::BatchOutputs outputs(output_dir, corrupted_paths);
  return detail::run_batch_pieces(corrupted_paths, outputs, pieces,
                                  {progress_callback, stop_flag, log, result_callback}, parallelism);
}

// ===== Byte-level entry points ==============================================

BatchResults batch_repair_multi_fragment(ByteView header,
                                         const std::vector<fs::path>& corrupted_paths,
                                         const fs::path& output_dir, std::int64_t min_clean_run,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         bool skip_full_search, bool height_sweep,
                                         bool recover_tail,
                                         const ResultCallback& result_callback,
                                         const BatchParallelism& parallelism) {
  return batch_repair_multi_fragment(HeaderInfo(header), corrupted_paths, output_dir,
                                     min_clean_run, progress_callback, stop_flag, log,
                                     skip_full_search, height_sweep, recover_tail,
                                     result_callback, parallelism);
}

BatchResults batch_repair(ByteView header, const std::vector<fs::path>& corrupted_paths,
                          const fs::path& output_dir, const ProgressCallback& progress_callback,
                          const StopFlag& stop_flag, const LogFn& log,
                          bool allow_partial_recovery,
                          std::optional<SearchRange> partial_search_range, bool skip_full_search,
                          bool height_sweep, const ResultCallback& result_callback,
                          const BatchParallelism& parallelism) {
  return batch_repair(HeaderInfo(header), corrupted_paths, output_dir, progress_callback,
                      stop_flag, log, allow_partial_recovery, partial_search_range,
                      skip_full_search, height_sweep, result_callback, parallelism);
}

// ===== Camera RAW files ============================================================

namespace {

// A RAW file's repair as a batch outcome. The shift of a repaired damaged
// preview is offered to the next files; a direct extraction (shift 0) says
// nothing about them, and no searched shift is 0 (the data from the
// preview's SOI never makes a scan of the header).
detail::FileOutcome raw_outcome(RepairResult result, bool by_remembered) {
  detail::FileOutcome outcome;
  if (result.repaired && result.shift_used && *result.shift_used != 0) {
    outcome.offered_shift = result.shift_used;
  }
  outcome.by_remembered = by_remembered && result.repaired;
  outcome.result = std::move(result);
  return outcome;
}

}  // namespace

BatchResults batch_repair_raw_containers(const std::vector<fs::path>& container_paths,
                                         const fs::path& output_dir, const HeaderInfo* header,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         const ResultCallback& result_callback,
                                         const BatchParallelism& parallelism) {
  detail::BatchPieces pieces;
  pieces.opening_lines = [&](std::size_t i) {
    return std::vector<std::string>{"Checking " + container_paths[i].filename().string() +
                                    " for an intact embedded preview..."};
  };
  // The remembered shift first: a file it does not repair (and whose
  // preview is not simply intact) gets one full search of its own.
  if (header) {
    pieces.try_remembered = [&](std::size_t i, std::int64_t shift,
                                const fs::path& staging) -> std::optional<detail::FileOutcome> {
      std::optional<detail::FileOutcome> repaired;
      detail::guard_file_work([&] {
        RepairResult result = repair_raw_container(container_paths[i], staging, header, shift);
        if (result.repaired) repaired = raw_outcome(std::move(result), true);
        return detail::FileOutcome{};
      });
      // A file that cannot be read: its own work says why.
      return repaired;
    };
  }
  pieces.own = [&](std::size_t i, const fs::path& staging, const LogFn& file_log,
                   const StopFlag& file_stop) {
    return detail::guard_file_work([&] {
      return raw_outcome(
          repair_raw_container(container_paths[i], staging, header, std::nullopt, file_log, file_stop),
          false);
    });
  };
  // The latest shift that repaired a damaged preview.
  pieces.after = [](const detail::Remembered& before, const detail::FileOutcome& outcome) {
    return outcome.result.repaired && outcome.offered_shift ? outcome.offered_shift : before;
  };
  // The whole file is read; its preview is decoded, searched and judged
  // like a photo of the header's size (of a large preview without one).
  constexpr std::uint64_t PREVIEW_PIXELS_WITHOUT_HEADER = 24'000'000;
  const std::uint64_t pixels = header ? frame_pixels(*header) : 0;
  pieces.cost = [&, pixels](std::size_t i) {
    return detail::file_repair_cost(container_paths[i],
                                    pixels != 0 ? pixels : PREVIEW_PIXELS_WITHOUT_HEADER);
  };
  detail::BatchOutputs outputs(output_dir, container_paths);
  return detail::run_batch_pieces(container_paths, outputs, pieces,
                                  {progress_callback, stop_flag, log, result_callback}, parallelism);
}

BatchResults batch_repair_raw_containers(const std::vector<fs::path>& container_paths,
                                         const fs::path& output_dir, std::optional<ByteView> header,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         const ResultCallback& result_callback,
                                         const BatchParallelism& parallelism) {
  const std::optional<HeaderInfo> info = header ? std::optional<HeaderInfo>(*header) : std::nullopt;
  return batch_repair_raw_containers(container_paths, output_dir, info ? &*info : nullptr,
                                     progress_callback, stop_flag, log, result_callback, parallelism);
}

}  // namespace jpeg_repair
