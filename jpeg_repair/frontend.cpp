// Front-end support shared by the desktop panel and the command line.
#include "jpeg_repair/frontend.hpp"

#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <system_error>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header_check.hpp"
#include "jpeg_repair/report.hpp"

namespace jpeg_repair::frontend {
namespace fs = std::filesystem;

// An extension counts wherever it stands in the name, not only at the end, so a name with
// something appended after it still matches. Only the name is lowered, so an entry of
// RAW_EXTENSIONS holding a capital could never match.
bool name_matches_extensions(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold in non-ASCII names.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(RAW_EXTENSIONS.begin(), RAW_EXTENSIONS.end(),
                     [&](std::string_view ext) { return lower.find(ext) != std::string::npos; });
}

std::vector<fs::path> expand_folder(const fs::path& folder) {
  std::error_code ec;
  std::vector<std::string> names;
  // Advancing with increment(ec) rather than ++ keeps a read error from throwing here; it ends the
  // loop and is reported below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // A listing that broke off half-way is discarded whole, so a caller never takes part of a folder
  // for all of it.
  if (ec) throw FileError(ec.message() + ": '" + folder.string() + "'");
  std::sort(names.begin(), names.end());  // plain byte order: upper case first
  std::vector<fs::path> out;
  for (const std::string& name : names)
    if (name_matches_extensions(name)) out.push_back(folder / name);
  return out;
}

// Pure path arithmetic that touches no disk: "/a/b.jpg" gives "/a/Fix", and a bare "b.jpg" gives
// the relative "Fix".
fs::path default_output_dir(const fs::path& first_input) {
  return first_input.parent_path() / "Fix";
}

namespace {

// Folders of the system itself: nobody keeps photos there, and a folder
// made there by a run as root (under /dev, a device file's name taken as an
// input) would stay behind among the system's files.
constexpr std::array<std::string_view, 13> SYSTEM_FOLDERS{
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run", "/sbin",
    "/sys", "/usr"};
// Inside /run: where desktops mount removable drives and phones.
constexpr std::array<std::string_view, 2> USER_MOUNTS_IN_RUN{"/run/media", "/run/user"};

bool is_within(const fs::path& path, std::string_view folder) {
  const std::string& text = path.native();
  // The character after the prefix must be a slash or the end of the path, so "/usr" covers
  // "/usr/share" but not "/usrdata".
  return text.compare(0, folder.size(), folder) == 0 &&
         (text.size() == folder.size() || text[folder.size()] == '/');
}

// Kernel file systems (proc, sysfs, devpts, cgroups, debugging and security
// interfaces), wherever they are mounted.
bool on_kernel_file_system(const fs::path& existing) {
  struct statfs info {};
  // A path that cannot be queried counts as an ordinary one, so a failed statfs never blocks an
  // output folder.
  if (::statfs(existing.c_str(), &info) != 0) return false;
  static const std::set<unsigned long> kernel{
      0x9fa0,      0x62656572, 0x1cd1,     0x27e0eb,   0x63677270, 0x64626720,
      0x74726163,  0x73636673, 0xcafe4a11, 0x6165676c, 0xde5e81e4, 0x62656570,
      0x958458f6,  0x19800202, 0x42494e4d};
  return kernel.count(static_cast<unsigned long>(info.f_type)) != 0;
}

}  // namespace

// Returns the reason to refuse the folder, or nullopt when there is no objection, which includes a
// path that cannot be resolved. The verdict falls on the parent, where the new folder would be
// made: for "/dev/Fix" that is "/dev".
std::optional<std::string> automatic_output_dir_problem(const fs::path& output_dir) {
  std::error_code ec;
  // A relative path is made absolute first, since its parent could otherwise be empty and match no
  // system folder. The canonical form below then follows symbolic links, so a link into a system
  // folder is judged by its target.
  fs::path where = fs::absolute(output_dir.empty() ? fs::path(".") : output_dir, ec);
  if (ec) return std::nullopt;
  where = fs::weakly_canonical(where, ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path parent = where.parent_path();
  // A folder directly under the root is refused too.
  bool system = parent == parent.root_path();
  for (std::string_view folder : SYSTEM_FOLDERS) system = system || is_within(parent, folder);
  if (is_within(parent, "/run")) {
    for (std::string_view mounts : USER_MOUNTS_IN_RUN) {
      // This undoes the verdict of the loop above, so it has to come after it. The size test
      // demands something below the mount folder: "/run/media/card" is accepted, "/run/media"
      // itself stays refused.
      if (is_within(parent, mounts) && parent.native().size() > mounts.size()) system = false;
    }
  }
  if (!system) {
    fs::path existing = parent;
    // statfs needs a path that exists, so this climbs to the nearest existing ancestor. The root
    // is its own parent, which ends the climb there.
    while (!existing.empty() && !fs::exists(existing, ec) && existing != existing.parent_path()) {
      existing = existing.parent_path();
    }
    system = on_kernel_file_system(existing);
  }
  if (!system) return std::nullopt;
  return "The automatic output folder \"" + where.filename().string() + "\" would be made in '" +
         parent.string() + "', a system folder";
}

// The check runs before anything is created, so a refused folder leaves nothing behind on disk.
void make_automatic_output_dir(const fs::path& output_dir) {
  if (const auto problem = automatic_output_dir_problem(output_dir)) {
    throw RepairError(*problem + ": choose an output folder.");
  }
  make_dirs(output_dir);
}

std::vector<fs::path> unique_inputs(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const fs::path& p : paths) {
    // insert reports whether the key was new, so the first path of each identity stays, in input
    // order, and later ones are dropped.
    if (seen.insert(detail::file_identity_key(p)).second) out.push_back(p);
  }
  return out;
}

// Without a path, RAW mode returns a run whose header is empty, while the other mode throws.
// Anyone using the result must therefore test the header before reading it.
RunHeader reference_run_header(const std::string& reference_path, bool raw_mode) {
  RunHeader run;
  if (reference_path.empty()) {
    if (!raw_mode) throw RepairError("Select a valid reference photo.");
    run.source_note = "no fallback reference set";
  } else {
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as absent, giving the same
    // message instead of a filesystem exception.
    if (!fs::exists(reference_path, ec)) throw RepairError("Select a valid reference photo.");
    run.header.emplace(raw_mode ? load_reference_header_from_raw_container(reference_path)
                                : load_reference_header(reference_path));
    require_usable_header(*run.header);
    run.source_note = "reference photo: " + reference_path;
  }
  // Wraps the note set by either branch above, so it must stay last; with no reference it ends in
  // "fallback: no fallback reference set)".
  if (raw_mode)
    run.source_note = "camera RAW mode (extracting embedded previews; fallback: " + run.source_note + ")";
  return run;
}

// The header is deliberately left empty; only the note is filled in.
RunHeader automatic_run_header() {
  RunHeader run;
  run.source_note = "each photo's own header, rebuilt from what survived (no reference)";
  return run;
}

RunHeader generic_run_header(int width, int height, const std::string& subsampling, int quality,
                             bool progressive, bool raw_mode) {
  RunHeader run;
  run.header.emplace(build_generic_header(width, height, quality, subsampling, progressive));
  require_usable_header(*run.header);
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
  const std::string name = terminal_safe(input.filename().string());
  // A partial copy is never announced as a repair: whoever believes that
  // deletes the damaged original.
  if (result.repaired && result.partial)
    return "PARTIAL " + name + " -- " +
           (result.notes.empty() ? "only part of the picture was recovered" : result.notes.front());
  if (result.repaired)
    return "OK  " + name + " -- " + (result.notes.empty() ? "repaired" : result.notes.front());
  return "FAIL " + name + " -- " + (result.notes.empty() ? "no working shift found" : result.notes.front());
}

// `not_tried` appears only in the stopped form and is ignored otherwise.
std::string summary_line(std::size_t ok, std::size_t total, std::size_t not_tried, bool stopped) {
  if (!stopped) return "Done. " + std::to_string(ok) + " of " + std::to_string(total) + " file(s) repaired.";
  return "Stopped. " + std::to_string(ok) + " of " + std::to_string(total) + " file(s) repaired, " +
         std::to_string(not_tried) + " not tried.";
}

std::string partial_summary_line(std::size_t partial) {
  return std::to_string(partial) +
         " file(s) only partly recovered, not repaired: the parts of the picture whose data "
         "survived, the rest flat grey (each note says how much) -- keep their damaged originals.";
}

// The two counts are disjoint: a partial result raises only `partial`, and a failed one raises
// neither.
ResultCounts count_results(const BatchResults& results) {
  ResultCounts counts;
  for (const auto& entry : results) {
    if (!entry.second.repaired) continue;
    ++(entry.second.partial ? counts.partial : counts.repaired);
  }
  return counts;
}

// Makes text fit to print on a terminal: control bytes and invalid UTF-8 become \xNN, valid
// characters pass unchanged. A backslash is not escaped, so the result is for display and cannot
// be turned back into the original name.
std::string terminal_safe(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Writes one byte as two hex digits, high half first: 0x1B becomes \x1b.
  auto escape = [&](unsigned char byte) {
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One UTF-8 sequence: kept when valid and not a C1 control (U+0080 to
    // U+009F, which terminals obey like C0).
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // substr clips at the end of the text, so a sequence cut short comes out smaller than `length`
    // and fails the size test below.
    const std::string_view sequence = text.substr(i, length);
    // U+009B, for instance, is the bytes C2 9B: valid UTF-8, but printed as \xc2\x9b.
    const bool c1 = c == 0xC2 && sequence.size() == 2 && static_cast<unsigned char>(sequence[1]) < 0xA0;
    if (length > 1 && sequence.size() == length && is_valid_utf8(sequence) && !c1) {
      out.append(sequence);
      i += length;
    } else if (c1) {
      escape(c);
      escape(static_cast<unsigned char>(sequence[1]));
      i += 2;
    } else {
      escape(c);
      // Only the offending byte is consumed, so the next one is judged afresh: E2 followed by "(A"
      // gives \xe2(A, with the readable characters kept.
      ++i;
    }
  }
  return out;
}

}  // namespace jpeg_repair::frontend
