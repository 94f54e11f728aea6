// Parsing of korvel-repair's command line.
#include "jpeg_repair_cli/options.hpp"

#include <exception>
#include <limits>

namespace korvel_cli {

// Printed as it stands by main() for --help. The limits and defaults quoted here (sides of 1 to
// 65500, quality 1-100 with 96 as default, 4:2:0) are separate literals from those parse_arguments
// checks, so a change to one has to be made in the other. The text starts right after the opening
// parenthesis so that the help has no blank first line.
const char* const USAGE = R"(Usage: korvel-repair [options] PATH...

Repairs JPEG photos whose header was destroyed (for example by ransomware)
while the picture data survived. Each PATH is a damaged file or a folder; a
folder contributes its entries whose names contain a photo or camera RAW
extension (.jpg, .jpeg, .arw, .cr2, .cr3, .nef, .dng, .orf, .raf, .rw2, .pef,
.srw, .x3f), sorted by name. A file given twice is repaired once. Inputs are
only read, and only regular files of at most 4 GiB are; repaired copies go to
the output folder, where no existing file is ever replaced (a taken name gets
the next free one, "IMG_0001 (2).jpg").

Header source (one of; without either, each photo's own header):
  (none)                 each photo's own header, rebuilt from the segments
                         that survive in front of its scan, with what is lost
                         estimated from its picture data (the standard
                         Huffman tables, sampling, size, restart interval,
                         quality); a repair with estimated parts says so
  --reference FILE       a known-good photo from the same camera/app
                         (with --raw: a reference camera RAW file)
  --generic WxH          a standard header for these pixel dimensions
                         (1 to 65500 each)
    --subsampling S      4:2:0 (default), 4:2:2 or 4:4:4
    --quality N          quality guess, 1-100 (default 96)
    --progressive        the photo came from a messaging app (progressive)
  --raw                  inputs are camera RAW files (or RAW files renamed to
                         .jpg): extract their embedded previews; a reference
                         is optional in this mode

Search:
  --full-search          try the slower pixel-exact full search before
                         fragment recovery (fast mode is the default)
  --no-height-sweep      do not retry nearby heights when the search fails
  --no-recover-tail      when no fragment repairs a file, give it up instead of
                         recovering every intact stretch of its scan (files
                         whose start or chunks were encrypted in place, or
                         cut off); such a partial recovery brings back what
                         survived, the rest grey (on by default;
                         --recover-tail is still accepted)

Output:
  --output DIR           output folder (default: "Fix" inside the folder of
                         the first input, created on demand, never inside a
                         system folder)
  --json FILE            write one JSON object per input to FILE ("-" for
                         standard output, which then carries nothing else),
                         also when the run is stopped or ends with an error
  --quiet                print only the result lines and the summary

Speed:
  --jobs N               repair N files side by side (default: one per
                         core); the outputs, lines and report are those of
                         --jobs 1, in input order

Expert operations:
  --shift N              repair exactly one file with the byte shift N
  --partial              full repair first, then top-portion recovery
                         instead of fragment stitching

  --help                 show this help
  --version              show the version

Each file's result line is printed as soon as the file is done and every
file before it is. Ctrl-C, SIGTERM and SIGHUP stop the run: no new file
starts, the files in progress are reported as stopped, every file done
keeps its line, files not started are listed as not tried, and the JSON
report is written; a second signal ends the program at once. Temporary
files are removed either way.

Exit status: 0 every file repaired, 1 some files not repaired, 2 usage error
or an error that ended the run (the output folder cannot be written), 128 +
the signal's number (130 for Ctrl-C, 143 for SIGTERM) when stopped.

Whatever the header source, a file whose own frame, tables and scan header
all survive is repaired with them first.

Examples:
  korvel-repair damaged/
  korvel-repair --reference good/IMG_0001.jpg damaged/
  korvel-repair --generic 4032x3024 --output fixed/ IMG_1234.JPG.locked
  korvel-repair --raw --json report.json raw_folder/
)";

namespace {

// Accepts the text only if std::stoll consumes all of it and the value lies within lo and hi, both
// inclusive. For "12x" stoll yields 12 but reports two characters used out of three, so the text
// is refused instead of being cut to 12. Leading blanks and a plus sign pass, because stoll takes
// them.
long long parse_integer(const std::string& text, const std::string& option, long long lo, long long hi) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    // Text without a number and a number too large for long long both end here. With nothing
    // counted as used, the length comparison below refuses any non-empty text.
    used = 0;
  }
  // Empty text needs its own test: used and size are both 0 and value is still 0, so with lo = 0,
  // as for --shift, it would otherwise pass as a valid zero.
  if (used != text.size() || text.empty() || value < lo || value > hi)
    throw UsageError(option + " needs a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not '" + text + "'");
  return value;
}

// libjpeg's largest frame side.
constexpr long long MAX_GENERIC_SIDE = 65500;

}  // namespace

