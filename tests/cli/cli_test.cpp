// End-to-end tests of korvel-repair: the built binary is run on damaged real
// photos and its outputs are compared with what the engine's batch calls
// write for the same inputs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::TempDir;

struct CliRun {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the binary; `on_stdout` may send a signal once a line appears.
CliRun run_cli(const std::vector<std::string>& args, const std::string& interrupt_after = "") {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> argv_s{KORVEL_CLI_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, KORVEL_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);

  CliRun run;
  std::thread err_reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_pipe[0], buf, sizeof buf)) > 0) run.err.append(buf, static_cast<std::size_t>(n));
  });
  char buf[4096];
  ssize_t n;
  bool sent = false;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) {
    run.out.append(buf, static_cast<std::size_t>(n));
    if (!sent && !interrupt_after.empty() && run.out.find(interrupt_after) != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  err_reader.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

std::map<std::string, Bytes> folder_contents(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// Damaged copies of small real photos: the first two thirds of the header
// overwritten with random bytes.
struct Damaged {
  TempDir dir;
  std::vector<fs::path> inputs;
  std::map<fs::path, std::uint64_t> checksums;

  void add(const std::string& photo_name, const std::string& as, std::uint64_t seed) {
    add_bytes(as, korvel_test::header_damaged(photo_name, seed));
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
  const Bytes raw = read_file(json);
  const std::string text(raw.begin(), raw.end());
  EXPECT_NE(text.find("\"input_path\": \"" + (d.dir / "in" / "good.jpg").string() + "\", \"repaired\": true"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\"repaired\": false, \"output_path\": null, \"shift_used\": null, \"notes\": [\"No recoverable"),
            std::string::npos) << text;
  EXPECT_NE(text.find("\"header_source\": \"reference photo: "), std::string::npos);
  EXPECT_TRUE(fs::exists(d.dir / "in" / "Fix" / "good.jpg")) << "default output folder is Fix beside the input";
  d.expect_inputs_unchanged();
}

TEST(Cli, RecoverTailBringsBackAPhotoEncryptedInPlace) {
  Damaged d;
  d.add_bytes("IMG_5.jpg.locked",
              korvel_test::encrypt_in_place(korvel_test::read_photo("canon_sx60hs_hdr_off.jpg"), 6));
  const fs::path ref = korvel_test::photo_path("canon_sx60hs_hdr_off.jpg");
  const CliRun without = run_cli({"--reference", ref.string(), "--output", (d.dir / "plain").string(),
                                  d.inputs[0].string()});
  EXPECT_EQ(without.status, 1) << without.out << without.err;
  const CliRun run = run_cli({"--reference", ref.string(), "--recover-tail", "--output",
                              (d.dir / "cli").string(), d.inputs[0].string()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("OK  IMG_5.jpg.locked -- Recovered the part of the picture after the damaged start"),
            std::string::npos)
      << run.out;
  const auto results = batch_repair_multi_fragment(load_reference_header(ref), d.inputs, d.dir / "engine",
                                                   DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, true, true, true);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results.front().second.repaired);
  EXPECT_EQ(folder_contents(d.dir / "cli"), folder_contents(d.dir / "engine"));
  d.expect_inputs_unchanged();
}

TEST(Cli, UsageErrorsAndMissingReference) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "give at least one damaged file"},
      {{"--bogus", "x.jpg"}, "unknown option --bogus"},
      {{"--generic", "12by7", "x.jpg"}, "--generic needs WIDTHxHEIGHT"},
      {{"--quality", "101", "--generic", "10x10", "x.jpg"}, "--quality needs a whole number"},
      {{"--recover-tail", "--raw", "x.jpg"}, "--recover-tail cannot be combined"},
  };
  for (const auto& [args, message] : cases) {
    const CliRun run = run_cli(args);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  TempDir dir;
  korvel_test::write_bytes(dir / "x.jpg", {1, 2, 3});
  const CliRun missing = run_cli({(dir / "x.jpg").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("ERROR: Select a valid reference photo."), std::string::npos) << missing.err;
  const CliRun help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--reference", "--generic", "--subsampling", "--quality", "--progressive", "--raw",
                             "--full-search", "--output", "--shift", "--partial", "--no-height-sweep", "--json",
                             "--quiet", "--version", "--recover-tail", "Examples:"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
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

TEST(Cli, CtrlCEndsWithThePartialSummaryAndStatus130) {
  // Files with no valid shift keep the full search busy long enough to be
  // interrupted during the second file.
  Damaged d;
  for (int i = 0; i < 4; ++i)
    d.add_bytes("f" + std::to_string(i) + ".jpg",
                korvel_test::encrypt_in_place(korvel_test::read_photo("nikon_e950_444.jpg"), 40 + i, 60000));
  const fs::path json = d.dir / "stopped.json";
  const CliRun run = run_cli({"--reference", korvel_test::photo_path("nikon_e950_444.jpg").string(), "--full-search",
                           "--json", json.string(), "--output", (d.dir / "out").string(), (d.dir / "in").string()},
                          "Searching for a working shift in f1.jpg...");
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_NE(run.out.find("FAIL f1.jpg"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("f2.jpg --"), std::string::npos) << "no file after the stop is started";
  EXPECT_NE(run.out.find("\nDone. 0 of 2 file(s) repaired."), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(json));
  d.expect_inputs_unchanged();
}

}  // namespace
