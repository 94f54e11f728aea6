// Resource bounds on hostile headers: a header that declares 65,535 x 65,535
// pixels (or 40,000 x 40,000, inside libjpeg's limits but far over the
// decode budget), put in front of real scan data, must not make any decode
// allocate the picture it declares. Every operation runs in a forked child
// whose address space is capped (in builds without a sanitizer, whose
// shadow memory rules that out) and whose peak resident memory is measured,
// so an over-allocation fails loudly instead of passing unnoticed; the
// candidate fails, and run-level operations fail with a clear message.
// The searches are also held to their candidate limits, counted through
// the stop flag they poll once per candidate.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_UNDER_SANITIZER 1
#endif
#endif

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using korvel_test::Bytes;

constexpr std::int64_t MiB = std::int64_t{1} << 20;

// Address space a child may add to what it has at the fork: enough for
// any legitimate work on these small inputs, far below a declared picture
// (65,535 x 65,535 x 3 bytes is 12.9 GB; 40,000 x 40,000 grey is 1.6 GB).
constexpr std::int64_t ADDRESS_BUDGET = 768 * MiB;
// Peak resident growth allowed. Under AddressSanitizer freed blocks stay
// resident in its quarantine, so the allowance is wider there.
#ifdef KORVEL_UNDER_SANITIZER
constexpr std::int64_t RESIDENT_BUDGET = 640 * MiB;
#else
constexpr std::int64_t RESIDENT_BUDGET = 128 * MiB;
#endif

std::int64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

struct ChildOutcome {
  bool exited = false;         // the child ran to its end (no crash, no kill)
  std::string failure;         // what the body found wrong; empty when fine
  std::int64_t peak_growth = 0;  // bytes of resident memory above the start
};

// Runs `body` in a forked child under the address-space cap and returns
// what it reported. `body` returns an empty text when its expectations
// hold, otherwise a description.
ChildOutcome run_bounded(const std::function<std::string()>& body,
                         std::int64_t address_budget = ADDRESS_BUDGET) {
  int fds[2];
  if (pipe(fds) != 0) return {false, "pipe failed", 0};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Start the high-water mark afresh: a forked child inherits its parent's.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::int64_t start_kib = status_kib("VmRSS:");
#ifndef KORVEL_UNDER_SANITIZER
    const std::int64_t size_kib = status_kib("VmSize:");
    const rlimit cap{static_cast<rlim_t>(size_kib * 1024 + address_budget),
                     static_cast<rlim_t>(size_kib * 1024 + address_budget)};
    setrlimit(RLIMIT_AS, &cap);
#endif
    std::string failure;
    try {
      failure = body();
    } catch (const std::exception& e) {
      failure = std::string("unexpected exception: ") + e.what();
    } catch (...) {
      failure = "unexpected exception";
    }
    const std::int64_t peak_kib = status_kib("VmHWM:");
    const std::string report = std::to_string((peak_kib - start_kib) * 1024) + "\n" + failure;
    const ssize_t written = write(fds[1], report.data(), report.size());
    (void)written;
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildOutcome outcome;
  outcome.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !report.empty();
  if (!outcome.exited) {
    outcome.failure = WIFSIGNALED(status) ? "child died of signal " + std::to_string(WTERMSIG(status))
                                          : "child ended without a report";
    return outcome;
  }
  const std::size_t newline = report.find('\n');
  outcome.peak_growth = std::stoll(report.substr(0, newline));
  outcome.failure = report.substr(newline + 1);
  return outcome;
}

void expect_bounded(const std::string& name, const std::function<std::string()>& body) {
  const ChildOutcome outcome = run_bounded(body);
  EXPECT_TRUE(outcome.exited) << "case: " << name << ": " << outcome.failure;
  EXPECT_EQ(outcome.failure, "") << "case: " << name;
  EXPECT_LE(outcome.peak_growth, RESIDENT_BUDGET) << "case: " << name;
}

// The header with its frame width and height replaced. with_height finds
// the height field by the engine's own walk; the width is the next field
// of the SOF segment.
Bytes with_size(const Bytes& header, int width, int height) {
  const Bytes a = with_height(header, 0x1234);
  const Bytes b = with_height(header, 0x5678);
  std::size_t at = 0;
  while (at < a.size() && a[at] == b[at]) ++at;
  Bytes out = with_height(header, height);
  out[at + 2] = static_cast<std::uint8_t>(width >> 8);
  out[at + 3] = static_cast<std::uint8_t>(width & 0xFF);
  return out;
}

