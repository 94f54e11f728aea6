// Front-end support shared by the desktop panel and the command line.
#include "jpeg_repair/frontend.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "jpeg_repair/header.hpp"

namespace jpeg_repair::frontend {
namespace fs = std::filesystem;

bool name_matches_extensions(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end(),
                     [&](std::string_view ext) { return lower.find(ext) != std::string::npos; });
}

std::vector<fs::path> expand_folder(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) throw FileError(ec.message() + ": '" + folder.string() + "'");
  std::sort(names.begin(), names.end());  // plain byte order: upper case first
  std::vector<fs::path> out;
  for (const std::string& name : names)
    if (name_matches_extensions(name)) out.push_back(folder / name);
  return out;
}

fs::path default_output_dir(const fs::path& first_input) {
  return first_input.parent_path() / "Fix";
}

RunHeader reference_run_header(const std::string& reference_path, bool raw_mode) {
  RunHeader run;
  if (reference_path.empty()) {
    if (!raw_mode) throw RepairError("Select a valid reference photo.");
    run.source_note = "no fallback reference set";
  } else {
    std::error_code ec;
    if (!fs::exists(reference_path, ec)) throw RepairError("Select a valid reference photo.");
    run.header = raw_mode ? load_reference_header_from_raw_container(reference_path)
                          : load_reference_header(reference_path);
    run.source_note = "reference photo: " + reference_path;
  }
  if (raw_mode)
    run.source_note = "camera RAW mode (extracting embedded previews; fallback: " + run.source_note + ")";
  return run;
}

RunHeader generic_run_header(int width, int height, const std::string& subsampling, int quality,
                             bool progressive, bool raw_mode) {
  RunHeader run;
  run.header = build_generic_header(width, height, quality, subsampling, progressive);
  run.source_note = "standard structure (" + std::to_string(width) + "x" + std::to_string(height) +
                    ", " + subsampling + ", quality " + std::to_string(quality) +
                    (progressive ? ", progressive" : "") + ")";
  if (raw_mode)
    run.source_note = "camera RAW mode (extracting embedded previews; fallback: " + run.source_note + ")";
  return run;
}

std::string repairing_line(std::size_t count, const std::string& source_note) {
  return "Repairing " + std::to_string(count) + " file(s) using " + source_note;
}

std::string result_line(const fs::path& input, const RepairResult& result) {
  const std::string name = input.filename().string();
  if (result.repaired)
    return "OK  " + name + " -- " + (result.notes.empty() ? "repaired" : result.notes.front());
  return "FAIL " + name + " -- " + (result.notes.empty() ? "no working shift found" : result.notes.front());
}

std::string summary_line(std::size_t ok, std::size_t total) {
  return "Done. " + std::to_string(ok) + " of " + std::to_string(total) + " file(s) repaired.";
}

}  // namespace jpeg_repair::frontend
