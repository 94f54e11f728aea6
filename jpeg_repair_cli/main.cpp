// korvel-repair: the command-line front end. It turns its options into the
// same engine calls the desktop panel makes, with the same defaults, and
// prints the same log, result and summary lines, so a scripted run and a run
// in the window give the same output files.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/frontend.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/types.hpp"

namespace {

namespace fs = std::filesystem;
using namespace jpeg_repair;

constexpr const char* VERSION = KORVEL_VERSION;

std::atomic<bool> g_stop{false};

extern "C" void on_sigint(int) { g_stop.store(true); }

constexpr const char* USAGE = R"(Usage: korvel-repair [options] PATH...

Repairs JPEG photos whose header was destroyed (for example by ransomware)
while the picture data survived. Each PATH is a damaged file or a folder; a
folder contributes its entries whose names contain a photo or camera RAW
extension (.jpg, .jpeg, .arw, .cr2, .cr3, .nef, .dng, .orf, .raf, .rw2, .pef,
.srw, .x3f), sorted by name. Inputs are only read; repaired copies go to the
output folder.

Header source (one of):
  --reference FILE       a known-good photo from the same camera/app
                         (with --raw: a reference camera RAW file)
  --generic WxH          a standard header for these pixel dimensions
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
  --recover-tail         when no fragment repairs a file, recover the part of
                         the picture after its damaged start (files whose
                         first bytes were encrypted in place); the lost top
                         comes back grey

Output:
  --output DIR           output folder (default: "Fix" inside the folder of
                         the first input, created on demand)
  --json FILE            write one JSON object per input to FILE ("-" for
                         standard output), also when the run is stopped
  --quiet                print only the result lines and the summary

Expert operations:
  --shift N              repair exactly one file with the byte shift N
  --partial              full repair first, then top-portion recovery
                         instead of fragment stitching

  --help                 show this help
  --version              show the version

Exit status: 0 every file repaired, 1 some files not repaired, 2 usage error
or an error that ended the run, 130 stopped by Ctrl-C.

Examples:
  korvel-repair --reference good/IMG_0001.jpg damaged/
  korvel-repair --generic 4032x3024 --output fixed/ IMG_1234.JPG.locked
  korvel-repair --raw --json report.json raw_folder/
)";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::optional<std::string> reference;
  std::optional<std::pair<int, int>> generic;
  std::string subsampling = "4:2:0";
  int quality = 96;
  bool progressive = false;
  bool raw = false;
  bool full_search = false;
  bool height_sweep = true;
  bool recover_tail = false;
  std::optional<fs::path> output;
  std::optional<std::string> json;
  bool quiet = false;
  std::optional<std::int64_t> shift;
  bool partial = false;
  std::vector<std::string> paths;
};

long long parse_integer(const std::string& text, const std::string& option, long long lo, long long hi) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || value < lo || value > hi)
    throw UsageError(option + " needs a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi) + ", not '" + text + "'");
  return value;
}