struct Hostile {
  std::string name;
  Bytes header;     // a real header declaring a huge frame
  Bytes photo;      // the real photo, header intact
  std::int64_t true_shift = 0;
  ByteView scan() const { return ByteView(photo).subspan(static_cast<std::size_t>(true_shift)); }
};

// A grey photo without restart markers, a 4:4:4 one with them and a
// progressive one, each at 65,535 x 65,535 and at 40,000 x 40,000.
const std::vector<Hostile>& hostile_cases() {
  static const std::vector<Hostile> cases = [] {
    std::vector<Hostile> out;
    for (const char* photo : {"hopper_gray.jpg", "nikon_e950_444.jpg", "panasonic_lc70_progressive.jpg"}) {
      const Bytes data = korvel_test::read_photo(photo);
      const Bytes header = extract_reference_header(data);
      for (const int side : {65535, 40000}) {
        out.push_back({std::string(photo) + " at " + std::to_string(side), with_size(header, side, side), data,
                       static_cast<std::int64_t>(header.size())});
      }
    }
    return out;
  }();
  return cases;
}

bool mentions_budget(const std::string& text) {
  return text.find("bytes allowed") != std::string::npos ||
         text.find("Maximum supported image dimension is 65500 pixels") != std::string::npos;
}

TEST(ResourceBounds, CraftedHeadersDeclareTheHugeFrame) {
  for (const Hostile& c : hostile_cases()) {
    const auto dims = header_dimensions(c.header);
    ASSERT_TRUE(dims.has_value()) << "case: " << c.name;
    EXPECT_EQ(dims->first, dims->second) << "case: " << c.name;
    EXPECT_GE(dims->first, 40000) << "case: " << c.name;
  }
}

TEST(ResourceBounds, CodecRefusesTheDeclaredPictureBeforeAllocating) {
  for (const Hostile& c : hostile_cases()) {
    expect_bounded("codec " + c.name, [&]() -> std::string {
      const Bytes candidate = candidate_bytes(c.header, c.photo, c.true_shift);
      for (const DecodeMode mode : {DecodeMode::strict, DecodeMode::lenient}) {
        const DecodeOutcome outcome = decode_jpeg(candidate, mode);
        if (outcome) return "a whole decode succeeded";
        if (!mentions_budget(outcome.error)) return "unclear error: " + outcome.error;
      }
      if (try_decode(candidate, true) || try_decode(candidate, false)) return "try_decode accepted";
      return "";
    });
  }
}

TEST(ResourceBounds, AcceptanceCheckFailsTheCandidate) {
  for (const Hostile& c : hostile_cases()) {
    expect_bounded("acceptance " + c.name, [&]() -> std::string {
      if (shift_is_valid(c.header, c.photo, c.true_shift)) return "shift accepted";
      if (looks_like_photo(c.header, c.photo, c.true_shift)) return "statistics passed";
      return "";
    });
  }
}

TEST(ResourceBounds, ValidatorAllocatesOnlyTheDestuffedCopy) {
  for (const Hostile& c : hostile_cases()) {
    expect_bounded("validator " + c.name, [&]() -> std::string {
      // The data holds a few thousand MCUs of a frame that needs millions
      // (for a progressive header, a stream of some other frame).
      if (huffman_scan_is_valid(c.header, c.scan())) return "unexpected verdict";
      if (judge_scan(c.header, c.scan()).exact_fit) return "exact fit";
      ScanJudge judge(c.header, nullptr, c.photo);
      for (std::int64_t shift = c.true_shift - 4; shift <= c.true_shift + 4; ++shift)
        if (judge.judge(shift).valid) return "judge: unexpected verdict";
      return "";
    });
  }
}

