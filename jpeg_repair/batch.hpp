// Batch drivers: loops over many damaged files with one header, a shift
// remembered from the first full repair, fallbacks, progress and stop.
//
// A batch always finishes: a file that cannot be read, repaired or saved
// gets a failed result that says why, and the batch goes on. Only a failure
// that affects every file ends it early (OutputFolderError), after every
// finished file has been reported through the result callback. No output
// ever replaces a file: a name already taken gets the next free one.
//
// Each driver is built from pieces that do not depend on running in order,
// so that the scheduler of parallel_batch.hpp can run them side by side:
// per file, the try of the remembered shift alone and the file's own work
// (which never depends on the remembered shift), each writing to a staging
// path and never throwing for a failure of that file; and BatchOutputs,
// which names, places and finishes each file's result in input order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/batch_outputs.hpp"
#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/parallel_batch.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// Full repair first (unless in fast mode), then fragment recovery; with
// `recover_tail` (on unless turned off), a file that no full repair and no
// fragment repairs then gets tail recovery: every intact stretch of its scan
// at its place, a partial result. Progressive files keep the fragment
// stitch (tail recovery cannot place their scans). Before all of them (in
// every mode) a file whose own frame, tables and scan header all survive is
// repaired with those.
BatchResults batch_repair_multi_fragment(const HeaderInfo& header,
                                         const std::vector<std::filesystem::path>& corrupted_paths,
                                         const std::filesystem::path& output_dir,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         bool skip_full_search = false, bool height_sweep = true,
                                         bool recover_tail = true,
                                         const ResultCallback& result_callback = {},
                                         const BatchParallelism& parallelism = {});
// The same for header bytes, parsed once for the whole batch.
BatchResults batch_repair_multi_fragment(ByteView header,
                                         const std::vector<std::filesystem::path>& corrupted_paths,
                                         const std::filesystem::path& output_dir,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         bool skip_full_search = false, bool height_sweep = true,
                                         bool recover_tail = true,
                                         const ResultCallback& result_callback = {},
                                         const BatchParallelism& parallelism = {});

// Without any header source: every file is repaired with its own header,
// rebuilt from the segments that survive and with what is lost estimated
// from its picture data, or fails saying that none could be found. With
// `recover_tail`, a file whose own header survives whole but whose scan
// does not (cut off, chunks damaged) then gets tail recovery with that
// header: every intact stretch at its place, a partial result.
BatchResults batch_repair_without_reference(const std::vector<std::filesystem::path>& corrupted_paths,
                                            const std::filesystem::path& output_dir,
                                            const ProgressCallback& progress_callback = {},
                                            const StopFlag& stop_flag = {}, const LogFn& log = {},
                                            const ResultCallback& result_callback = {},
                                            const BatchParallelism& parallelism = {},
                                            bool recover_tail = true);

// Full repair first, then (when allowed) the top-portion recovery.
BatchResults batch_repair(const HeaderInfo& header,
                          const std::vector<std::filesystem::path>& corrupted_paths,
                          const std::filesystem::path& output_dir,
                          const ProgressCallback& progress_callback = {},
                          const StopFlag& stop_flag = {}, const LogFn& log = {},
                          bool allow_partial_recovery = false,
                          std::optional<SearchRange> partial_search_range = std::nullopt,
                          bool skip_full_search = false, bool height_sweep = true,
                          const ResultCallback& result_callback = {},
                          const BatchParallelism& parallelism = {});
// The same for header bytes, parsed once for the whole batch.
BatchResults batch_repair(ByteView header, const std::vector<std::filesystem::path>& corrupted_paths,
                          const std::filesystem::path& output_dir,
                          const ProgressCallback& progress_callback = {},
                          const StopFlag& stop_flag = {}, const LogFn& log = {},
                          bool allow_partial_recovery = false,
                          std::optional<SearchRange> partial_search_range = std::nullopt,
                          bool skip_full_search = false, bool height_sweep = true,
                          const ResultCallback& result_callback = {},
                          const BatchParallelism& parallelism = {});

// Camera RAW files: each file's embedded preview, extracted when intact and
// repaired with the header otherwise (no header: only intact previews come
// back); the shift of the latest repair that needed one is tried first on
// the next file, and a file it does not fit gets one search of its own.
BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         const HeaderInfo* header,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         const ResultCallback& result_callback = {},
                                         const BatchParallelism& parallelism = {});
