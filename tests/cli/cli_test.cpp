// End-to-end tests of korvel-repair: the built binary is run on damaged real
// photos and its outputs are compared with what the engine's batch calls
// write for the same inputs. The hostile cases are real: named pipes and
// devices as inputs, a file-size limit for a full disk, files deleted and
// signals sent while the run goes on, two runs writing into one folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/report.hpp"
#include "jpeg_repair/strategies.hpp"
#include "support/fixtures.hpp"
#include "support/progressive_cases.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::TempDir;

struct CliRun {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct CliSettings {
  // Called whenever output arrived, with all of it so far.
  std::function<void(const std::string& out, const std::string& err, pid_t pid)> on_output;
  rlim_t file_size_limit = RLIM_INFINITY;
  int timeout_seconds = 600;
};

// A started run; finish() collects its output and status.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

Spawned spawn_cli(const std::vector<std::string>& args, const CliSettings& settings = {}) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  std::vector<std::string> argv_s{KORVEL_CLI_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (settings.file_size_limit != RLIM_INFINITY) {
      // As `ulimit -f` sets it: SIGXFSZ keeps its default action (ending
      // the process), so the program itself must keep it from ending the run.
      const rlimit limit{settings.file_size_limit, settings.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(KORVEL_CLI_PATH, argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  return {pid, out_pipe[0], err_pipe[0]};
}

CliRun finish(const Spawned& spawned, const CliSettings& settings = {}) {
  CliRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.timeout_seconds);
  pollfd fds[2] = {{spawned.out_fd, POLLIN, 0}, {spawned.err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(spawned.pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
        continue;
      }
      (k == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      if (settings.on_output) settings.on_output(run.out, run.err, spawned.pid);
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(spawned.pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

CliRun run_cli(const std::vector<std::string>& args, const CliSettings& settings = {}) {
  return finish(spawn_cli(args, settings), settings);
}

// Sends the signals, one right after the other, once `line` has appeared on
// standard output.
CliSettings signal_after(const std::string& line, std::vector<int> signal_numbers) {
  CliSettings settings;
  auto sent = std::make_shared<bool>(false);
  settings.on_output = [=](const std::string& out, const std::string&, pid_t pid) {
    if (*sent || out.find(line) == std::string::npos) return;
    *sent = true;
    for (const int s : signal_numbers) kill(pid, s);
  };
  return settings;
}

nlohmann::json read_json(const fs::path& path) {
  const Bytes raw = read_file(path);
  return nlohmann::json::parse(std::string(raw.begin(), raw.end()));
}

// Entries of a folder that are temporary files of the engine.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".korvel-") != std::string::npos || name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

std::map<std::string, Bytes> folder_contents(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// Damaged copies of small real photos: the first two thirds of the header
// overwritten with random bytes, and the Huffman tables of what survives
// unreadable, so that the run's header source does the repair.
struct Damaged {
  TempDir dir;
  std::vector<fs::path> inputs;
  std::map<fs::path, std::uint64_t> checksums;

  void add(const std::string& photo_name, const std::string& as, std::uint64_t seed) {
    add_bytes(as, korvel_test::header_damaged_needing_reference(photo_name, seed));
  }
  void add_bytes(const std::string& as, const Bytes& data) {
    fs::create_directories(dir / "in");
    const fs::path p = dir.path() / "in" / as;
    korvel_test::write_bytes(p, data);
    inputs.push_back(p);
    checksums[p] = korvel_test::file_checksum(p);
    times[p] = fs::last_write_time(p);
  }
  std::map<fs::path, fs::file_time_type> times;
  void expect_inputs_unchanged() const {
    for (const auto& [p, sum] : checksums) EXPECT_EQ(korvel_test::file_checksum(p), sum) << p;
    for (const auto& [p, t] : times) EXPECT_EQ(fs::last_write_time(p), t) << p;
  }
};

TEST(Cli, SameOutputsAsTheEngineInFastAndFullMode) {
  for (const bool full : {false, true}) {
    Damaged d;
    d.add("nikon_e950_444.jpg", "DSC_0001.JPG.locked", 1);
    d.add("hopper_gray.jpg", "hopper.jpg.enc", 2);
    const fs::path ref = korvel_test::photo_path("nikon_e950_444.jpg");
    std::vector<std::string> args{"--reference", ref.string(), "--output", (d.dir / "cli").string()};
    if (full) args.push_back("--full-search");
    args.push_back((d.dir / "in").string());
    const CliRun run = run_cli(args);

    const Bytes header = load_reference_header(ref);
    std::vector<fs::path> sorted = d.inputs;
    std::sort(sorted.begin(), sorted.end());
    const auto results = batch_repair_multi_fragment(header, sorted, d.dir / "engine", DEFAULT_MIN_CLEAN_RUN, {},
                                                     {}, {}, /*skip_full_search=*/!full);
    EXPECT_EQ(folder_contents(d.dir / "cli"), folder_contents(d.dir / "engine")) << "full=" << full;
    std::size_t ok = 0;
    for (const auto& [p, r] : results) ok += r.repaired;
    EXPECT_EQ(run.status, ok == results.size() ? 0 : 1) << run.out << run.err;
    EXPECT_NE(run.out.find("Repairing 2 file(s) using reference photo: " + ref.string()), std::string::npos);
    EXPECT_NE(run.out.find("\nDone. " + std::to_string(ok) + " of 2 file(s) repaired."), std::string::npos);
    EXPECT_NE(run.out.find("OK  DSC_0001.JPG.locked -- Repaired using a"), std::string::npos) << run.out;
    d.expect_inputs_unchanged();
  }
}

TEST(Cli, GenericHeaderRepairsAStandardEncoderPhoto) {
  // A photo written by libjpeg with its default (standard) tables, so the
  // synthetic header of the same size and quality fits it.
  const auto decoded = decode_jpeg(korvel_test::read_photo("nikon_e950_444.jpg"), DecodeMode::strict);
  ASSERT_TRUE(decoded);
  const Bytes encoded = encode_jpeg(to_rgb(*decoded.image), 96);
  const Bytes generic = build_generic_header(800, 600, 96, "4:2:0", false);
  Damaged d;
  d.add_bytes("IMG_7.jpg.locked",
              korvel_test::overwrite_random(encoded, 0, generic.size() * 2 / 3, 7));
  const CliRun run = run_cli({"--generic", "800x600", "--quality", "96", "--output", (d.dir / "cli").string(),
                           d.inputs[0].string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Repairing 1 file(s) using standard structure (800x600, 4:2:0, quality 96)"),
            std::string::npos);
  const auto results = batch_repair_multi_fragment(generic, d.inputs, d.dir / "engine", DEFAULT_MIN_CLEAN_RUN,
                                                   {}, {}, {}, true);
  EXPECT_EQ(folder_contents(d.dir / "cli"), folder_contents(d.dir / "engine"));
  d.expect_inputs_unchanged();
}

TEST(Cli, RawModeExtractsAnIntactPreviewWithoutReference) {
  // TIFF-like bytes around an intact preview: the preview comes back as is.
  const Bytes preview = korvel_test::read_photo("hopper_gray.jpg");
  Bytes container{'I', 'I', 42, 0, 8, 0, 0, 0};
  const Bytes filler = korvel_test::random_bytes(3000, 11);
  for (std::uint8_t b : filler) container.push_back(b == 0xFF ? 0x00 : b);
  container.insert(container.end(), preview.begin(), preview.end());
  container.insert(container.end(), 500, 0x11);
  Damaged d;
  d.add_bytes("IMG_0001.CR2", container);
  const CliRun run = run_cli({"--raw", "--output", (d.dir / "out").string(), d.inputs[0].string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(d.dir / "out" / "IMG_0001.jpg"), preview);
  EXPECT_NE(run.out.find("Checking IMG_0001.CR2 for an intact embedded preview..."), std::string::npos);
  d.expect_inputs_unchanged();
}

TEST(Cli, JsonForAMixedBatchAndExitStatusOne) {
  Damaged d;
  d.add("hopper_gray.jpg", "good.jpg", 3);
  d.add_bytes("noise.jpg", korvel_test::random_bytes(4000, 5));
  const fs::path json = d.dir / "report.json";
  const CliRun run = run_cli({"--reference", korvel_test::photo_path("hopper_gray.jpg").string(), "--json",
                           json.string(), "--quiet", (d.dir / "in").string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("Repairing"), std::string::npos) << "--quiet prints only results and summary";
  const nlohmann::json report = read_json(json);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0]["input_path"], (d.dir / "in" / "good.jpg").string());
  EXPECT_EQ(report[0]["status"], "repaired");
  EXPECT_EQ(report[0]["repaired"], true);
  EXPECT_EQ(report[0]["output_path"], (d.dir / "in" / "Fix" / "good.jpg").string());
  EXPECT_EQ(report[1]["status"], "failed");
  EXPECT_EQ(report[1]["output_path"], nullptr);
  EXPECT_EQ(report[1]["shift_used"], nullptr);
  EXPECT_EQ(report[1]["notes"][0], "No recoverable fragment found anywhere in this file, including partial recovery.");
  EXPECT_EQ(report[1]["header_source"], "reference photo: " + korvel_test::photo_path("hopper_gray.jpg").string());
  EXPECT_TRUE(fs::exists(d.dir / "in" / "Fix" / "good.jpg")) << "default output folder is Fix beside the input";
  d.expect_inputs_unchanged();
}

// A file that no fragment repairs gets tail recovery unless it is turned
// off: a partial result, counted after the summary and marked in the report.
TEST(Cli, RecoverTailBringsBackAPhotoEncryptedInPlace) {
  Damaged d;
  d.add_bytes("IMG_5.jpg.locked",
              korvel_test::encrypt_in_place(korvel_test::read_photo("canon_sx60hs_hdr_off.jpg"), 6));
  const fs::path ref = korvel_test::photo_path("canon_sx60hs_hdr_off.jpg");
  const CliRun off = run_cli({"--reference", ref.string(), "--no-recover-tail", "--output",
                              (d.dir / "plain").string(), d.inputs[0].string()});
  EXPECT_EQ(off.status, 1) << off.out << off.err;
  EXPECT_FALSE(fs::exists(d.dir / "plain" / "IMG_5.jpg"));
  const fs::path json = d.dir / "report.json";
  const CliRun run = run_cli({"--reference", ref.string(), "--output", (d.dir / "cli").string(),
                              "--json", json.string(), d.inputs[0].string()});
  // Not a repair: neither its line, the summary nor the exit status says so.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("PARTIAL IMG_5.jpg.locked -- Recovered the part of the picture after the damaged start"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Done. 0 of 1 file(s) repaired.\n1 file(s) only partly recovered, not repaired: "
                         "the parts of the picture whose data survived, the rest flat grey (each note "
                         "says how much) -- keep their damaged originals."),
            std::string::npos)
      << run.out;
  const nlohmann::json report = read_json(json);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["status"], "partial");
  EXPECT_EQ(report[0]["repaired"], true);
  // Placed from the EOI, but without restart markers its colours are estimated.
  const auto& partial = report[0]["partial"];
  EXPECT_EQ(partial["mcus_total"], 128 * 192);
  EXPECT_GT(partial["mcus_recovered"].get<std::int64_t>(), 128 * 150);
  EXPECT_LT(partial["mcus_recovered"].get<std::int64_t>(), 128 * 192);
  EXPECT_EQ(partial["rows_estimated"], nlohmann::json::array());
  EXPECT_EQ(partial["colours_estimated"], true);
  // The old flag still works, and gives what the engine's batch gives.
  const CliRun asked = run_cli({"--reference", ref.string(), "--recover-tail", "--output",
                                (d.dir / "asked").string(), d.inputs[0].string()});
  EXPECT_EQ(asked.status, 1) << asked.out << asked.err;
  const auto results = batch_repair_multi_fragment(load_reference_header(ref), d.inputs, d.dir / "engine");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results.front().second.repaired);
  EXPECT_EQ(folder_contents(d.dir / "cli"), folder_contents(d.dir / "engine"));
  EXPECT_EQ(folder_contents(d.dir / "asked"), folder_contents(d.dir / "engine"));
  d.expect_inputs_unchanged();
}

TEST(Cli, UsageErrorsAndMissingReference) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "give at least one damaged file"},
      {{"--bogus", "x.jpg"}, "unknown option --bogus"},
      {{"--generic", "12by7", "x.jpg"}, "--generic needs WIDTHxHEIGHT"},
      {{"--quality", "101", "--generic", "10x10", "x.jpg"}, "--quality needs a whole number"},
      {{"--recover-tail", "--raw", "x.jpg"}, "--recover-tail cannot be combined"},
      {{"--generic", "65501x3000", "x.jpg"}, "--generic width needs a whole number from 1 to 65500"},
      {{"--generic", "4000x0", "x.jpg"}, "--generic height needs a whole number from 1 to 65500"},
      {{"--full-search", "x.jpg"}, "--recover-tail need --reference or --generic"},
      {{"--jobs", "0", "x.jpg"}, "--jobs needs a whole number from 1 to 1024"},
      {{"--jobs", "many", "x.jpg"}, "--jobs needs a whole number from 1 to 1024"},
  };
  for (const auto& [args, message] : cases) {
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  TempDir dir;
  korvel_test::write_bytes(dir / "x.jpg", {1, 2, 3});
  const CliRun missing = run_cli({"--reference", "", (dir / "x.jpg").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("ERROR: Select a valid reference photo."), std::string::npos) << missing.err;
  const CliRun help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--reference", "--generic", "--subsampling", "--quality", "--progressive", "--raw",
                             "--full-search", "--output", "--shift", "--partial", "--no-height-sweep", "--json",
                             "--quiet", "--version", "--recover-tail", "--jobs", "Examples:"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Without a header source each photo's own header is used: rebuilt where it
// survives, estimated where it is lost, an honest failure where neither
// works; the report carries what was found.
TEST(Cli, WithoutAHeaderSourceEachPhotoGetsItsOwnHeader) {
  Damaged d;
  d.add_bytes("own.jpg", korvel_test::header_damaged("nikon_e950_444.jpg", 21));
  d.add_bytes("estimated.jpg", korvel_test::overwrite_random(korvel_test::read_photo("pentax_istdl_imgp6674.jpg"), 0,
                                                             korvel_test::photo("pentax_istdl_imgp6674.jpg").sos_end, 22));
  d.add_bytes("lost.jpg", korvel_test::overwrite_random(korvel_test::read_photo("hopper_gray.jpg"), 0,
                                                        korvel_test::photo("hopper_gray.jpg").sos_end, 23));
  const fs::path json = d.dir / "report.json";
  const CliRun run = run_cli({"--json", json.string(), "--output", (d.dir / "out").string(), (d.dir / "in").string()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  for (const char* line :
       {"Repairing 3 file(s) using each photo's own header, rebuilt from what survived (no reference)",
        "OK  estimated.jpg -- Repaired with an estimated header using a 62,239-byte shift; nothing of the photo's own "
        "header survived; estimated from the picture data: Huffman tables (the standard ones), sampling 4:2:2, size "
        "1536 x 1024, restart interval 4, quantization tables (quality ",
        "FAIL lost.jpg -- None of this photo's own header survives",
        "OK  own.jpg -- Repaired using a 12,786-byte shift and the photo's own header"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  const nlohmann::json report = read_json(json);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0]["rebuilt_header"]["width"], 1536);
  EXPECT_EQ(report[0]["rebuilt_header"]["sampling"], "4:2:2");
  EXPECT_EQ(report[0]["rebuilt_header"]["restart_interval"], 4);
  EXPECT_TRUE(report[0]["rebuilt_header"]["quality"].is_number());
  EXPECT_TRUE(report[1]["rebuilt_header"].is_null());
  EXPECT_EQ(report[2]["rebuilt_header"]["salvaged"].size(), 5u);
  EXPECT_TRUE(report[2]["rebuilt_header"]["estimated"].empty());
  const auto pixels = [](const Bytes& jpeg) { return decode_jpeg(jpeg, DecodeMode::strict).image->pixels; };
  EXPECT_EQ(pixels(read_file(d.dir / "out" / "own.jpg")), pixels(korvel_test::read_photo("nikon_e950_444.jpg")));
  d.expect_inputs_unchanged();
}

TEST(Cli, ExplicitShiftRepairsOneFile) {
  Damaged d;
  d.add("hopper_gray.jpg", "one.jpg", 9);
  const std::int64_t sos_end = korvel_test::photo("hopper_gray.jpg").sos_end;
  const CliRun run = run_cli({"--reference", korvel_test::photo_path("hopper_gray.jpg").string(), "--shift",
                           std::to_string(sos_end), "--output", (d.dir / "out").string(), d.inputs[0].string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("OK  one.jpg -- Repaired using a 248-byte shift."), std::string::npos) << run.out;
  EXPECT_EQ(read_file(d.dir / "out" / "one.jpg"), korvel_test::read_photo("hopper_gray.jpg"));
}

TEST(Cli, OutputFolderThatHoldsTheInputsNeverOverwritesThem) {
  // The inputs already carry clean names, and two clean to the same name.
  Damaged d;
  d.add("hopper_gray.jpg", "hopper.jpg", 21);
  d.add("hopper_gray.jpg", "hopper.JPG.locked", 22);
  const CliRun run = run_cli({"--reference", korvel_test::photo_path("hopper_gray.jpg").string(), "--output",
                              (d.dir / "in").string(), (d.dir / "in").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("    Saved as hopper (2).jpg because hopper.jpg is one of the input files"),
            std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(d.dir / "in" / "hopper (3).jpg")) << run.out;
  d.expect_inputs_unchanged();
}

// ---- A run always finishes and reports every file -----------------------------

TEST(Cli, StopSignalsEndTheRunWithEveryFileReported) {
  // Files with no valid shift keep the full search busy long enough to be
  // stopped during the second file (on one job, one file after another).
  // Every signal stops like Ctrl-C; a second one ends the program at once.
  // Either way no temporary file is left.
  Damaged d;
  for (int i = 0; i < 4; ++i)
    d.add_bytes("f" + std::to_string(i) + ".jpg",
                korvel_test::encrypt_in_place(korvel_test::read_photo("nikon_e950_444.jpg"), 40 + i, 60000));
  // Two different signals, because two of one kind sent together are
  // delivered as one; the one handled second ends the program with its
  // number, in whichever order the kernel delivers them.
  struct Case {
    const char* name;
    std::vector<int> signals;
    int status;
  };
  for (const Case& c : {Case{"Ctrl-C", {SIGINT}, 130}, Case{"SIGTERM", {SIGTERM}, 143}, Case{"SIGHUP", {SIGHUP}, 129},
                        Case{"SIGHUP and SIGTERM", {SIGHUP, SIGTERM}, 0}}) {
    const fs::path out = d.dir / "out" / c.name;
    const fs::path json = d.dir / (std::string(c.name) + ".json");
    // Without tail recovery, which would bring the files back in part.
    const CliRun run = run_cli({"--reference", korvel_test::photo_path("nikon_e950_444.jpg").string(),
                                "--full-search", "--no-recover-tail", "--jobs", "1", "--json",
                                json.string(), "--output", out.string(), (d.dir / "in").string()},
                               signal_after("Searching for a working shift in f1.jpg...", c.signals));
    if (c.status != 0) EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
    else EXPECT_TRUE(run.status == 129 || run.status == 143) << run.status << "\n" << run.out << run.err;
    EXPECT_TRUE(temporaries_in(out).empty()) << c.name;
    // The first file's line came as it ended, before the signal.
    const auto first_line = run.out.find("FAIL f0.jpg -- ");
    ASSERT_NE(first_line, std::string::npos) << c.name << "\n" << run.out;
    EXPECT_LT(first_line, run.out.find("Searching for a working shift in f1.jpg")) << c.name;
    if (c.signals.size() > 1) {
      EXPECT_FALSE(fs::exists(json)) << c.name << ": ended at once";
      continue;
    }
    EXPECT_NE(run.out.find("FAIL f1.jpg -- Stopped before this file was finished."), std::string::npos)
        << c.name << "\n" << run.out;
    EXPECT_EQ(run.out.find("f2.jpg --"), std::string::npos) << c.name << ": no file after the stop is started";
    EXPECT_NE(run.out.find("\nStopped. 0 of 4 file(s) repaired, 2 not tried."), std::string::npos) << run.out;
    const nlohmann::json report = read_json(json);
    ASSERT_EQ(report.size(), 4u) << c.name;
    EXPECT_EQ(report[0]["status"], "failed") << c.name;
    EXPECT_EQ(report[1]["status"], "stopped") << c.name;
    EXPECT_EQ(report[1]["notes"][0], "Stopped before this file was finished.") << c.name;
    for (int i : {2, 3}) {
      EXPECT_EQ(report[i]["status"], "not_tried") << c.name;
      EXPECT_EQ(report[i]["repaired"], false) << c.name;
      EXPECT_EQ(report[i]["notes"][0], "Not tried: the run was stopped.") << c.name;
    }
  }
  d.expect_inputs_unchanged();
}

TEST(Cli, OnlyRegularFilesAreReadAndNothingIsMadeInASystemFolder) {
  // A named pipe nobody writes to, endless devices and a sparse file over
  // the size bound: each fails at once with its reason, and the good file
  // after them is repaired.
  Damaged d;
  d.add("hopper_gray.jpg", "good.jpg", 4);
  ASSERT_EQ(::mkfifo((d.dir / "pipe.jpg").c_str(), 0600), 0);
  {
    const int fd = ::open((d.dir / "huge.jpg").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (std::int64_t{4} << 30) + 1), 0);
    ::close(fd);
  }
  const std::string ref = korvel_test::photo_path("hopper_gray.jpg").string();
  CliSettings quick;
  quick.timeout_seconds = 60;
  const CliRun run = run_cli({"--reference", ref, "--output", (d.dir / "out").string(), (d.dir / "pipe.jpg").string(),
                              "/dev/zero", "/dev/urandom", (d.dir / "huge.jpg").string(), d.inputs[0].string()},
                             quick);
  ASSERT_FALSE(run.timed_out) << run.out;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  for (const char* line : {"FAIL pipe.jpg -- Could not read this file: Not a regular file (a named pipe).",
                           "FAIL zero -- Could not read this file: Not a regular file (a character device).",
                           "FAIL urandom -- Could not read this file: Not a regular file (a character device).",
                           "FAIL huge.jpg -- Could not read this file: Larger than the 4,294,967,296 bytes a repair "
                           "reads (4,294,967,297 bytes).",
                           "OK  good.jpg -- "})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;

  // Without --output the automatic folder would be /dev/Fix.
  const CliRun in_dev = run_cli({"--reference", ref, "/dev/null"}, quick);
  EXPECT_EQ(in_dev.status, 2) << in_dev.out << in_dev.err;
  EXPECT_NE(in_dev.err.find("The automatic output folder \"Fix\" would be made in '/dev', a system folder"),
            std::string::npos)
      << in_dev.err;
  EXPECT_FALSE(fs::exists("/dev/Fix"));

  // A device as the reference.
  const CliRun zero_ref = run_cli({"--reference", "/dev/zero", d.inputs[0].string()}, quick);
  EXPECT_EQ(zero_ref.status, 2);
  EXPECT_NE(zero_ref.err.find("ERROR: Not a regular file (a character device): '/dev/zero'"), std::string::npos)
      << zero_ref.err;
  d.expect_inputs_unchanged();
}

TEST(Cli, OneUnreadableOrUnsavableFileFailsAloneAndTheRunGoesOn) {
  // In one folder: a subfolder named like a photo, a dangling link, a file
  // deleted while the run goes on (on one job, so that it is deleted
  // before its turn), a file whose repaired copy does not fit the disk (a
  // real file-size limit), and repairable photos around them.
  Damaged d;
  d.add("nikon_e950_444.jpg", "a.jpg", 11);
  fs::create_directory(d.dir / "in" / "b.jpg");
  d.add("nikon_e950_444.jpg", "c.jpg", 12);
  fs::create_symlink(d.dir / "in" / "gone.jpg", d.dir / "in" / "d.jpg");
  Bytes padded = korvel_test::header_damaged_needing_reference("nikon_e950_444.jpg", 13);
  padded.insert(padded.end(), 400 * 1024, 0);  // camera padding, which a repair keeps
  d.add_bytes("e.jpg", padded);
  d.add("nikon_e950_444.jpg", "f.jpg", 14);
  const fs::path deleted = d.dir / "in" / "c.jpg";
  d.checksums.erase(deleted);
  d.times.erase(deleted);

  CliSettings settings;
  settings.file_size_limit = 300 * 1024;  // the photos' copies are ~160 KB, e's ~570 KB
  settings.on_output = [&](const std::string& out, const std::string&, pid_t) {
    if (out.find("No full repair found for a.jpg") != std::string::npos) fs::remove(deleted);
  };
  const fs::path json = d.dir / "report.json";
  const CliRun run = run_cli({"--reference", korvel_test::photo_path("nikon_e950_444.jpg").string(), "--jobs", "1",
                              "--json", json.string(), "--output", (d.dir / "out").string(), (d.dir / "in").string()},
                             settings);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  for (const char* line : {"OK  a.jpg -- ", "FAIL b.jpg -- Could not read this file: Not a regular file (a folder).",
                           "FAIL c.jpg -- Could not read this file: No such file or directory.",
                           "FAIL d.jpg -- Could not read this file: No such file or directory.",
                           "FAIL e.jpg -- Could not save the repaired copy: File too large.", "OK  f.jpg -- ",
                           "\nDone. 2 of 6 file(s) repaired."})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  const nlohmann::json report = read_json(json);
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(read_file(d.dir / "out" / "f.jpg"), korvel_test::read_photo("nikon_e950_444.jpg"));
  EXPECT_TRUE(temporaries_in(d.dir / "out").empty());

  // A failure that affects every file, an output folder that cannot be
  // made (here under a file), ends the run; the report still lists them.
  const CliRun no_folder = run_cli({"--reference", korvel_test::photo_path("nikon_e950_444.jpg").string(), "--json",
                                    json.string(), "--output", (d.dir / "in" / "a.jpg" / "out").string(),
                                    (d.dir / "in").string()});
  EXPECT_EQ(no_folder.status, 2) << no_folder.out << no_folder.err;
  EXPECT_NE(no_folder.err.find("ERROR: The output folder cannot be made: "), std::string::npos) << no_folder.err;
  const nlohmann::json not_tried = read_json(json);
  ASSERT_EQ(not_tried.size(), 5u);  // c.jpg is gone
  for (const auto& entry : not_tried) EXPECT_EQ(entry["status"], "not_tried") << entry;
  d.expect_inputs_unchanged();
}

TEST(Cli, TheJsonReportNeverTakesTheNameOfAFileOfTheRun) {
  Damaged d;
  d.add("hopper_gray.jpg", "victim.jpg", 5);
  const fs::path ref = d.dir / "ref.jpg";
  korvel_test::write_bytes(ref, korvel_test::read_photo("hopper_gray.jpg"));
  d.checksums[ref] = korvel_test::file_checksum(ref);
  const fs::path out = d.dir / "out";
  const std::pair<fs::path, std::string> cases[] = {
      {d.inputs[0], "--json would replace the input file"},
      {d.dir / "in" / "." / "victim.jpg", "--json would replace the input file"},
      {ref, "--json would replace the reference"},
      {out / "victim.jpg", "--json would take the name of a repaired copy in the output folder"},
      {out / "report.JPG", "--json would take the name of a repaired copy in the output folder"},
      {out, "--json names a folder"},
  };
  for (const auto& [json, message] : cases) {
    const CliRun run = run_cli({"--reference", ref.string(), "--json", json.string(), "--output", out.string(),
                                d.inputs[0].string()});
    EXPECT_EQ(run.status, 2) << json;
    EXPECT_NE(run.err.find("korvel-repair: " + message), std::string::npos) << json << ": " << run.err;
    EXPECT_FALSE(fs::exists(out)) << json << ": nothing may run, no folder be made";
  }
  // Nor is the automatic output folder made for a run refused.
  const CliRun refused = run_cli({"--reference", ref.string(), "--json", (d.dir / "in" / "Fix" / "victim.jpg").string(),
                                  d.inputs[0].string()});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("--json would take the name of a repaired copy in the output folder"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(d.dir / "in" / "Fix"));
  // Beside the outputs under its own name it is fine.
  const CliRun fine = run_cli({"--reference", ref.string(), "--json", (out / "report.json").string(), "--output",
                               out.string(), d.inputs[0].string()});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(read_json(out / "report.json").size(), 1u);
  d.expect_inputs_unchanged();
}

TEST(Cli, NothingInTheOutputFolderIsOverwrittenEvenByTwoRunsAtOnce) {
  Damaged d;
  d.add("nikon_e950_444.jpg", "IMG_0001.JPG.locked", 6);
  const fs::path pictures = d.dir / "Pictures";
  fs::create_directories(pictures);
  const Bytes good = korvel_test::read_photo("hopper_gray.jpg");
  korvel_test::write_bytes(pictures / "IMG_0001.jpg", good);
  const std::string ref = korvel_test::photo_path("nikon_e950_444.jpg").string();
  const CliRun run = run_cli({"--reference", ref, "--output", pictures.string(), d.inputs[0].string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\n    Saved as IMG_0001 (2).jpg because a file named IMG_0001.jpg already exists in the "
                         "output folder, and existing files are never overwritten.\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(read_file(pictures / "IMG_0001.jpg"), good);
  EXPECT_EQ(read_file(pictures / "IMG_0001 (2).jpg"), korvel_test::read_photo("nikon_e950_444.jpg"));

  // Two runs of 20 files with the same names into one folder, side by side.
  Damaged many;
  for (int i = 0; i < 20; ++i) many.add("hopper_gray.jpg", "IMG_" + std::to_string(100 + i) + ".jpg.locked", 200 + i);
  const fs::path shared = d.dir / "shared";
  const std::string hopper = korvel_test::photo_path("hopper_gray.jpg").string();
  std::vector<Spawned> runs;
  for (const char* name : {"a.json", "b.json"})
    runs.push_back(spawn_cli({"--reference", hopper, "--quiet", "--json", (d.dir / name).string(), "--output",
                              shared.string(), (many.dir / "in").string()}));
  for (const Spawned& r : runs) {
    const CliRun done = finish(r);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
  }
  std::set<std::string> outputs;
  for (const char* name : {"a.json", "b.json"}) {
    for (const auto& entry : read_json(d.dir / name)) {
      ASSERT_TRUE(entry["repaired"].get<bool>()) << entry.dump();
      outputs.insert(entry["output_path"].get<std::string>());
    }
  }
  EXPECT_EQ(outputs.size(), 40u) << "every repair of both runs has its own file";
  for (const std::string& path : outputs) EXPECT_EQ(read_file(path), good) << path;
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared)) ++files;
  EXPECT_EQ(files, 40u) << "and nothing else stands there";
  d.expect_inputs_unchanged();
  many.expect_inputs_unchanged();
}

TEST(Cli, JsonOnStandardOutputIsAloneAndValidUtf8ForAnyName) {
  // A Latin-1 file name, a file no road repairs and --partial: the report is
  // the whole of standard output, every human line goes to standard error,
  // and the name comes back byte for byte from its base64 field.
  Damaged d;
  const std::string latin1 = "caf\xe9.jpg";
  d.add("hopper_gray.jpg", latin1, 7);
  d.add_bytes("noise.jpg", korvel_test::random_bytes(5000, 8));
  for (const bool partial : {false, true}) {
    std::vector<std::string> args{"--reference", korvel_test::photo_path("hopper_gray.jpg").string(), "--json", "-",
                                  "--output", (d.dir / (partial ? "p" : "f")).string()};
    if (partial) args.push_back("--partial");
    args.push_back((d.dir / "in").string());
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.status, 1) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);  // throws unless it is JSON alone
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0]["input_path"], (d.dir / "in").string() + "/caf\xef\xbf\xbd.jpg");
    EXPECT_EQ(report[0]["input_path_base64"].get<std::string>().size() % 4, 0u);
    EXPECT_EQ(report[0]["status"], "repaired");
    EXPECT_EQ(report[1]["status"], "failed");
    EXPECT_NE(run.err.find("Repairing 2 file(s) using"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("OK  caf\\xe9.jpg -- "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(partial ? "FAIL noise.jpg -- No working shift found for this file, including partial "
                                     "recovery."
                                   : "FAIL noise.jpg -- No recoverable fragment found"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("\nDone. 1 of 2 file(s) repaired."), std::string::npos) << run.err;
  }
  // The base64 field decodes to the name's bytes: checked through the
  // engine's own report of the same path.
  const CliRun quiet = run_cli({"--reference", korvel_test::photo_path("hopper_gray.jpg").string(), "--quiet",
                                "--json", "-", "--output", (d.dir / "q").string(), d.inputs[0].string()});
  const nlohmann::json one = nlohmann::json::parse(quiet.out);
  const nlohmann::json expected = nlohmann::json::parse(
      frontend::results_json({{d.inputs[0], RepairResult{}}}, "x"));
  EXPECT_EQ(one[0]["input_path_base64"], expected[0]["input_path_base64"]);
  d.expect_inputs_unchanged();
}

TEST(Cli, AReferenceThatCannotServeIsRefusedBeforeAnyFileIsRead) {
  Damaged d;
  d.add("hopper_gray.jpg", "x.jpg", 9);
  const Bytes photo = korvel_test::read_photo("hopper_gray.jpg");
  auto patched = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    Bytes p = photo;
    std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
    return p;
  };
  std::size_t sof = 0, dht = 0;
  for (std::size_t i = 2; i + 3 < photo.size(); i += 2 + (std::size_t{photo[i + 2]} << 8 | photo[i + 3])) {
    if (photo[i + 1] == 0xC0 && sof == 0) sof = i;
    if (photo[i + 1] == 0xC4 && dht == 0) dht = i;
    if (photo[i + 1] == 0xDA) break;
  }
  ASSERT_GT(sof, 0u);
  ASSERT_GT(dht, 0u);
  const std::pair<Bytes, std::string> cases[] = {
      {patched(dht + 5, {0xFF}), "its tables cannot be used"},
      {patched(sof + 5, {0xFF, 0xFF}), "its frame declares 128 x 65,535 pixels"},
      {patched(sof + 5, {0x00, 0x00}), "its frame declares 128 x 0 pixels"},
  };
  for (const auto& [reference, reason] : cases) {
    korvel_test::write_bytes(d.dir / "ref.jpg", reference);
    const CliRun run = run_cli({"--reference", (d.dir / "ref.jpg").string(), "--output", (d.dir / "out").string(),
                                d.inputs[0].string()});
    EXPECT_EQ(run.status, 2) << reason;
    EXPECT_NE(run.err.find("ERROR: This header cannot be used for a repair: " + reason), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("Repairing"), std::string::npos) << reason;
    EXPECT_FALSE(fs::exists(d.dir / "out")) << reason << ": refused before anything was made";
  }
  d.expect_inputs_unchanged();
}

TEST(Cli, FileNamesCannotPrintLinesOfTheirOwnAndRepeatsAreRepairedOnce) {
  Damaged d;
  const std::string crafted = "evil\nOK  fake.jpg -- Repaired\x1b[31m.jpg";
  d.add("hopper_gray.jpg", crafted, 10);
  const std::string ref = korvel_test::photo_path("hopper_gray.jpg").string();
  const CliRun run = run_cli({"--reference", ref, "--output", (d.dir / "out").string(), d.inputs[0].string(),
                              d.inputs[0].string(), (d.dir / "in").string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
  EXPECT_NE(run.out.find("Repairing 1 file(s) using"), std::string::npos) << run.out;
  std::vector<std::string> ok_lines;
  std::string line;
  for (std::size_t at = 0; at < run.out.size(); at = run.out.find('\n', at) + 1) {
    line = run.out.substr(at, run.out.find('\n', at) - at);
    if (line.rfind("OK  ", 0) == 0) ok_lines.push_back(line);
    if (run.out.find('\n', at) == std::string::npos) break;
  }
  ASSERT_EQ(ok_lines.size(), 1u) << run.out;
  EXPECT_EQ(ok_lines[0].rfind("OK  evil\\x0aOK  fake.jpg -- Repaired\\x1b[31m.jpg -- Repaired using a", 0), 0u)
      << ok_lines[0];
  d.expect_inputs_unchanged();
}

}  // namespace

namespace {

// The cases in which a run once printed "Repaired using a ... shift" for a
// picture that was not the photo: a progressive photo damaged past its
// header, a baseline photo under a progressive reference, a synthetic header
// of the wrong size whose scan matched only the file's last bytes. Each now
// ends with the honest result: the true repair where there is one (byte for
// byte), otherwise a failure or a partial result that says what it is.
TEST(Cli, NoFullRepairIsClaimedThatDoesNotHold) {
  const std::string progressive = "panasonic_lc70_progressive.jpg";
  const std::string baseline = "canon_sx60hs_hdr_off.jpg";
  const std::size_t prog_sos = static_cast<std::size_t>(korvel_test::photo(progressive).sos_end);
  const std::size_t base_sos = static_cast<std::size_t>(korvel_test::photo(baseline).sos_end);
  const Bytes prog = korvel_test::read_photo(progressive);
  const Bytes base = korvel_test::read_photo(baseline);
  const Bytes prog_header_gone = korvel_test::overwrite_random(prog, 0, prog_sos, 2);
  const Bytes base_header_gone = korvel_test::overwrite_random(base, 0, base_sos, 6);
  const korvel_test::ProgressiveCase& encode = korvel_test::progressive_cases()[1];
  const std::string prog_ref = korvel_test::photo_path(progressive).string();
  const std::string base_ref = korvel_test::photo_path(baseline).string();
  const std::string no_fragment =
      "No recoverable fragment found anywhere in this file, including partial recovery.";
  const std::string one_fragment = "Only one recoverable fragment (top portion, ";
  const std::string budget_spent =
      "No recoverable fragment found in the part of this file that was searched: the search ends "
      "after 512 positions that decode without fitting, the limit for one file.";
  TempDir dir;
  const std::string encode_ref = (dir / "encode.jpg").string();
  korvel_test::write_bytes(encode_ref, encode.jpeg);
  struct Case {
    std::string name;
    Bytes data;
    std::vector<std::string> header_args;
    bool full_search;
    std::string result;           // what the result line says after the file's name
    std::optional<Bytes> output;  // the file written, when it must be the photo
  };
  const std::vector<Case> cases{
      {"progressive photo, first 30,000 bytes random", korvel_test::overwrite_random(prog, 0, 30000, 1),
       {"--reference", prog_ref}, false, "FAIL p.jpg -- " + no_fragment, std::nullopt},
      {"progressive photo, header and 2,000 bytes at 40,000 random",
       korvel_test::overwrite_random(prog_header_gone, 40000, 42000, 3), {"--reference", prog_ref}, false,
       "FAIL p.jpg -- " + no_fragment, std::nullopt},
      {"progressive photo, header random and a chunk at 300,000 whose first marker is FF D9",
       korvel_test::overwrite_with(prog_header_gone, 300000, korvel_test::chunk_with_eoi_first(4096, 4)),
       {"--reference", prog_ref}, false, "FAIL p.jpg -- " + no_fragment, std::nullopt},
      {"progressive encode, first two thirds of the header random, full search",
       korvel_test::overwrite_random(encode.jpeg, 0, encode.sos_end * 2 / 3, 5), {"--reference", encode_ref}, true,
       "OK  p.jpg -- Repaired using a " + format_thousands(static_cast<std::int64_t>(encode.sos_end)) + "-byte shift.",
       encode.jpeg},
      {"baseline photo, progressive reference", base_header_gone, {"--reference", prog_ref}, false,
       "FAIL p.jpg -- " + no_fragment, std::nullopt},
      // And the other way round: no candidate of a progressive stream is a
      // baseline scan, in either mode.
      {"progressive photo, baseline reference", prog_header_gone, {"--reference", base_ref}, false,
       "FAIL p.jpg -- " + no_fragment, std::nullopt},
      {"progressive photo, baseline reference, full search", prog_header_gone, {"--reference", base_ref}, true,
       "FAIL p.jpg -- " + no_fragment, std::nullopt},
      // A frame far smaller than the photo decodes from nearly every
      // position; the search ends on its budget of decodes instead of
      // taking a stretch near the file's end for a fragment (it took
      // 10,769 and 717,227 decodes to find one at byte 772,758 or 784,326).
      {"2048 x 1536 photo, --generic 320x240", base_header_gone, {"--generic", "320x240"}, false,
       "FAIL p.jpg -- " + budget_spent, std::nullopt},
      {"2048 x 1536 photo, --generic 1x1", base_header_gone, {"--generic", "1x1"}, false,
       "FAIL p.jpg -- " + budget_spent, std::nullopt},
  };
  int k = 0;
  for (const Case& c : cases) {
    const fs::path in = dir / ("in" + std::to_string(k)) / "p.jpg";
    const fs::path out = dir / ("out" + std::to_string(k++));
    fs::create_directories(in.parent_path());
    korvel_test::write_bytes(in, c.data);
    std::vector<std::string> args = c.header_args;
    if (c.full_search) args.push_back("--full-search");
    args.insert(args.end(), {"--quiet", "--output", out.string(), in.string()});
    const CliRun run = run_cli(args);
    EXPECT_NE(run.out.find(c.result), std::string::npos) << c.name << "\n" << run.out;
    if (c.output) {
      EXPECT_EQ(run.status, 0) << c.name;
      EXPECT_TRUE(read_file(out / "p.jpg") == *c.output) << c.name;
    } else {
      EXPECT_EQ(run.out.find("Repaired using a"), std::string::npos) << c.name << "\n" << run.out;
    }
  }
}

}  // namespace

// ---- Files side by side ----------------------------------------------------

// A folder of one camera's photos damaged several ways (the remembered
// shift, another shift, a name clash, nothing to recover, a fragment, a
// photo of another camera), the slowest first.
void add_mixed_canon_folder(Damaged& d) {
  const Bytes off = korvel_test::read_photo("canon_sx60hs_hdr_off.jpg");
  d.add_bytes("IMG_0001.JPG.locked", korvel_test::encrypt_in_place(off, 61));
  d.add("canon_sx60hs_hdr_off.jpg", "IMG_0002.JPG.locked", 62);
  d.add("canon_sx60hs_hdr_on.jpg", "IMG_0003.JPG.locked", 63);
  d.add("canon_sx60hs_hdr_off.jpg", "IMG_0004.JPG.locked", 64);
  d.add("canon_sx60hs_hdr_on.jpg", "IMG_0002.jpg.enc", 65);
  Bytes cut_off = korvel_test::header_damaged("canon_sx60hs_hdr_on.jpg", 66);
  cut_off.resize(cut_off.size() - 2);
  const Bytes junk = korvel_test::random_bytes(5000, 67);
  cut_off.insert(cut_off.end(), junk.begin(), junk.end());
  d.add_bytes("IMG_0006.JPG.locked", cut_off);
  d.add("hopper_gray.jpg", "hopper.jpg.locked", 68);
}

// The report with each output's folder left out (each run writes its own).
nlohmann::json without_output_folders(nlohmann::json report) {
  for (auto& entry : report) {
    if (entry["output_path"].is_string()) {
      entry["output_path"] = fs::path(entry["output_path"].get<std::string>()).filename().string();
    }
  }
  return report;
}

// Standard output without the timed progress lines of long searches.
std::string without_progress_lines(const std::string& out) {
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (out.compare(at, 15, "Still searching") != 0) kept.append(out, at, end + 1 - at);
    at = end + 1;
  }
  return kept;
}

TEST(Cli, EightJobsPrintWriteAndReportWhatOneJobDoes) {
  Damaged d;
  add_mixed_canon_folder(d);
  const std::string reference = korvel_test::photo_path("canon_sx60hs_hdr_off.jpg").string();
  for (const bool full : {false, true}) {
    auto run = [&](const std::string& jobs, const std::string& name) {
      std::vector<std::string> args{"--reference", reference, "--jobs", jobs, "--json",
                                    (d.dir / (name + ".json")).string(), "--output", (d.dir / name).string()};
      if (full) args.push_back("--full-search");
      args.push_back((d.dir / "in").string());
      return run_cli(args);
    };
    const std::string mode = full ? "full" : "fast";
    const CliRun one = run("1", mode + "-one");
    ASSERT_EQ(one.status, 1) << one.out << one.err;
    const nlohmann::json one_report = without_output_folders(read_json(d.dir / (mode + "-one.json")));
    for (int n = 0; n < 3; ++n) {
      const std::string name = mode + "-eight-" + std::to_string(n);
      const CliRun eight = run("8", name);
      EXPECT_EQ(eight.status, one.status) << mode;
      EXPECT_EQ(without_progress_lines(eight.out), without_progress_lines(one.out)) << mode;
      EXPECT_EQ(without_output_folders(read_json(d.dir / (name + ".json"))), one_report) << mode;
      EXPECT_EQ(folder_contents(d.dir / name), folder_contents(d.dir / (mode + "-one"))) << mode;
    }
  }
  d.expect_inputs_unchanged();
}

TEST(Cli, CtrlCDuringAParallelRunKeepsEveryFinishedFileAndReportsEveryFile) {
  // Slow files (nothing to recover, full search) around quick ones (header
  // damage), on four jobs: when Ctrl-C comes, the quick files after the
  // first are done and wait for it, the slow ones are cut short.
  Damaged d;
  const Bytes slow = korvel_test::read_photo("nikon_e950_444.jpg");
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i) + ".jpg";
    if (i == 1 || i == 2) {
      d.add("nikon_e950_444.jpg", name, 70 + static_cast<std::uint64_t>(i));
    } else {
      d.add_bytes(name, korvel_test::encrypt_in_place(slow, 70 + static_cast<std::uint64_t>(i), 60000));
    }
  }
  const std::string reference = korvel_test::photo_path("nikon_e950_444.jpg").string();
  auto args = [&](const std::string& name) {
    return std::vector<std::string>{"--reference", reference, "--full-search", "--jobs", "4", "--json",
                                    (d.dir / (name + ".json")).string(), "--output", (d.dir / name).string(),
                                    (d.dir / "in").string()};
  };
  const CliRun whole = run_cli(args("whole"));
  const nlohmann::json expected = without_output_folders(read_json(d.dir / "whole.json"));
  const auto expected_outputs = folder_contents(d.dir / "whole");

  // Ctrl-C once the quick files' copies are staged, waiting for f0's turn.
  const Spawned spawned = spawn_cli(args("stopped"));
  auto staged = [&](const std::string& name) {
    for (const std::string& t : temporaries_in(d.dir / "stopped")) {
      if (t.rfind("." + name + ".korvel-", 0) == 0) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(staged("f1.jpg") && staged("f2.jpg")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(spawned.pid, SIGINT);
  const CliRun run = finish(spawned);
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_TRUE(temporaries_in(d.dir / "stopped").empty());
  const nlohmann::json report = without_output_folders(read_json(d.dir / "stopped.json"));
  ASSERT_EQ(report.size(), 10u);
  // Started files come first, in input order; each is either finished with
  // the answer of the uninterrupted run or stopped with no output.
  std::size_t started = 0;
  while (started < 10 && report[started]["status"] != "not_tried") ++started;
  EXPECT_GE(started, 4u) << run.out;
  EXPECT_LT(started, 10u) << run.out;
  for (std::size_t i = 0; i < 10; ++i) {
    const nlohmann::json& entry = report[i];
    if (i >= started) {
      EXPECT_EQ(entry["status"], "not_tried") << i;
      EXPECT_EQ(entry["notes"][0], "Not tried: the run was stopped.") << i;
    } else if (entry["status"] == "stopped") {
      EXPECT_EQ(entry["notes"][0], "Stopped before this file was finished.") << i;
      EXPECT_TRUE(entry["output_path"].is_null()) << i;
    } else {
      EXPECT_EQ(entry, expected[i]) << i;
    }
  }
  EXPECT_EQ(report[1], expected[1]) << "a quick file after the first was done before the stop";
  EXPECT_EQ(report[1]["repaired"], true);
  // Exactly the outputs of the finished files, byte for byte.
  const auto outputs = folder_contents(d.dir / "stopped");
  for (const auto& [name, bytes] : outputs) EXPECT_EQ(bytes, expected_outputs.at(name)) << name;
  std::size_t with_output = 0;
  for (const auto& entry : report) with_output += entry["output_path"].is_string() ? 1 : 0;
  EXPECT_EQ(outputs.size(), with_output);
  d.expect_inputs_unchanged();
}
