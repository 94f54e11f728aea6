// Shared types of the engine: byte buffers, the per-file repair result, the
// optional callbacks handed down from the front ends, the error type that
// carries a user-facing message, and the small file helpers every repair
// uses (whole-file read, safe write, output naming).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jpeg_repair {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Outcome of one file. The first note is the one the front ends show.
struct RepairResult {
  bool repaired = false;
  std::optional<std::filesystem::path> output_path;
  std::optional<std::int64_t> shift_used;
  std::vector<std::string> notes;
};

// (input path, result) pairs in input order, one per file that was started.
using BatchResults = std::vector<std::pair<std::filesystem::path, RepairResult>>;

// Callbacks are optional: an empty std::function is simply not called.
using LogFn = std::function<void(const std::string&)>;
using StopFlag = std::function<bool()>;
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;
// Called by a batch once per file as soon as that file's result is final
// (before its progress call), so a front end can show it while the run goes on.
using ResultCallback =
    std::function<void(const std::filesystem::path& input, const RepairResult& result)>;

// A failure meant for the user: what() is the exact text a front end shows.
class RepairError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file could not be read or written; what() carries the system's message.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 262144 -> "262,144"; negative numbers keep their sign.
std::string format_thousands(std::int64_t value);

// Reads a whole file; throws FileError with the system's message.
Bytes read_file(const std::filesystem::path& path);

// Creates a folder and its parents; an existing folder is no error.
// An empty path (the current folder) is a no-op. Throws FileError.
void make_dirs(const std::filesystem::path& dir);

// Creates the output's folder on demand, writes the bytes to a temporary
// file beside the target and renames it over the target, so a crash or a
// full disk never leaves a half-written file under the output name.
// Throws FileError; the temporary file is removed on failure.
void write_file_atomic(const std::filesystem::path& path, ByteView data);

// Same, for callers that produce the bytes while writing (an encoder).
void write_file_atomic(const std::filesystem::path& path,
                       const std::function<Bytes()>& produce);

// True when both paths name the same existing file.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// A single-file repair never writes over its own input (the same path, or
// another name of the same file): throws FileError. The batches choose
// non-clashing names instead (OutputNamer), so they never meet this.
void refuse_to_overwrite_input(const std::filesystem::path& input,
                               const std::filesystem::path& output);

namespace detail {

// "DSC_0002.JPG.[ID-xxx].[email].rmg" -> "DSC_0002.jpg".
std::string clean_output_name(const std::filesystem::path& input_path);

}  // namespace detail

// The output folder joined with the cleaned input name.
std::filesystem::path output_path_for(const std::filesystem::path& output_dir,
                                      const std::filesystem::path& input_path);

// Chooses output names for one batch so that no output ever replaces an
// input file of the batch and two inputs never share an output. Adding the
// same input twice maps it to the same output again. Names that differ only
// in letter case count as the same name, because photos are often repaired
// on FAT/NTFS/APFS drives where they are.
class OutputNamer {
 public:
  OutputNamer(std::filesystem::path output_dir,
              const std::vector<std::filesystem::path>& inputs);

  struct Choice {
    std::filesystem::path path;
    // Set when the plain cleaned name could not be used; the text for the
    // result's notes, after the first note.
    std::optional<std::string> note;
  };
  Choice choose(const std::filesystem::path& input);

 private:
  bool clashes_with_input(const std::filesystem::path& candidate) const;

  std::filesystem::path output_dir_;
  // Every input, by resolved path and by file identity (hard links, and a
  // case-insensitive volume that resolves another spelling to the input).
  std::set<std::string> input_keys_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> input_ids_;
  // Input key -> choice made for it; outputs handed out, by folded name.
  std::map<std::string, Choice> assigned_;
  std::set<std::string> outputs_;
};

// Appends the renaming note, if any, after the first note of a result that
// was saved (a result with no output has nothing to explain).
void add_output_note(RepairResult& result, const OutputNamer::Choice& choice);

}  // namespace jpeg_repair