TEST(ResourceBounds, PixelDecoderRefusesWithAClearErrorBeforeAllocating) {
  for (const Hostile& c : hostile_cases()) {
    expect_bounded("pixel decoder " + c.name, [&]() -> std::string {
      try {
        (void)decode_image_from_shift(c.header, c.scan());
        return "a picture came back";
      } catch (const RepairError& e) {
        const std::string text = e.what();
        const std::string side = format_thousands(header_dimensions(c.header)->first);
        if (text.rfind("a decoded picture of " + side + " x " + side + " pixels needs ", 0) != 0 ||
            text.find("more than the 1,073,741,824 bytes allowed") == std::string::npos)
          return "unclear error: " + text;
      } catch (const std::invalid_argument&) {
        // Restart markers are refused before anything is sized.
        if (parse_dri(c.header) == 0) return "restart error without restart markers";
      }
      return "";
    });
  }
}

TEST(ResourceBounds, FullSearchFindsNothingWithinItsCandidateLimit) {
  for (const Hostile& c : hostile_cases()) {
    expect_bounded("full search " + c.name, [&]() -> std::string {
      const std::int64_t limit = c.true_shift + 64;
      std::int64_t polls = 0;
      const StopFlag count = [&] { return ++polls, false; };
      if (find_best_shift(c.header, c.photo, limit, {}, count)) return "a shift was found";
      if (polls > limit) return "polled " + std::to_string(polls) + " times for " + std::to_string(limit) + " candidates";
      // The height sweep: at most its attempts, each a search of `limit`
      // candidates, with one more poll per height. (The progressive photo's
      // long header makes 25 searches slow under a sanitizer; one suffices.)
      if (is_progressive_header(c.header)) return "";
      polls = 0;
      const int attempts = 25;
      const SweepResult swept = find_best_shift_with_height_sweep(c.header, c.photo, 16, attempts, limit, {}, count);
      if (swept.shift) return "the sweep found a shift";
      if (swept.header != c.header) return "the sweep did not hand back the given header";
      if (polls > attempts * (limit + 1)) return "the sweep polled " + std::to_string(polls) + " times";
      return "";
    });
  }
}

TEST(ResourceBounds, PartialSearchFindsNothingWithinItsWindow) {
  for (const Hostile& c : hostile_cases()) {
    expect_bounded("partial search " + c.name, [&]() -> std::string {
      const SearchRange window{c.true_shift - 8, c.true_shift + 24};
      std::int64_t polls = 0;
      const StopFlag count = [&] { return ++polls, false; };
      if (find_partial_shift(c.header, c.photo, window, 4096, 64, 12.0, {}, count)) return "a boundary was found";
      if (polls > window.hi - window.lo) return "polled " + std::to_string(polls) + " times";
      return "";
    });
  }
}

TEST(ResourceBounds, FragmentRecoveryEndsWithItsNoFragmentResult) {
  // The grey photo is small enough for a whole-file search.
  const Hostile& c = hostile_cases().front();
  korvel_test::TempDir dir;
  const auto input = dir / "damaged.jpg";
  const auto output = dir / "out" / "damaged.jpg";
  korvel_test::write_bytes(input, c.photo);
  expect_bounded("fragment recovery " + c.name, [&]() -> std::string {
    std::int64_t polls = 0;
    const StopFlag count = [&] { return ++polls, false; };
    const RepairResult result = repair_multi_fragment(c.header, input, output, 1024, {}, count);
    if (result.repaired || result.output_path) return "reported as repaired";
    if (result.notes.empty() ||
        result.notes.front() != "No recoverable fragment found anywhere in this file, including partial recovery.")
      return "unexpected note";
    if (std::filesystem::exists(output)) return "an output was written";
    // One poll per candidate of the one window, and one before it.
    if (polls > static_cast<std::int64_t>(c.photo.size()) + 1) return "polled " + std::to_string(polls) + " times";
    return "";
  });
}

TEST(ResourceBounds, PartialSaveFailsWithTheCodecsMessageAndWritesNothing) {
  korvel_test::TempDir dir;
  for (const Hostile& c : hostile_cases()) {
    const auto output = dir / "out" / "partial.jpg";
    expect_bounded("partial save " + c.name, [&]() -> std::string {
      try {
        save_partial_as_valid_jpeg(candidate_bytes(c.header, c.photo, c.true_shift), output);
        return "saved";
      } catch (const CodecError& e) {
        if (!mentions_budget(e.what())) return std::string("unclear error: ") + e.what();
      }
      if (std::filesystem::exists(output)) return "an output was written";
      return "";
    });
  }
}