Options parse_arguments(int argc, char** argv, bool& done) {
  Options opt;
  done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << USAGE;
      done = true;
      return opt;
    } else if (arg == "--version") {
      std::cout << "korvel-repair " << VERSION << "\n";
      done = true;
      return opt;
    } else if (arg == "--reference") {
      opt.reference = value();
    } else if (arg == "--generic") {
      const std::string dims = value();
      const auto x = dims.find('x');
      if (x == std::string::npos) throw UsageError("--generic needs WIDTHxHEIGHT, not '" + dims + "'");
      opt.generic = std::pair{static_cast<int>(parse_integer(dims.substr(0, x), "--generic width", 1, 100000)),
                              static_cast<int>(parse_integer(dims.substr(x + 1), "--generic height", 1, 100000))};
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
    } else if (arg == "--output") {
      opt.output = fs::path(value());
    } else if (arg == "--json") {
      opt.json = value();
    } else if (arg == "--quiet") {
      opt.quiet = true;
    } else if (arg == "--shift") {
      opt.shift = parse_integer(value(), "--shift", 0, std::numeric_limits<std::int64_t>::max());
    } else if (arg == "--partial") {
      opt.partial = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) opt.paths.emplace_back(argv[i]);
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      throw UsageError("unknown option " + arg);
    } else {
      opt.paths.push_back(arg);
    }
  }
  if (opt.paths.empty()) throw UsageError("give at least one damaged file or folder");
  if (opt.reference && opt.generic) throw UsageError("use either --reference or --generic, not both");
  if (opt.shift && opt.partial) throw UsageError("--shift and --partial cannot be combined");
  if (opt.recover_tail && (opt.raw || opt.partial || opt.shift))
    throw UsageError("--recover-tail cannot be combined with --raw, --partial or --shift");
  if ((opt.progressive || opt.quality != 96 || opt.subsampling != "4:2:0") && !opt.generic)
    throw UsageError("--subsampling, --quality and --progressive belong to --generic");
  return opt;
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string results_json(const BatchResults& results, const std::string& source_note) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& [path, r] = results[i];
    out << (i ? ",\n " : "\n ") << "{\"input_path\": \"" << json_escape(path.string()) << "\", "
        << "\"repaired\": " << (r.repaired ? "true" : "false") << ", \"output_path\": ";
    if (r.output_path) out << "\"" << json_escape(r.output_path->string()) << "\"";
    else out << "null";
    out << ", \"shift_used\": ";
    if (r.shift_used) out << *r.shift_used;
    else out << "null";
    out << ", \"notes\": [";
    for (std::size_t n = 0; n < r.notes.size(); ++n)
      out << (n ? ", " : "") << "\"" << json_escape(r.notes[n]) << "\"";
    out << "], \"header_source\": \"" << json_escape(source_note) << "\"}";
  }
  out << (results.empty() ? "]\n" : "\n]\n");
  return out.str();
}

// Progress on standard error, only when it is a terminal.
class ProgressBar {
 public:
  ProgressBar(const std::vector<fs::path>& inputs)
      : inputs_(inputs), enabled_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

  void set_done(std::int64_t done) {
    std::lock_guard lock(mutex_);
    done_ = done;
    draw_locked();
  }
  // Clears the bar so a normal line can be printed, then redraws it.
  template <class F>
  void around_output(F&& print) {
    std::lock_guard lock(mutex_);
    clear_locked();
    print();
    draw_locked();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    clear_locked();
  }

