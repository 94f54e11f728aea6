// The output side of a batch: each file's staging path beside its output
// name, the move of a finished copy to a name that replaces nothing (the
// next free one when the first was taken meanwhile), the notes of a renamed
// or stopped file, repeated inputs, and the check that the output folder can
// take files at all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/parallel_batch.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// The output folder cannot be created or written to: no later file could be
// saved, so the batch ends.
class OutputFolderError : public WriteError {
 public:
  using WriteError::WriteError;
};

namespace detail {

// Texts of the results a batch makes itself.
inline constexpr const char* STOPPED_NOTE = "Stopped before this file was finished.";
inline constexpr const char* STOPPED_AFTER_FRAGMENTS_NOTE =
    "The run was stopped before the rest of this file was searched; fragments further on may be "
    "missing.";

// A failed result with this note.
RepairResult failed_result(std::string note);

// Removes the file when there is one; a file that is not there is no error.
void remove_file_quietly(const std::filesystem::path& path);

// Why the output folder cannot take files, without creating anything: it
// (or a folder on its path) is not a folder, or it cannot be written to.
// Absent when it can (or when it does not exist yet and could be made).
std::optional<std::string> output_folder_problem(const std::filesystem::path& output_dir);

// The output side of one batch: names in input order, staging paths, the
// move of each finished copy to a name that replaces nothing, the notes of
// a renamed or stopped file, repeated inputs, and the check that the output
// folder can still take files. Not thread-safe: the caller's thread only.
class BatchOutputs {
 public:
  // Removes the temporary files a killed run left in the output folder.
  BatchOutputs(std::filesystem::path output_dir, const std::vector<std::filesystem::path>& inputs);

  // Throws OutputFolderError when the output folder (or the folder it would
  // be made in) cannot take files. Nothing is created.
  void require_usable_folder() const;

  // The earlier file of the batch that this one names again (another
  // spelling, a link): it is not repaired a second time.
  std::optional<std::size_t> repeat_of(std::size_t index);

  // A fresh staging path for one attempt at the file, beside its output
  // name, under the engine's temporary naming.
  std::filesystem::path staging_path(std::size_t index);

  // The file's outcome is final: moves its copy from `staged` to its name
  // (the next free one when that was taken meanwhile), adds the notes, and
  // for a file the stop request reached says so. Never throws.
  void settle(std::size_t index, FileOutcome& outcome, const std::filesystem::path& staged,
              bool stop_seen);

  // After a failed file has been reported: throws OutputFolderError when
  // the failure is the output folder's, which every later file would meet.
  void require_folder_after(const RepairResult& result) const;

 private:
  OutputNamer::Choice& choice(std::size_t index);

  std::filesystem::path output_dir_;
  const std::vector<std::filesystem::path>& inputs_;
  OutputNamer namer_;
  std::map<std::size_t, OutputNamer::Choice> choices_;
  std::map<std::string, std::size_t> first_of_;  // file identity -> first index
};

}  // namespace detail
}  // namespace jpeg_repair