// One pass from left to right fills the options, and the combination checks run only after it, so
// the order of options does not affect them. --help and --version return from inside the loop and
// so need no path, but a bad argument in front of them still throws first.
ParsedCommandLine parse_arguments(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  Options& opt = parsed.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument and moves the loop index past it, so that it is not parsed again as
    // an option or a path. It is taken whatever it looks like: "--output --quiet" names a folder
    // "--quiet". The reference arg stays on the option itself, which keeps the error messages
    // right.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      parsed.action = ParsedCommandLine::Action::help;
      return parsed;
    } else if (arg == "--version") {
      parsed.action = ParsedCommandLine::Action::version;
      return parsed;
    } else if (arg == "--reference") {
      opt.reference = value();
    } else if (arg == "--generic") {
      const std::string dims = value();
      const auto x = dims.find('x');
      if (x == std::string::npos) throw UsageError("--generic needs WIDTHxHEIGHT, not '" + dims + "'");
      // For "4032x3024" the x is at index 4, giving "4032" and "3024". A missing side becomes
      // empty text and a second x stays in the height part, and parse_integer refuses both. The
      // upper limit also keeps the casts to int lossless.
      opt.generic = std::pair{
          static_cast<int>(parse_integer(dims.substr(0, x), "--generic width", 1, MAX_GENERIC_SIDE)),
          static_cast<int>(parse_integer(dims.substr(x + 1), "--generic height", 1, MAX_GENERIC_SIDE))};
    } else if (arg == "--subsampling") {
      opt.subsampling = value();
      if (opt.subsampling != "4:2:0" && opt.subsampling != "4:2:2" && opt.subsampling != "4:4:4")
        throw UsageError("--subsampling must be 4:2:0, 4:2:2 or 4:4:4");
    } else if (arg == "--quality") {
      opt.quality = static_cast<int>(parse_integer(value(), "--quality", 1, 100));
    } else if (arg == "--progressive") {
      opt.progressive = true;
    } else if (arg == "--raw") {
      opt.raw = true;
    } else if (arg == "--full-search") {
      opt.full_search = true;
    } else if (arg == "--no-height-sweep") {
      opt.height_sweep = false;
    } else if (arg == "--recover-tail") {
      opt.recover_tail = true;
      // Records that the option was typed, apart from the setting itself, which is on by default.
      // The conflict checks below look at this flag, so the default alone never clashes with
      // --raw, --partial or --shift.
      opt.recover_tail_asked = true;
    } else if (arg == "--no-recover-tail") {
      opt.recover_tail = false;
      // The last of the two options wins: a later --no-recover-tail also withdraws the earlier
      // request, and with it the conflict.
      opt.recover_tail_asked = false;
    } else if (arg == "--output") {
      opt.output = std::filesystem::path(value());
    } else if (arg == "--json") {
      opt.json = value();
    } else if (arg == "--quiet") {
      opt.quiet = true;
    } else if (arg == "--jobs") {
      opt.jobs = static_cast<unsigned>(parse_integer(value(), "--jobs", 1, MAX_JOBS));
    } else if (arg == "--shift") {
      // Zero is a valid shift. Later code tests whether the optional holds a value, not whether
      // the number is nonzero.
      opt.shift = parse_integer(value(), "--shift", 0, std::numeric_limits<std::int64_t>::max());
    } else if (arg == "--partial") {
      opt.partial = true;
    } else if (arg == "--") {
      // Everything after "--" is a path, even with a leading dash. The inner loop uses up the
      // shared index, so the outer loop ends too.
      for (++i; i < args.size(); ++i) opt.paths.push_back(args[i]);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      // A lone "-" counts as a path. Values must be separate arguments, so "--output=fixed" ends
      // up here as unknown.
      throw UsageError("unknown option " + arg);
    } else {
      opt.paths.push_back(arg);
    }
  }
  if (opt.paths.empty()) throw UsageError("give at least one damaged file or folder");
  if (opt.reference && opt.generic) throw UsageError("use either --reference or --generic, not both");
  if (opt.shift && opt.partial) throw UsageError("--shift and --partial cannot be combined");
  if (opt.recover_tail_asked && (opt.raw || opt.partial || opt.shift))
    throw UsageError("--recover-tail cannot be combined with --raw, --partial or --shift");
  // These options are noticed by their difference from the defaults, so the literals must match
  // the initial values in Options; otherwise a plain run without --generic would be refused.
  if ((opt.progressive || opt.quality != 96 || opt.subsampling != "4:2:0") && !opt.generic)
    throw UsageError("--subsampling, --quality and --progressive belong to --generic");
  if (opt.json && opt.json->empty()) throw UsageError("--json needs a file name or -");
  // Each photo's own header, when no header source is named: the searches
  // and recoveries that need a header given have none to work with.
  if (!opt.reference && !opt.generic && !opt.raw &&
      (opt.shift || opt.partial || opt.full_search || opt.recover_tail_asked || !opt.height_sweep))
    throw UsageError("--shift, --partial, --full-search, --no-height-sweep and --recover-tail need "
                     "--reference or --generic");
  // The paths have not been looked up on disk yet. run() expands folders and only then can check
  // that --shift has exactly one input.
  return parsed;
}

}  // namespace korvel_cli
