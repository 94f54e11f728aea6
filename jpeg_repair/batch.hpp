// Batch drivers: loops over many damaged files with one header, a shift
// remembered from the first full repair, fallbacks, progress and stop.
//
// A batch always finishes: a file that cannot be read, repaired or saved
// gets a failed result that says why, and the batch goes on. Only a failure
// that affects every file ends it early (OutputFolderError), after every
// finished file has been reported through the result callback. No output
// ever replaces a file: a name already taken gets the next free one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "jpeg_repair/parallel_batch.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// The output folder cannot be created or written to: no later file could be
// saved, so the batch ends.
class OutputFolderError : public WriteError {
 public:
  using WriteError::WriteError;
};

// Full repair first (unless in fast mode), then fragment recovery; with
// `recover_tail`, a file that fragment recovery cannot repair then gets the
// tail recovery after a damaged start.
BatchResults batch_repair_multi_fragment(ByteView header,
                                         const std::vector<std::filesystem::path>& corrupted_paths,
                                         const std::filesystem::path& output_dir,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         bool skip_full_search = false, bool height_sweep = true,
                                         bool recover_tail = false,
                                         const ResultCallback& result_callback = {},
                                         const BatchParallelism& parallelism = {});

// Full repair first, then (when allowed) the top-portion recovery.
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
// repaired with the header otherwise; the shift of the latest repair that
// needed one is tried first on the next file, and a file it does not fit
// gets one search of its own.
BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         std::optional<ByteView> header = std::nullopt,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         const ResultCallback& result_callback = {},
                                         const BatchParallelism& parallelism = {});

namespace detail {

// Texts of the results a batch makes itself.
inline constexpr const char* STOPPED_NOTE = "Stopped before this file was finished.";
inline constexpr const char* STOPPED_AFTER_FRAGMENTS_NOTE =
    "The run was stopped before the rest of this file was searched; fragments further on may be "
    "missing.";

// Runs `work` with every failure of one file (an input that cannot be read,
// an output that cannot be written, a codec error, memory) turned into the
// file's failed result, whose note carries the system's message.
FileOutcome guard_file_work(const std::function<FileOutcome()>& work) noexcept;

// The fragment-fallback road for one file.
struct FragmentRoad {
  std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN;
  bool skip_full_search = false;
  bool height_sweep = true;
  bool recover_tail = false;
};
FileOutcome repair_file_fragment_road(ByteView header, const std::filesystem::path& input,
                                      const std::filesystem::path& staging,
                                      const FragmentRoad& road, const LogFn& log,
                                      const StopFlag& stop_flag) noexcept;

// The partial-fallback road for one file.
struct PartialRoad {
  bool allow_partial_recovery = false;
  std::optional<SearchRange> partial_search_range;
  bool skip_full_search = false;
  bool height_sweep = true;
};
FileOutcome repair_file_partial_road(ByteView header, const std::filesystem::path& input,
                                     const std::filesystem::path& staging,
                                     const PartialRoad& road, const LogFn& log,
                                     const StopFlag& stop_flag) noexcept;

// The full repair with a remembered shift, which both JPEG roads try before
// their own work: absent (and nothing logged or written) when the shift
// does not make the file's data the complete scan of the header. With
// `progressive_caution`, a progressive header adds the partial road's
// caution to the note.
std::optional<FileOutcome> repair_file_with_remembered_shift(ByteView header,
                                                             const std::filesystem::path& input,
                                                             const std::filesystem::path& staging,
                                                             std::int64_t shift,
                                                             bool progressive_caution) noexcept;

// How a batch keeps its remembered shift: the first one offered for good
// (the JPEG drivers), or the latest one (the RAW batch).
enum class RememberRule { first, latest };

// What one kind of batch does for a file; each part may run for several
// files at once, on other threads than the caller's.
struct FileWork {
  // The repair with the remembered shift alone (see BatchRoad); empty when
  // the batch never remembers one.
  std::function<std::optional<FileOutcome>(const std::filesystem::path& input,
                                           const std::filesystem::path& staging,
                                           std::int64_t shift)>
      with_remembered;
  // The file's own work: the search and the fallbacks.
  std::function<FileOutcome(const std::filesystem::path& input,
                            const std::filesystem::path& staging, const LogFn& log,
                            const StopFlag& stop_flag)>
      own;
  // Lines logged for a file before anything is tried; may be empty.
  std::function<std::vector<std::string>(const std::filesystem::path& input)> opening_lines;
  // Estimated peak memory of one file's repair, in bytes.
  std::function<std::uint64_t(const std::filesystem::path& input)> cost;
};

// Estimated peak memory of repairing one JPEG file against a header that
// declares `pixels` pixels: the file read whole, the searches' tables and
// copies of its data, and the decoded pictures of fragment recovery.
std::uint64_t jpeg_file_cost(const std::filesystem::path& input, std::uint64_t pixels);

// The loop every batch shares, around the per-file work: stop checks, output
// names, moving each staged copy to a name that replaces nothing, the
// remembered shift, honest notes for a stopped file, a repeated input done
// once, the result callback and progress; on `parallelism.jobs` threads with
// the answers of a run in input order. Throws OutputFolderError when the
// output folder cannot take files (before the first file, or after a write
// failed).
BatchResults run_batch(const std::vector<std::filesystem::path>& inputs,
                       const std::filesystem::path& output_dir, const FileWork& work,
                       RememberRule remember_rule, const ProgressCallback& progress_callback,
                       const StopFlag& stop_flag, const LogFn& log,
                       const ResultCallback& result_callback,
                       const BatchParallelism& parallelism = {});

// Why the output folder cannot take files, without creating anything: it
// (or a folder on its path) is not a folder, or it cannot be written to.
// Absent when it can (or when it does not exist yet and could be made).
std::optional<std::string> output_folder_problem(const std::filesystem::path& output_dir);

}  // namespace detail
}  // namespace jpeg_repair