// The same for header bytes (or none), parsed once for the whole batch.
BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         std::optional<ByteView> header = std::nullopt,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         const ResultCallback& result_callback = {},
                                         const BatchParallelism& parallelism = {});

namespace detail {

// Runs one file's work with every failure of that file (an input that
// cannot be read, an output that cannot be written, a codec error, memory)
// turned into its failed result, whose note carries the system's reason.
FileOutcome guard_file_work(const std::function<FileOutcome()>& work) noexcept;

// ---- The two halves of a file's repair --------------------------------------

// The full repair with the remembered shift alone, into `staging`: absent
// when the shift does not make the file's data the whole scan of the header
// (or the file cannot be read: its own work then says why), and then
// nothing is logged. `progressive_caution` adds the partial-fallback
// driver's caution for a progressive header.
std::optional<FileOutcome> try_remembered_shift(const HeaderInfo& header, const std::filesystem::path& input,
                                                std::int64_t shift,
                                                const std::filesystem::path& staging,
                                                bool progressive_caution) noexcept;

struct FragmentRoadSettings {
  std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN;
  bool skip_full_search = false;
  bool height_sweep = true;
  bool recover_tail = true;
};
// The fragment-fallback driver's own work for one file: the full search
// (unless in fast mode), then fragment recovery, then (when asked) tail
// recovery. offered_shift is a full repair's shift with the header given.
FileOutcome fragment_road_own(const HeaderInfo& header, const std::filesystem::path& input,
                              const std::filesystem::path& staging,
                              const FragmentRoadSettings& settings, const LogFn& log,
                              const StopFlag& stop_flag) noexcept;

struct PartialRoadSettings {
  bool allow_partial_recovery = false;
  std::optional<SearchRange> partial_search_range;
  bool skip_full_search = false;
  bool height_sweep = true;
};

// A file whose own frame, tables and scan header all survive is repaired
// with them before the header given: absent when it has no complete set
// that is accepted.
std::optional<FileOutcome> own_header_first(ByteView data, const std::filesystem::path& staging,
                                            const LogFn& log, const StopFlag& stop_flag);

// The road without any header source, for one file: its own header,
// completed or wholly estimated from its data; then (with `recover_tail`)
// tail recovery with its own header when that survived whole.
FileOutcome no_reference_road_own(const std::filesystem::path& input,
                                  const std::filesystem::path& staging, const LogFn& log,
                                  const StopFlag& stop_flag, bool recover_tail = true) noexcept;
// The partial-fallback driver's own work for one file.
FileOutcome partial_road_own(const HeaderInfo& header, const std::filesystem::path& input,
                             const std::filesystem::path& staging,
                             const PartialRoadSettings& settings, const LogFn& log,
                             const StopFlag& stop_flag) noexcept;

// The JPEG drivers' rule: the shift of the batch's first full repair with
// the header given, kept for good.
Remembered remember_first(const Remembered& before, const FileOutcome& outcome);

// The halves of one batch kind, for the loop below.
struct BatchPieces {
  // Absent when the remembered shift is never tried.
  std::function<std::optional<FileOutcome>(std::size_t index, std::int64_t shift,
                                           const std::filesystem::path& staging)>
      try_remembered;
  std::function<FileOutcome(std::size_t index, const std::filesystem::path& staging,
                            const LogFn& log, const StopFlag& stop_flag)>
      own;
  std::function<Remembered(const Remembered& before, const FileOutcome& outcome)> after;
  // Lines logged for a file before anything is tried.
  std::function<std::vector<std::string>(std::size_t index)> opening_lines;
  // Estimated peak memory of one file's repair, in bytes.
  std::function<std::uint64_t(std::size_t index)> cost;
  // True when a remembered shift, once set, never changes (after() keeps
  // the first one).
  bool remembered_is_final_once_set = false;
};

// Estimated peak memory of repairing one file read whole, against a header
// whose frame has `pixels` pixels: the data, the searches' tables and copies
// of it, and the decoded pictures of fragment recovery.
std::uint64_t file_repair_cost(const std::filesystem::path& input, std::uint64_t pixels);

// Runs a batch on `parallelism.jobs` threads (one file after another on the
// caller's thread for one job) with the answers of a run in input order.
BatchResults run_batch_pieces(const std::vector<std::filesystem::path>& inputs,
                              BatchOutputs& outputs, const BatchPieces& pieces,
                              const BatchCallbacks& callbacks,
                              const BatchParallelism& parallelism = {});

}  // namespace detail
}  // namespace jpeg_repair