 private:
  void clear_locked() {
    if (enabled_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  void draw_locked() {
    if (!enabled_ || inputs_.empty()) return;
    const auto total = static_cast<std::int64_t>(inputs_.size());
    const int width = 24;
    const int filled = static_cast<int>(done_ * width / total);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - start_).count();
    std::string name = done_ < total ? inputs_[static_cast<std::size_t>(done_)].filename().string() : "";
    if (name.size() > 40) name = name.substr(0, 37) + "...";
    std::fprintf(stderr, "\r\033[K[%s%s] %lld/%lld %02lld:%02lld %s", std::string(filled, '#').c_str(),
                 std::string(width - filled, '-').c_str(), static_cast<long long>(done_),
                 static_cast<long long>(total), static_cast<long long>(secs / 60),
                 static_cast<long long>(secs % 60), name.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  const std::vector<fs::path>& inputs_;
  bool enabled_;
  bool drawn_ = false;
  std::int64_t done_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
};

std::vector<fs::path> expand_inputs(const std::vector<std::string>& paths) {
  std::vector<fs::path> inputs;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      const auto entries = frontend::expand_folder(p);
      inputs.insert(inputs.end(), entries.begin(), entries.end());
    } else {
      inputs.emplace_back(p);
    }
  }
  return inputs;
}

int run(const Options& opt) {
  const std::vector<fs::path> inputs = expand_inputs(opt.paths);
  if (inputs.empty()) throw UsageError("no damaged photos found in the given folder(s)");
  if (opt.shift && inputs.size() != 1) throw UsageError("--shift repairs exactly one file");

  const frontend::RunHeader run_header =
      opt.generic ? frontend::generic_run_header(opt.generic->first, opt.generic->second, opt.subsampling,
                                                 opt.quality, opt.progressive, opt.raw)
                  : frontend::reference_run_header(opt.reference.value_or(""), opt.raw);
  if (!run_header.header && !opt.raw) throw RepairError("Select a valid reference photo.");

  fs::path output_dir = opt.output ? *opt.output : frontend::default_output_dir(inputs.front());
  make_dirs(output_dir);

  ProgressBar bar(inputs);
  auto print_line = [&](const std::string& line) {
    bar.around_output([&] {
      std::fputs(line.c_str(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
  };
  const LogFn log = opt.quiet ? LogFn{} : LogFn{print_line};
  const StopFlag stop = [] { return g_stop.load(); };
  const ProgressCallback progress = [&](std::int64_t done, std::int64_t) { bar.set_done(done); };

  if (!opt.quiet) print_line(frontend::repairing_line(inputs.size(), run_header.source_note));
  bar.set_done(0);

  // The run's header is parsed here, once, for every file of the run.
  std::optional<HeaderInfo> header;
  if (run_header.header) header.emplace(*run_header.header);
  const HeaderInfo* header_or_none = header ? &*header : nullptr;

  BatchResults results;
  if (opt.shift) {
    OutputNamer namer(output_dir, inputs);
    const auto choice = namer.choose(inputs.front());
    RepairResult r = opt.raw ? repair_raw_container(inputs.front(), choice.path, header_or_none, opt.shift, log, stop)
                             : repair_with_reference(*header, inputs.front(), choice.path, opt.shift, log,
                                                     stop, opt.height_sweep);
    if (r.output_path) add_output_note(r, choice);
    results.emplace_back(inputs.front(), std::move(r));
    progress(1, 1);
  } else if (opt.raw) {
    results = batch_repair_raw_containers(inputs, output_dir, header_or_none, progress, stop, log);
  } else if (opt.partial) {
    results = batch_repair(*header, inputs, output_dir, progress, stop, log,
                           /*allow_partial_recovery=*/true, std::nullopt,
                           /*skip_full_search=*/false, opt.height_sweep);
  } else {
    results = batch_repair_multi_fragment(*header, inputs, output_dir, DEFAULT_MIN_CLEAN_RUN, progress,
                                          stop, log, /*skip_full_search=*/!opt.full_search, opt.height_sweep,
                                          opt.recover_tail);
  }
  bar.finish();

  std::size_t ok = 0;
  for (const auto& [path, r] : results) {
    if (r.repaired) ++ok;
    std::cout << frontend::result_line(path, r) << "\n";
    // As in the window: later notes of a repaired file (a changed output
    // name, a caution) follow its result line, indented.
    if (r.repaired)
      for (std::size_t n = 1; n < r.notes.size(); ++n) std::cout << "    " << r.notes[n] << "\n";
  }
  std::cout << "\n" << frontend::summary_line(ok, results.size()) << std::endl;

  if (opt.json) {
    const std::string text = results_json(results, run_header.source_note);
    if (*opt.json == "-") {
      std::cout << text << std::flush;
    } else {
      write_file_atomic(*opt.json, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
  }
  if (g_stop.load()) return 130;
  return ok == inputs.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  try {
    bool done = false;
    const Options opt = parse_arguments(argc, argv, done);
    if (done) return 0;
    return run(opt);
  } catch (const UsageError& e) {
    std::cerr << "korvel-repair: " << e.what() << "\nTry 'korvel-repair --help'.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "ERROR: " << e.what() << "\n";
    return 2;
  }
}