// The bound itself: a legitimate picture just inside it still decodes
// its top rows, so the refusals above come from the budget, not from the
// frame's shape.
TEST(ResourceBounds, TopRowsOfAWideFrameStayWithinTheBudget) {
  const Hostile& c = hostile_cases()[3];  // nikon_e950_444.jpg at 40,000: 4:4:4, restart markers
  expect_bounded("top rows " + c.name, [&]() -> std::string {
    const DecodeOutcome outcome = decode_jpeg(candidate_bytes(c.header, c.photo, c.true_shift), DecodeMode::lenient, 16);
    if (!outcome) return "top rows failed: " + outcome.error;
    if (outcome.image->width != 40000 || outcome.image->height != 16) return "wrong size";
    return "";
  });
}

// A file is read into one buffer of its size: telling its end from a file
// that grew while it was read must not copy it into a larger one (a 2 GB
// input took 5 GB before it was even searched).
TEST(ResourceBounds, AFileIsReadIntoOneBufferOfItsSize) {
  korvel_test::TempDir dir;
  const std::filesystem::path input = dir / "sparse.jpg";
  korvel_test::write_bytes(input, Bytes{});
  std::filesystem::resize_file(input, 64 * MiB);
  const ChildOutcome outcome = run_bounded(
      [&]() -> std::string {
        return read_file(input).size() == 64 * MiB ? "" : "wrong size";
      },
      80 * MiB);
  EXPECT_TRUE(outcome.exited) << outcome.failure;
  EXPECT_EQ(outcome.failure, "");
  // A second buffer would be another 64 MiB; AddressSanitizer's shadow of
  // the one buffer is an eighth of it.
#ifdef KORVEL_UNDER_SANITIZER
  EXPECT_LE(outcome.peak_growth, 72 * MiB + 64 * MiB / 8);
#else
  EXPECT_LE(outcome.peak_growth, 72 * MiB);
#endif
}

// ---- Every road on hostile files, within the stated bound ---------------------
//
// The files that once cost minutes and gigabytes: zero bytes, zero fill
// after a cut photo, a fill pattern, data that decodes as some scan from
// every position, and headers that declare a frame no file of this size
// could fill. Every batch road must finish each under the address-space
// cap the README states (MEMORY_PER_FILE_BYTE per byte of the file plus
// MEMORY_FLOOR), with at most its budget of decodes.
constexpr std::int64_t MEMORY_PER_FILE_BYTE = 400;
constexpr std::int64_t MEMORY_FLOOR = 512 * MiB;

struct HostileFile {
  std::string name;
  Bytes header;
  Bytes data;
};

Bytes encrypted_start(const char* photo, std::size_t bytes) {
  return korvel_test::overwrite_random(korvel_test::read_photo(photo), 0, bytes, 31);
}

const std::vector<HostileFile>& hostile_files() {
  static const std::vector<HostileFile> files = [] {
    const Bytes canon = extract_reference_header(korvel_test::read_photo("canon_sx60hs_hdr_on.jpg"));
    std::vector<HostileFile> out;
    out.push_back({"300 KB of zeros", canon, Bytes(300000, 0)});
    out.push_back({"1 MB of zeros", canon, Bytes(1000000, 0)});
    Bytes cut = encrypted_start("canon_sx60hs_hdr_off.jpg", 14000);
    cut.resize(300000);
    cut.resize(900000, 0);
    out.push_back({"a photo cut at 300 KB and zero-filled to 900 KB", canon, cut});
    out.push_back({"400 KB of zeros under a 65,535 x 65,535 reference", with_size(canon, 65535, 65535),
                   Bytes(400000, 0)});
    Bytes start = korvel_test::read_photo("canon_sx60hs_hdr_off.jpg");
    start.resize(784000);
    out.push_back({"784 KB of a photo under a 65,500 x 5,000 standard header",
                   build_generic_header(65500, 5000, 96, "4:2:0", false), start});
    Bytes pattern = encrypted_start("canon_sx60hs_hdr_off.jpg", 14000);
    pattern.resize(300000);
    for (int k = 0; k < 150000; ++k) pattern.insert(pattern.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    out.push_back({"a photo cut at 300 KB, then a fill pattern", canon, pattern});
    Bytes four = encrypted_start("iphone6_hdr_off.jpg", 14000);
    four.resize(1 << 20);
    four.resize(4 << 20, 0);
    out.push_back({"a damaged photo's first megabyte, then 3 MB of zeros",
                   extract_reference_header(korvel_test::read_photo("iphone6_hdr_on.jpg")), four});
    return out;
  }();
  return files;
}

struct Road {
  const char* name;
  std::function<BatchResults(ByteView, const std::vector<std::filesystem::path>&, const std::filesystem::path&)> run;
};
const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"fast", [](ByteView h, const auto& in, const auto& out) {
         return batch_repair_multi_fragment(h, in, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, true);
       }},
      {"full search first", [](ByteView h, const auto& in, const auto& out) {
         return batch_repair_multi_fragment(h, in, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, false);
       }},
      {"tail recovery", [](ByteView h, const auto& in, const auto& out) {
         return batch_repair_multi_fragment(h, in, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, true, true, true);
       }},
      {"partial", [](ByteView h, const auto& in, const auto& out) {
         return batch_repair(h, in, out, {}, {}, {}, true);
       }},
      {"RAW", [](ByteView h, const auto& in, const auto& out) {
         return batch_repair_raw_containers(in, out, std::optional<ByteView>(h));
       }},
  };
  return all;
}

