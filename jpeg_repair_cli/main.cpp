// korvel-repair: the command-line front end. It turns its options into the
// same engine calls the desktop panel makes, with the same defaults, and
// prints the same log, result and summary lines, so a scripted run and a run
// in the window give the same output files.
//
// A run always ends with a report of every input: each result line is
// printed as its file ends, a stop (Ctrl-C, SIGTERM, SIGHUP) or an error that
// ends the run still prints the lines of the files done and writes the JSON
// report, with the files not started listed as not tried.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/frontend.hpp"
#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/report.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair_cli/options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace jpeg_repair;
using korvel_cli::Options;
using korvel_cli::UsageError;

constexpr const char* VERSION = KORVEL_VERSION;

// The first stop signal asks the run to stop; a second one ends the
// process at once, after removing the temporary files being written.
std::atomic<int> g_stop_signal{0};

extern "C" void on_stop_signal(int signal_number) {
  int none = 0;
  if (!g_stop_signal.compare_exchange_strong(none, signal_number)) {
    detail::remove_live_temporaries();
    ::_exit(128 + signal_number);
  }
}

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  // A reader that goes away (`korvel-repair ... | head`) must not kill the
  // run in the middle of a write: the lines are lost, the repairs are not.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) reached by one output must fail that
  // file's write (EFBIG), not kill the run with the files before it.
  std::signal(SIGXFSZ, SIG_IGN);
}

// Progress on standard error, only when it is a terminal; every other line
// of the run goes through it, so the bar never garbles them.
class Terminal {
 public:
  Terminal(const std::vector<fs::path>& inputs, std::FILE* human)
      : inputs_(inputs), human_(human), bar_(::isatty(STDERR_FILENO) == 1),
        start_(std::chrono::steady_clock::now()) {}

  void set_done(std::int64_t done) {
    std::lock_guard lock(mutex_);
    done_ = done;
    draw_locked();
  }
  // A human line, made safe for a terminal (file names may hold anything).
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    clear_locked();
    const std::string safe = frontend::terminal_safe(text);
    std::fputs(safe.c_str(), human_);
    std::fputc('\n', human_);
    std::fflush(human_);
    draw_locked();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    clear_locked();
  }

 private:
  void clear_locked() {
    if (bar_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  void draw_locked() {
    if (!bar_ || inputs_.empty()) return;
    const auto total = static_cast<std::int64_t>(inputs_.size());
    const int width = 24;
    const int filled = static_cast<int>(done_ * width / total);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - start_).count();
    std::string name = done_ < total ? inputs_[static_cast<std::size_t>(done_)].filename().string() : "";
    name = frontend::terminal_safe(name);
    if (name.size() > 40) name = name.substr(0, 37) + "...";
    std::fprintf(stderr, "\r\033[K[%s%s] %lld/%lld %02lld:%02lld %s", std::string(filled, '#').c_str(),
                 std::string(width - filled, '-').c_str(), static_cast<long long>(done_),
                 static_cast<long long>(total), static_cast<long long>(secs / 60),
                 static_cast<long long>(secs % 60), name.c_str());
    std::fflush(stderr);
    drawn_ = true;
  }

  const std::vector<fs::path>& inputs_;
  std::FILE* human_;
  bool bar_;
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
  return frontend::unique_inputs(inputs);
}

bool ends_with_jpg(const fs::path& path) {
  std::string name = path.filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".jpg") == 0;
}

// Whether two paths name one place; one that does not exist yet (the
// output folder, made after the checks) is compared by its name.
bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return same_file(a, b);
  std::error_code ec_a, ec_b;
  const fs::path ca = fs::weakly_canonical(a, ec_a);
  const fs::path cb = fs::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

// The report must never take the place of a file the run reads or writes.
void check_json_path(const fs::path& json, const std::vector<fs::path>& inputs,
                     const std::optional<std::string>& reference, const fs::path& output_dir) {
  std::error_code ec;
  const fs::path out = output_dir.empty() ? fs::path(".") : output_dir;
  if (fs::is_directory(json, ec) || same_place(json, out))
    throw UsageError("--json names a folder: '" + json.string() + "'");
  for (const fs::path& input : inputs) {
    if (same_file(json, input))
      throw UsageError("--json would replace the input file '" + input.string() + "'");
  }
  if (reference && same_file(json, *reference))
    throw UsageError("--json would replace the reference '" + *reference + "'");
  const fs::path folder = json.parent_path().empty() ? fs::path(".") : json.parent_path();
  if (ends_with_jpg(json) && same_place(folder, out))
    throw UsageError("--json would take the name of a repaired copy in the output folder: '" +
                     json.string() + "'");
}

