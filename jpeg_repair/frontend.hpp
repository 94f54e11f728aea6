// What the desktop panel and the command line share: how a folder of damaged
// files is expanded, how the run's header is obtained and described, and the
// result and summary lines both front ends print. Kept here, free of Qt, so
// that a run on the command line and a run in the window read and write the
// same things.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::frontend {

// Name fragments that select entries of an added folder (JPEG and camera
// RAW extensions); a fragment may stand anywhere in the name, so
// "photo.jpg.encrypted" is taken.
inline constexpr std::array<std::string_view, 13> RAW_EXTENSIONS{
    ".jpg", ".jpeg", ".arw", ".cr2", ".cr3", ".nef", ".dng",
    ".orf", ".raf", ".rw2", ".pef", ".srw", ".x3f"};

bool name_matches_extensions(std::string_view name);

// Entries directly inside `folder` whose names match, sorted by character
// code, joined with the folder. Throws FileError when it cannot be listed.
std::vector<std::filesystem::path> expand_folder(const std::filesystem::path& folder);

// "Fix" inside the folder of `path` (the automatic output folder).
std::filesystem::path default_output_dir(const std::filesystem::path& first_input);

// Why the automatic output folder may not be made at `output_dir`: it lies
// in one of the system's own folders (the root folder itself, /dev, /proc,
// /sys, /etc, /usr, /boot, the library and program folders, /run other than
// the removable-media and per-user mounts) or on a kernel file system.
// Absent when it may.
std::optional<std::string> automatic_output_dir_problem(const std::filesystem::path& output_dir);

// Makes the automatic output folder. Throws RepairError with the reason when
// it lies in a system folder, WriteError when it cannot be made.
void make_automatic_output_dir(const std::filesystem::path& output_dir);

// The paths with every repeat of a file dropped (another spelling, a link,
// a folder and one of its files given both), first occurrences in order.
std::vector<std::filesystem::path> unique_inputs(const std::vector<std::filesystem::path>& paths);

// The header of a run, parsed once where the run gets it (and checked from
// that parse), and the text that names its source in the log.
struct RunHeader {
  std::optional<HeaderInfo> header;
  std::string source_note;
};

// Reference photo (or reference RAW file in RAW mode). An empty path is
// allowed only in RAW mode ("no fallback reference set"). Throws RepairError
// "Select a valid reference photo." for a missing path, the loaders' errors
// (RepairError / FileError) for an unreadable file, and require_usable_header's
// RepairError for a header that cannot serve a repair.
RunHeader reference_run_header(const std::string& reference_path, bool raw_mode);

// No header source: each photo's own header, rebuilt or estimated.
RunHeader automatic_run_header();

// Synthetic header. Throws the generator's RepairError, or
// require_usable_header's.
RunHeader generic_run_header(int width, int height, const std::string& subsampling, int quality,
                             bool progressive, bool raw_mode);

std::string repairing_line(std::size_t count, const std::string& source_note);
// "OK  {name} -- {note}" for a repair, "PARTIAL {name} -- {note}" for a
// copy that holds only part of the picture, or "FAIL {name} -- {note}", the
// name made safe for a terminal.
std::string result_line(const std::filesystem::path& input, const RepairResult& result);
// "Done. {ok} of {total} file(s) repaired." or, after a stop,
// "Stopped. {ok} of {total} file(s) repaired, {not_tried} not tried."
// `ok` counts the repairs only, not the partial recoveries.
std::string summary_line(std::size_t ok, std::size_t total, std::size_t not_tried = 0,
                         bool stopped = false);
// The line after the summary when some files came back only in part:
// "{partial} file(s) only partly recovered, not repaired: the parts of the
// picture whose data survived, the rest flat grey (each note says how
// much) -- keep their damaged originals."
std::string partial_summary_line(std::size_t partial);

// Files whose copy is the whole photo, and those that came back only in
// part (written, but with lost parts grey): what the summary counts.
struct ResultCounts {
  std::size_t repaired = 0;
  std::size_t partial = 0;
};
ResultCounts count_results(const BatchResults& results);

// The text with every control character (C0, DEL, C1) and every byte that
// is not part of valid UTF-8 written as \xNN, so that a file name can
// neither move the cursor, change colours nor start a line of its own.
std::string terminal_safe(std::string_view text);

}  // namespace jpeg_repair::frontend
