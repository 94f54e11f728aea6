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
                                         const ResultCallback& result_callback = {});

// Full repair first, then (when allowed) the top-portion recovery.
BatchResults batch_repair(ByteView header, const std::vector<std::filesystem::path>& corrupted_paths,
                          const std::filesystem::path& output_dir,
                          const ProgressCallback& progress_callback = {},
                          const StopFlag& stop_flag = {}, const LogFn& log = {},
                          bool allow_partial_recovery = false,
                          std::optional<SearchRange> partial_search_range = std::nullopt,
                          bool skip_full_search = false, bool height_sweep = true,
                          const ResultCallback& result_callback = {});

namespace detail {

// Texts of the results a batch makes itself.
inline constexpr const char* STOPPED_NOTE = "Stopped before this file was finished.";
inline constexpr const char* STOPPED_AFTER_FRAGMENTS_NOTE =
    "The run was stopped before the rest of this file was searched; fragments further on may be "
    "missing.";

// What one file's work gives back to the batch loop.
struct FileOutcome {
  // The file's result. When a repaired copy was written, output_path is the
  // staging file the work was given; the loop moves it to its final name.
  RepairResult result;
  // The shift of a full repair made with the batch's own header (no height
  // patch), which the batch may remember.
  std::optional<std::int64_t> rememberable_shift;
  // The failure came from writing the output: the loop then checks whether
  // the output folder can still take files.
  bool write_failed = false;
};

// The per-file work of a batch: repairs `input` (trying `remembered` first
// where it applies) and writes any repaired copy to `staging`. It depends on
// nothing but its arguments, so files can be worked on side by side.
using FileWork = std::function<FileOutcome(const std::filesystem::path& input,
                                           const std::filesystem::path& staging,
                                           std::optional<std::int64_t> remembered,
                                           const LogFn& log, const StopFlag& stop_flag)>;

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
                                      std::optional<std::int64_t> remembered,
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
                                     std::optional<std::int64_t> remembered,
                                     const PartialRoad& road, const LogFn& log,
                                     const StopFlag& stop_flag) noexcept;

// How a batch keeps its remembered shift: the first one offered for good
// (the JPEG drivers), or the latest one (the RAW batch).
enum class RememberRule { first, latest };

// The loop every batch shares, around the per-file work: stop checks, output
// names, moving each staged copy to a name that replaces nothing, the
// remembered shift, honest notes for a stopped file, a repeated input done
// once, the result callback and progress. Throws OutputFolderError when the
// output folder cannot take files (before the first file, or after a write
// failed).
BatchResults run_batch(const std::vector<std::filesystem::path>& inputs,
                       const std::filesystem::path& output_dir, const FileWork& work,
                       RememberRule remember_rule, const ProgressCallback& progress_callback,
                       const StopFlag& stop_flag, const LogFn& log,
                       const ResultCallback& result_callback);

// Why the output folder cannot take files, without creating anything: it
// (or a folder on its path) is not a folder, or it cannot be written to.
// Absent when it can (or when it does not exist yet and could be made).
std::optional<std::string> output_folder_problem(const std::filesystem::path& output_dir);

}  // namespace detail
}  // namespace jpeg_repair