// A report path that names a regular file (or nothing yet) is replaced
// atomically; a device or a pipe (/dev/stdout, a FIFO a script reads) is
// written to as it is.
void write_report(const fs::path& path, const std::string& text) {
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status) || fs::is_regular_file(status)) {
    // Through a link to the file it names: the link itself stays.
    std::error_code link_ec;
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(path, link_ec))) {
      const fs::path resolved = fs::weakly_canonical(path, link_ec);
      if (!link_ec) target = resolved;
    }
    write_file_atomic(target, bytes);
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw WriteError(std::string(std::strerror(errno)) + ": '" + path.string() + "'");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      const int err = errno;
      ::close(fd);
      throw WriteError(std::string(std::strerror(err)) + ": '" + path.string() + "'");
    }
    done += static_cast<std::size_t>(put);
  }
  ::close(fd);
}

int run(const Options& opt) {
  const std::vector<fs::path> inputs = expand_inputs(opt.paths);
  if (inputs.empty()) throw UsageError("no damaged photos found in the given folder(s)");
  if (opt.shift && inputs.size() != 1) throw UsageError("--shift repairs exactly one file");

  // The header and the output folder are settled before any damaged file
  // is read: a header that cannot serve would fail every file.
  const frontend::RunHeader run_header =
      opt.automatic() ? frontend::automatic_run_header()
      : opt.generic   ? frontend::generic_run_header(opt.generic->first, opt.generic->second, opt.subsampling,
                                                     opt.quality, opt.progressive, opt.raw)
                      : frontend::reference_run_header(opt.reference.value_or(""), opt.raw);
  if (!run_header.header && !opt.raw && !opt.automatic()) throw RepairError("Select a valid reference photo.");

  const fs::path output_dir = opt.output ? fs::path(*opt.output) : frontend::default_output_dir(inputs.front());
  const bool json_to_stdout = opt.json && *opt.json == "-";
  if (opt.json && !json_to_stdout) check_json_path(*opt.json, inputs, opt.reference, output_dir);
  // An output folder that cannot be made or written fails every file: the
  // run ends with that error, and the report still lists every file.
  std::optional<std::string> run_error;
  if (opt.output) {
    try {
      make_dirs(output_dir);
    } catch (const std::exception& e) {
      run_error = std::string("The output folder cannot be made: ") + e.what();
    }
  } else {
    try {
      frontend::make_automatic_output_dir(output_dir);
    } catch (const RepairError& e) {
      throw UsageError(std::string(e.what()) + " (--output DIR)");
    }
  }
  if (!run_error) {
    if (const auto problem = detail::output_folder_problem(output_dir))
      run_error = "The output folder cannot take the repaired files: " + *problem;
  }

  // With the report on standard output, everything meant for people goes
  // to standard error, so the output is the JSON alone.
  Terminal terminal(inputs, json_to_stdout ? stderr : stdout);
  auto print = [&](const std::string& line) { terminal.line(line); };
  const LogFn log = opt.quiet ? LogFn{} : LogFn{print};
  const StopFlag stop = [] { return g_stop_signal.load() != 0; };
  const ProgressCallback progress = [&](std::int64_t done, std::int64_t) { terminal.set_done(done); };
  BatchResults results;
  const ResultCallback on_result = [&](const fs::path& input, const RepairResult& r) {
    print(frontend::result_line(input, r));
    // As in the window: later notes of a repaired file (a changed output
    // name, a caution) follow its result line, indented.
    if (r.repaired)
      for (std::size_t n = 1; n < r.notes.size(); ++n) print("    " + r.notes[n]);
    results.emplace_back(input, r);
  };

  if (!opt.quiet && !run_error) print(frontend::repairing_line(inputs.size(), run_header.source_note));
  terminal.set_done(0);

  // The run's header, parsed once where the run got it, serves every file.
  const std::optional<HeaderInfo>& header = run_header.header;
  const HeaderInfo* header_or_none = header ? &*header : nullptr;

  // Files side by side on every core unless --jobs says otherwise; the
  // lines and the report come in input order either way.
  const BatchParallelism parallelism{opt.jobs, 0};
  try {
    if (run_error) {
      // Nothing is tried.
    } else if (opt.shift) {
      // The single-file repairs with the shift given, through the batch's
      // naming, placement and failure handling.
      detail::BatchPieces pieces;
      pieces.own = [&](std::size_t i, const fs::path& staging, const LogFn& file_log,
                       const StopFlag& file_stop) {
        return detail::guard_file_work([&] {
          detail::FileOutcome outcome;
          outcome.result = opt.raw ? repair_raw_container(inputs[i], staging, header_or_none, opt.shift,
                                                          file_log, file_stop)
                                   : repair_with_reference(*header, inputs[i], staging, opt.shift,
                                                           file_log, file_stop, opt.height_sweep);
          return outcome;
        });
      };
      pieces.after = [](const detail::Remembered&, const detail::FileOutcome&) { return detail::Remembered{}; };
      detail::BatchOutputs outputs(output_dir, inputs);
      detail::run_batch_pieces(inputs, outputs, pieces, {progress, stop, log, on_result});
    } else if (opt.raw) {
      batch_repair_raw_containers(inputs, output_dir, header_or_none, progress, stop, log, on_result,
                                  parallelism);
    } else if (opt.automatic()) {
      batch_repair_without_reference(inputs, output_dir, progress, stop, log, on_result, parallelism,
                                     opt.recover_tail);
    } else if (opt.partial) {
      batch_repair(*header, inputs, output_dir, progress, stop, log,
                   /*allow_partial_recovery=*/true, std::nullopt,
                   /*skip_full_search=*/false, opt.height_sweep, on_result, parallelism);
    } else {
      batch_repair_multi_fragment(*header, inputs, output_dir, DEFAULT_MIN_CLEAN_RUN, progress,
                                  stop, log, /*skip_full_search=*/!opt.full_search, opt.height_sweep,
                                  opt.recover_tail, on_result, parallelism);
    }
  } catch (const std::exception& e) {
    run_error = e.what();
  }
  terminal.finish();

  // The batch reports its files in input order, one for each file started.
  const bool stopped = g_stop_signal.load() != 0;
  const std::size_t done = results.size();
  for (std::size_t i = done; i < inputs.size(); ++i) {
    results.emplace_back(inputs[i], frontend::not_tried_result(run_error ? "Not tried: the run ended with an error."
                                                                         : "Not tried: the run was stopped."));
  }
  const frontend::ResultCounts counts = frontend::count_results(results);
  if (run_error) {
    std::cerr << frontend::terminal_safe("ERROR: " + *run_error) << std::endl;
  } else {
    print("");
    print(frontend::summary_line(counts.repaired, inputs.size(), inputs.size() - done, stopped));
    if (counts.partial > 0) print(frontend::partial_summary_line(counts.partial));
  }

  if (opt.json) {
    const std::string text = frontend::results_json(results, run_header.source_note);
    if (json_to_stdout) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    } else {
      try {
        write_report(*opt.json, text);
      } catch (const std::exception& e) {
        std::cerr << frontend::terminal_safe(std::string("ERROR: the JSON report could not be written: ") +
                                             e.what())
                  << std::endl;
        return 2;
      }
    }
  }
  if (run_error) return 2;
  if (stopped) return 128 + g_stop_signal.load();
  // A partial recovery is not a repair: a script that deletes the originals
  // on status 0 must keep those.
  return counts.repaired == inputs.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  try {
    const korvel_cli::ParsedCommandLine parsed =
        korvel_cli::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
      case korvel_cli::ParsedCommandLine::Action::help:
        std::cout << korvel_cli::USAGE;
        return 0;
      case korvel_cli::ParsedCommandLine::Action::version:
        std::cout << "korvel-repair " << VERSION << "\n";
        return 0;
      case korvel_cli::ParsedCommandLine::Action::run:
        break;
    }
    return run(parsed.options);
  } catch (const UsageError& e) {
    std::cerr << "korvel-repair: " << frontend::terminal_safe(e.what()) << "\nTry 'korvel-repair --help'.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << frontend::terminal_safe(std::string("ERROR: ") + e.what()) << "\n";
    return 2;
  }
}
