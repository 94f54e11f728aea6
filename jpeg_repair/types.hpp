// Shared types of the engine: byte buffers, the per-file repair result, the
// optional callbacks handed down from the front ends, the error types that
// carry a user-facing message, and the small file helpers every repair
// uses (whole-file read of regular files only, safe writes that never leave
// a temporary file behind, output naming that never replaces a file).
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

// How far a batch got with a file. A batch returns finished and stopped
// results; front ends list the files a stopped run never started as
// not_tried.
enum class FileState : std::uint8_t {
  finished,   // the file's repair ran to its end (repaired or not)
  stopped,    // the run's stop request cut the file's work short
  not_tried,  // the run ended before the file was started
};

// How much of the picture a partial recovery brought back (tail recovery:
// the intact stretches of a damaged scan, the rest flat grey).
struct PartialRecovery {
  std::int64_t mcus_recovered = 0;
  std::int64_t mcus_total = 0;
  // MCU rows (counted from 1, first and last) holding stretches placed by
  // estimate rather than by the scan's start, its end or restart markers.
  std::vector<std::pair<std::int64_t, std::int64_t>> rows_estimated;
  bool colours_estimated = false;  // some stretch's DC levels were estimated
  friend bool operator==(const PartialRecovery&, const PartialRecovery&) = default;
};

// How a repair without (or beside) a reference rebuilt a photo's header:
// the parts of its own that survived, those a reference supplied, those
// estimated from the picture data, and what the estimates found.
struct RebuiltHeader {
  std::vector<std::string> salvaged;
  std::vector<std::string> from_reference;
  std::vector<std::string> estimated;
  std::optional<int> width;
  std::optional<int> height;
  std::optional<std::string> sampling;
  std::optional<int> restart_interval;
  std::optional<int> quality;         // luminance, libjpeg's scale
  std::optional<int> chroma_quality;  // colour photos
};

// Outcome of one file. The first note is the one the front ends show.
struct RepairResult {
  bool repaired = false;
  std::optional<std::filesystem::path> output_path;
  std::optional<std::int64_t> shift_used;
  std::vector<std::string> notes;
  FileState state = FileState::finished;
  // Set when what was written is only part of the picture.
  std::optional<PartialRecovery> partial;
  // Set when the repair used the photo's own header, rebuilt.
  std::optional<RebuiltHeader> rebuilt_header = std::nullopt;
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

// A file could not be read or written; what() carries the system's message
// and the path, reason() the system's message alone.
class FileError : public std::runtime_error {
 public:
  explicit FileError(const std::string& what, std::string reason = {})
      : std::runtime_error(what), reason_(reason.empty() ? what : std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// An input (or a reference) could not be read.
class ReadError : public FileError {
 public:
  using FileError::FileError;
};

// An output (or its folder) could not be written.
class WriteError : public FileError {
 public:
  using FileError::FileError;
};

// Largest file the engine reads: 4 GiB. Camera RAW files, the largest inputs,
// stay far below it (tens of megabytes for most cameras, a few hundred for
// medium-format backs); a JPEG cannot hold more than its 65,500 x 65,500
// frame needs. Every byte read is held in memory, so a bound is needed.
inline constexpr std::int64_t MAX_INPUT_BYTES = std::int64_t{4} << 30;

// 262144 -> "262,144"; negative numbers keep their sign.
std::string format_thousands(std::int64_t value);

// Reads a whole regular file of at most MAX_INPUT_BYTES; throws ReadError
// with the system's message. A named pipe, a device, a socket or a folder is
// refused from its status alone, before any open that could block or have
// an effect on a device.
Bytes read_file(const std::filesystem::path& path);

// Creates a folder and its parents; an existing folder is no error.
// An empty path (the current folder) is a no-op. Throws WriteError.
void make_dirs(const std::filesystem::path& dir);

// Creates the output's folder on demand, writes the bytes to a temporary
// file beside the target and renames it over the target, so a crash or a
// full disk never leaves a half-written file under the output name.
// Throws WriteError; the temporary file is removed on failure. An existing
// target is replaced: the batches write through place_new_file instead.
void write_file_atomic(const std::filesystem::path& path, ByteView data);

// Same, for callers that produce the bytes (an encoder): they are produced
// before the temporary file is made.
void write_file_atomic(const std::filesystem::path& path,
                       const std::function<Bytes()>& produce);

// Moves the finished file `from` to the new name `to` in the same folder
// without ever replacing a file there: false (and `from` untouched) when
// `to` exists, so two runs writing into one folder never lose each other's
// files. Throws WriteError for any other failure.
bool place_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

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

// One key per file: its (device, inode) when it exists, else its resolved,
// case-folded path. Two spellings or hard links of one file share a key.
std::string file_identity_key(const std::filesystem::path& path);

// ---- Temporary files --------------------------------------------------------
//
// Every temporary file the engine makes is named
//   ".{target name, at most 100 bytes}.korvel-{process id}-{6 letters or digits}"
// in the folder of its target, and is registered while it exists, so that a
// front end's signal handler can remove them before the process ends.

// A fresh temporary name beside `target` (nothing is created).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Registers a temporary file for removal at a signal; unregisters it when
// destroyed. Holds at most a fixed number of paths at once (more are simply
// not registered: they are still removed on every ordinary path).
class LiveTemporary {
 public:
  explicit LiveTemporary(const std::filesystem::path& path) noexcept;
  ~LiveTemporary();
  LiveTemporary(const LiveTemporary&) = delete;
  LiveTemporary& operator=(const LiveTemporary&) = delete;

 private:
  int slot_ = -1;
};

// Unlinks every registered temporary file. Async-signal-safe: for a signal
// handler that ends the process.
void remove_live_temporaries() noexcept;

// Removes the temporary files of our naming that a process no longer alive
// left in `dir` (a run that was killed), and those of the older naming
// ".{name}.tmp-XXXXXX" once they are an hour old. Errors are ignored.
void remove_stale_temporaries(const std::filesystem::path& dir) noexcept;

}  // namespace detail

// The output folder joined with the cleaned input name.
std::filesystem::path output_path_for(const std::filesystem::path& output_dir,
                                      const std::filesystem::path& input_path);

// Chooses output names for one batch so that no output ever replaces an
// input file of the batch, a file that already stands in the output folder,
// or another output of the batch. Adding the same input twice maps it to the
// same output again. Names that differ only in letter case count as the same
// name, because photos are often repaired on FAT/NTFS/APFS drives where they
// are.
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
  // The next free name for `input` after its current one turned out to be
  // taken when the file was placed (another program created it meanwhile).
  Choice choose_again(const std::filesystem::path& input);

 private:
  bool clashes_with_input(const std::filesystem::path& candidate) const;
  bool taken(const std::filesystem::path& candidate) const;
  Choice first_free(const std::string& plain_name);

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