TEST(ResourceBounds, EveryRoadFinishesHostileFilesWithinTheStatedBound) {
  korvel_test::TempDir dir;
  for (const HostileFile& file : hostile_files()) {
    const std::filesystem::path input = dir / "input.jpg";
    korvel_test::write_bytes(input, file.data);
    const auto size = static_cast<std::int64_t>(file.data.size());
    const std::int64_t bound = MEMORY_PER_FILE_BYTE * size + MEMORY_FLOOR;
    for (const Road& road : roads()) {
      const std::string name = file.name + ", " + road.name;
      const ChildOutcome outcome = run_bounded(
          [&]() -> std::string {
            const std::int64_t decodes_before = decode_count();
            const BatchResults results = road.run(file.header, {input}, dir / "out");
            const std::int64_t decodes = decode_count() - decodes_before;
            if (results.size() != 1) return "no result";
            // The full search and fragment recovery each have their budget;
            // a stitch, a save or tail recovery decodes a few more.
            if (decodes > 2 * MAX_SEARCH_DECODES + 8) return std::to_string(decodes) + " decodes";
            return "";
          },
          bound);
      EXPECT_TRUE(outcome.exited) << "case: " << name << ": " << outcome.failure;
      EXPECT_EQ(outcome.failure, "") << "case: " << name;
      EXPECT_LE(outcome.peak_growth, bound) << "case: " << name;
    }
    EXPECT_EQ(read_file(input), file.data) << "case: " << file.name;
  }
}

// A real scan repeated over and over decodes as the rest of a picture from
// nearly every position; with a variance floor no picture reaches, every
// candidate that passes the Huffman verdicts is decoded and turned down.
// Only the budget of decodes ends such a search.
TEST(ResourceBounds, ASearchThatDecodesFromEveryPositionEndsOnTheBudget) {
  const Bytes photo = korvel_test::read_photo("hopper_gray.jpg");
  const Bytes header = extract_reference_header(photo);
  const ByteView scan = ByteView(photo).subspan(header.size(), photo.size() - header.size() - 2);  // no EOI
  Bytes data;
  for (int copy = 0; copy < 200; ++copy) data.insert(data.end(), scan.begin(), scan.end());
  std::vector<std::string> lines;
  const LogFn log = [&](const std::string& line) { lines.push_back(line); };
  std::int64_t before = decode_count();
  EXPECT_EQ(find_partial_shift(header, data, std::nullopt, 4096, 64, 1e9, log), std::nullopt);
  EXPECT_EQ(decode_count() - before, MAX_SEARCH_DECODES);
  EXPECT_NE(std::find(lines.begin(), lines.end(), decode_budget_line()), lines.end());
  // Fragment recovery's windows share one budget, and say it was spent.
  before = decode_count();
  const FragmentSearch found = search_fragments(HeaderInfo(header), data, 4096, 64, 1e9, {}, {});
  EXPECT_TRUE(found.fragments.empty());
  EXPECT_TRUE(found.decode_budget_spent);
  EXPECT_EQ(decode_count() - before, MAX_SEARCH_DECODES);
}

}  // namespace
