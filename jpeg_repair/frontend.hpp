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

// The header of a run and the text that names its source in the log.
struct RunHeader {
  std::optional<Bytes> header;
  std::string source_note;
};

// Reference photo (or reference RAW file in RAW mode). An empty path is
// allowed only in RAW mode ("no fallback reference set"). Throws RepairError
// "Select a valid reference photo." for a missing path, and the loaders'
// errors (RepairError / FileError) for an unusable file.
RunHeader reference_run_header(const std::string& reference_path, bool raw_mode);

// Synthetic header. Throws the generator's RepairError.
RunHeader generic_run_header(int width, int height, const std::string& subsampling, int quality,
                             bool progressive, bool raw_mode);

std::string repairing_line(std::size_t count, const std::string& source_note);
// "OK  {name} -- {note}" or "FAIL {name} -- {note}".
std::string result_line(const std::filesystem::path& input, const RepairResult& result);
std::string summary_line(std::size_t ok, std::size_t total);

}  // namespace jpeg_repair::frontend
