// Batch drivers: the full repair with its remembered shift and height sweep,
// the fragment fallback (fast mode included) and the partial fallback;
// progress, stop, errors, output names, and inputs that never change.
#include "jpeg_repair/batch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "support/fixtures.hpp"
#include "support/run_observers.hpp"
#include "support/synthetic_jpeg.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::InputsUnchanged;
using korvel_test::LogRecorder;
using korvel_test::ProgressRecorder;
using korvel_test::TempDir;

const char* const NO_FRAGMENT =
    "No recoverable fragment found anywhere in this file, including partial recovery.";
const char* const NO_SHIFT = "No working shift found for this file.";
const char* const NO_SHIFT_PARTIAL =
    "No working shift found for this file, including partial recovery.";
const char* const PROGRESSIVE_CAUTION =
    "This is a progressive JPEG -- automatic matching is less reliable for these. Please check it "
    "actually looks right before trusting it.";

std::string full_note(std::int64_t shift) {
  return "Repaired using a " + format_thousands(shift) + "-byte shift.";
}
std::string splice_note(std::int64_t shift) {
  return "Repaired using a " + format_thousands(shift) +
         "-byte shift (byte-for-byte splice, no recompression).";
}
std::string partial_note(std::int64_t shift) {
  return "Only PARTIALLY recovered (top portion only) using a " + format_thousands(shift) +
         "-byte boundary -- this ransomware corrupts multiple scattered regions, not just the "
         "header, so the rest of the photo below a certain point is genuinely unrecoverable from "
         "this file alone. Please check how much is actually usable before trusting it.";
}
std::string search_line(const std::string& name) {
  return "Searching for a working shift in " + name + "...";
}
std::string fragment_line(const std::string& name) {
  return "No full repair found for " + name +
         " -- trying multi-fragment reconstruction (recovering every salvageable piece, not just "
         "the top)...";
}
std::string partial_line(const std::string& name) {
  return "No full repair found for " + name +
         " -- trying partial recovery (ransomware may have corrupted more than just the header)...";
}

Bytes header_of(const Bytes& jpeg) {
  return Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(korvel_test::sos_end_of(jpeg)));
}

// The commonest damage: the first two thirds of the header overwritten in
// place, its last segments surviving; the shift is the header's length.
Bytes damage_header(const Bytes& jpeg, std::uint64_t seed) {
  return korvel_test::overwrite_random(jpeg, 0, korvel_test::sos_end_of(jpeg) * 2 / 3, seed);
}

// The same two thirds replaced by `noise` random bytes: another shift.
Bytes damage_header_resized(const Bytes& jpeg, std::size_t noise, std::uint64_t seed) {
  return korvel_test::replace_prefix(jpeg, korvel_test::sos_end_of(jpeg) * 2 / 3, noise, seed);
}
std::int64_t resized_shift(const Bytes& jpeg, std::size_t noise) {
  const std::size_t hlen = korvel_test::sos_end_of(jpeg);
  return static_cast<std::int64_t>(noise + hlen - hlen * 2 / 3);
}

const std::string& first_note(const RepairResult& r) {
  static const std::string none = "(no note)";
  return r.notes.empty() ? none : r.notes[0];
}

// The two drivers behind one signature, for rules they share.
enum class Driver { fragment_fallback, partial_fallback };
const char* driver_name(Driver d) {
  return d == Driver::fragment_fallback ? "fragment fallback" : "partial fallback";
}
BatchResults run(Driver driver, ByteView header, const std::vector<fs::path>& paths,
                 const fs::path& out, const LogFn& log = {}, bool height_sweep = true,
                 const ProgressCallback& progress = {}, const StopFlag& stop = {}) {
  if (driver == Driver::fragment_fallback) {
    return batch_repair_multi_fragment(header, paths, out, DEFAULT_MIN_CLEAN_RUN, progress, stop,
                                       log, false, height_sweep);
  }
  return batch_repair(header, paths, out, progress, stop, log, false, std::nullopt, false,
                      height_sweep);
}
constexpr Driver BOTH_DRIVERS[] = {Driver::fragment_fallback, Driver::partial_fallback};

// Synthetic photos of one "camera": same size and settings, same header.
constexpr int W = 320;
constexpr int H = 240;

// ---- Real photos with header-only damage ---------------------------------

TEST(BatchRealPhotos, HeaderOnlyDamageGivesTheSpliceInFastAndFullMode) {
  const char* const photos[] = {"hopper_gray.jpg", "nikon_e950_444.jpg", "canon_sx60hs_hdr_off.jpg",
                                "sony_slta57_dsc8833_padded.jpg", "panasonic_lc70_progressive.jpg"};
  TempDir dir;
  for (const char* name : photos) {
    const auto& facts = korvel_test::photo(name);
    const Bytes original = korvel_test::read_photo(name);
    const Bytes header = load_reference_header(korvel_test::photo_path(name));
    ASSERT_EQ(static_cast<std::int64_t>(header.size()), facts.sos_end) << name;
    const fs::path input = dir / (std::string(name) + ".[id-77].locked");
    // The photo's own Huffman tables are lost too: the road of the reference.
    korvel_test::write_bytes(input, korvel_test::without_own_huffman_tables(damage_header(original, 7), 0,
                                                                            static_cast<std::size_t>(facts.sos_end)));
    InputsUnchanged guard({input});

    struct Mode {
      const char* label;
      std::function<BatchResults(const fs::path&, const LogFn&)> batch;
      std::vector<std::string> notes;
      bool searches;
      const char* fallback;
    };
    std::vector<std::string> full_notes{full_note(facts.sos_end)};
    if (facts.progressive) full_notes.push_back(PROGRESSIVE_CAUTION);
    const Mode modes[] = {
        {"fast",
         [&](const fs::path& out, const LogFn& log) {
           return batch_repair_multi_fragment(header, {input}, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, log,
                                              true);
         },
         {splice_note(facts.sos_end)}, false, "fragment"},
        {"full",
         [&](const fs::path& out, const LogFn& log) {
           return batch_repair_multi_fragment(header, {input}, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, log);
         },
         {full_note(facts.sos_end)}, true, nullptr},
        {"partial-fallback driver",
         [&](const fs::path& out, const LogFn& log) {
           return batch_repair(header, {input}, out, {}, {}, log, true);
         },
         full_notes, true, nullptr},
    };
    for (const Mode& mode : modes) {
      const std::string label = std::string(name) + ", " + mode.label;
      const fs::path out = dir / "out" / mode.label;
      LogRecorder log;
      const BatchResults results = mode.batch(out, log.fn());
      ASSERT_EQ(results.size(), 1u) << "case: " << label;
      const RepairResult& r = results[0].second;
      ASSERT_TRUE(r.repaired) << "case: " << label << ": " << first_note(r);
      EXPECT_EQ(r.shift_used, facts.sos_end) << "case: " << label;
      EXPECT_EQ(r.notes, mode.notes) << "case: " << label;
      EXPECT_EQ(r.output_path, out / name) << "case: " << label;
      EXPECT_EQ(read_file(out / name), original) << "case: " << label << ": byte for byte";
      const std::string file = input.filename().string();
      EXPECT_EQ(log.count(search_line(file)), mode.searches ? 1 : 0) << "case: " << label;
      EXPECT_EQ(log.count(fragment_line(file)), mode.fallback ? 1 : 0) << "case: " << label;
    }
  }
}

// ---- The remembered shift ----------------------------------------------------

TEST(BatchRememberedShift, SetByTheFirstFullRepairAndNeverChanged) {
  // A and B lost the same bytes; C and D lost a different number. B reuses
  // A's shift without a search; C and D each need their own search, because
  // C's success does not replace the shift remembered from A.
  TempDir dir;
  const Bytes header = header_of(korvel_test::encode_test_photo(W, H, 40));
  struct File {
    const char* name;
    Bytes original;
    Bytes damaged;
    std::int64_t shift;
  };
  std::vector<File> files;
  const auto hlen = static_cast<std::int64_t>(header.size());
  for (int v : {41, 42}) {
    Bytes photo = korvel_test::encode_test_photo(W, H, v);
    files.push_back({v == 41 ? "A.jpg.x" : "B.jpg.x", photo, damage_header(photo, static_cast<std::uint64_t>(v)), hlen});
  }
  for (int v : {43, 44}) {
    Bytes photo = korvel_test::encode_test_photo(W, H, v);
    files.push_back({v == 43 ? "C.jpg.x" : "D.jpg.x", photo,
                     damage_header_resized(photo, 150, static_cast<std::uint64_t>(v)),
                     resized_shift(photo, 150)});
  }
  ASSERT_NE(files[0].shift, files[2].shift);
  std::vector<fs::path> paths;
  for (const auto& f : files) {
    paths.push_back(dir / f.name);
    korvel_test::write_bytes(paths.back(), f.damaged);
  }
  InputsUnchanged guard(paths);

  for (const Driver driver : BOTH_DRIVERS) {
    const fs::path out = dir / driver_name(driver);
    LogRecorder log;
    const BatchResults results = run(driver, header, paths, out, log.fn());
    ASSERT_EQ(results.size(), files.size()) << "case: " << driver_name(driver);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string label = std::string(driver_name(driver)) + ", " + files[i].name;
      const RepairResult& r = results[i].second;
      ASSERT_TRUE(r.repaired) << "case: " << label << ": " << first_note(r);
      EXPECT_EQ(r.shift_used, files[i].shift) << "case: " << label;
      EXPECT_EQ(r.notes, std::vector<std::string>{full_note(files[i].shift)}) << "case: " << label;
      EXPECT_EQ(read_file(*r.output_path), files[i].original) << "case: " << label;
      EXPECT_EQ(log.count(search_line(files[i].name)), i == 1 ? 0 : 1) << "case: " << label;
    }
  }
}

TEST(BatchRememberedShift, HeightPatchedSuccessIsNotRemembered) {
  // The header declares 16 rows more than X has: X is repaired at the
  // patched height, which says nothing about the next file, so Y1 is
  // searched afresh; Y1's plain success is then remembered for Y2.
  TempDir dir;
  const Bytes header = header_of(korvel_test::encode_test_photo(W, H + 16, 50));
  const Bytes x = korvel_test::encode_test_photo(W, H, 51);
  const Bytes y1 = korvel_test::encode_test_photo(W, H + 16, 52);
  const Bytes y2 = korvel_test::encode_test_photo(W, H + 16, 53);
  const auto hlen = static_cast<std::int64_t>(header.size());
  ASSERT_EQ(korvel_test::sos_end_of(x), header.size());
  const std::vector<fs::path> paths{dir / "X.jpg.enc", dir / "Y1.jpg.enc", dir / "Y2.jpg.enc"};
  korvel_test::write_bytes(paths[0], damage_header(x, 1));
  korvel_test::write_bytes(paths[1], damage_header(y1, 2));
  korvel_test::write_bytes(paths[2], damage_header(y2, 3));
  InputsUnchanged guard(paths);

  const std::string base = std::to_string(H + 16);
  for (const Driver driver : BOTH_DRIVERS) {
    const fs::path out = dir / driver_name(driver);
    LogRecorder log;
    const BatchResults results = run(driver, header, paths, out, log.fn());
    ASSERT_EQ(results.size(), 3u) << "case: " << driver_name(driver);
    const Bytes* originals[] = {&x, &y1, &y2};
    for (std::size_t i = 0; i < 3; ++i) {
      const RepairResult& r = results[i].second;
      ASSERT_TRUE(r.repaired) << "case: " << driver_name(driver) << " " << i << ": " << first_note(r);
      EXPECT_EQ(r.shift_used, hlen);
      // X was repaired at a swept height, and its note says so.
      const std::string note = full_note(hlen);
      EXPECT_EQ(r.notes, std::vector<std::string>{
                             i == 0 ? note.substr(0, note.size() - 1) + " at height " + std::to_string(H) +
                                          " instead of the reference's " + base + "."
                                    : note})
          << "case: " << driver_name(driver) << " " << i;
      // X's output carries the patched header, which is X's own header.
      EXPECT_EQ(read_file(*r.output_path), *originals[i]) << "case: " << driver_name(driver) << " " << i;
    }
    EXPECT_EQ(log.count("No working shift at height " + base + " -- trying " +
                        std::to_string(H + 32) + " (+16px) instead..."),
              1)
        << "case: " << driver_name(driver);
    EXPECT_EQ(log.count("No working shift at height " + std::to_string(H + 32) + " -- trying " + std::to_string(H) +
                        " (-16px) instead..."),
              1)
        << "case: " << driver_name(driver);
    EXPECT_EQ(log.count(search_line("X.jpg.enc")), 1);
    EXPECT_EQ(log.count(search_line("Y1.jpg.enc")), 1) << "case: " << driver_name(driver);
    EXPECT_EQ(log.count(search_line("Y2.jpg.enc")), 0) << "case: " << driver_name(driver);
  }
}

TEST(BatchRememberedShift, FragmentSuccessIsNotRemembered) {
  // The first two thirds of the header replaced by 20,000 random bytes, and
  // in the first file 20 KiB of random bytes after the EOI: too much for the
  // full search's walk, so only fragment recovery repairs it (a byte-for-byte
  // splice). Its shift would pass for the second file, which has no such
  // trailer, yet the second file is searched again.
  TempDir dir;
  const char* name = "nikon_e950_444.jpg";
  const Bytes original = korvel_test::read_photo(name);
  const Bytes header = load_reference_header(korvel_test::photo_path(name));
  const std::size_t two_thirds = header.size() * 2 / 3;
  const std::int64_t shift = 20000 + static_cast<std::int64_t>(header.size() - two_thirds);
  const std::vector<fs::path> paths{dir / "one.jpg.rmg", dir / "two.jpg.rmg"};
  const Bytes trailer = korvel_test::random_bytes(20 * 1024, 9);
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < 2; ++i) {
    // The photo's own Huffman tables lost too, so that the header given serves.
    Bytes damaged = korvel_test::without_own_huffman_tables(
        korvel_test::replace_prefix(original, two_thirds, 20000, i + 5), 0, static_cast<std::size_t>(shift));
    if (i == 0) damaged.insert(damaged.end(), trailer.begin(), trailer.end());
    expected.push_back(header);
    expected.back().insert(expected.back().end(), damaged.begin() + shift, damaged.end());
    korvel_test::write_bytes(paths[i], damaged);
  }
  InputsUnchanged guard(paths);
  LogRecorder log;
  const BatchResults results = batch_repair_multi_fragment(header, paths, dir / "out", DEFAULT_MIN_CLEAN_RUN,
                                                           {}, {}, log.fn(), false, false);
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const RepairResult& r = results[i].second;
    ASSERT_TRUE(r.repaired) << i << ": " << first_note(r);
    EXPECT_EQ(r.shift_used, shift);
    EXPECT_EQ(r.notes, std::vector<std::string>{i == 0 ? splice_note(shift) : full_note(shift)});
    EXPECT_EQ(read_file(*r.output_path), expected[i]);
    const std::string file = paths[i].filename().string();
    EXPECT_EQ(log.count(search_line(file)), 1) << file;
    EXPECT_EQ(log.count(fragment_line(file)), i == 0 ? 1 : 0) << file;
  }
}

TEST(BatchRememberedShift, FastModeNeverSearchesNorRemembers) {
  TempDir dir;
  const Bytes header = header_of(korvel_test::encode_test_photo(W, H, 60));
  std::vector<fs::path> paths;
  std::vector<Bytes> originals;
  for (int v : {61, 62}) {
    originals.push_back(korvel_test::encode_test_photo(W, H, v));
    paths.push_back(dir / ("F" + std::to_string(v) + ".jpg"));
    korvel_test::write_bytes(paths.back(), damage_header(originals.back(), static_cast<std::uint64_t>(v)));
  }
  InputsUnchanged guard(paths);
  LogRecorder log;
  const BatchResults results = batch_repair_multi_fragment(header, paths, dir / "out", DEFAULT_MIN_CLEAN_RUN,
                                                           {}, {}, log.fn(), true);
  ASSERT_EQ(results.size(), 2u);
  const auto hlen = static_cast<std::int64_t>(header.size());
  for (std::size_t i = 0; i < 2; ++i) {
    const RepairResult& r = results[i].second;
    ASSERT_TRUE(r.repaired) << i << ": " << first_note(r);
    EXPECT_EQ(r.notes, std::vector<std::string>{splice_note(hlen)});
    EXPECT_EQ(read_file(*r.output_path), originals[i]);
    EXPECT_EQ(log.count(fragment_line(paths[i].filename().string())), 1);
  }
  EXPECT_EQ(log.count_prefix("Searching for a working shift"), 0);
}

// ---- Progress, stop, errors ---------------------------------------------------

struct ModeCase {
  const char* label;
  std::function<BatchResults(ByteView, const std::vector<fs::path>&, const fs::path&,
                             const ProgressCallback&, const StopFlag&, const LogFn&,
                             const BatchParallelism&)>
      batch;
  const char* failure_note;
};
// A mode's batch on one job per core, or on `parallelism`.
BatchResults run_mode(const ModeCase& mode, ByteView h, const std::vector<fs::path>& p, const fs::path& o,
                      const ProgressCallback& pc, const StopFlag& s, const LogFn& l,
                      const BatchParallelism& parallelism = {}) {
  return mode.batch(h, p, o, pc, s, l, parallelism);
}
const ModeCase MODE_CASES[] = {
    {"fragment fallback, fast",
     [](ByteView h, const std::vector<fs::path>& p, const fs::path& o, const ProgressCallback& pc,
        const StopFlag& s, const LogFn& l, const BatchParallelism& j) {
       return batch_repair_multi_fragment(h, p, o, DEFAULT_MIN_CLEAN_RUN, pc, s, l, true, true, false, {}, j);
     },
     NO_FRAGMENT},
    {"fragment fallback, full",
     [](ByteView h, const std::vector<fs::path>& p, const fs::path& o, const ProgressCallback& pc,
        const StopFlag& s, const LogFn& l, const BatchParallelism& j) {
       return batch_repair_multi_fragment(h, p, o, DEFAULT_MIN_CLEAN_RUN, pc, s, l, false, true, false, {}, j);
     },
     NO_FRAGMENT},
    {"partial fallback, no partial",
     [](ByteView h, const std::vector<fs::path>& p, const fs::path& o, const ProgressCallback& pc,
        const StopFlag& s, const LogFn& l, const BatchParallelism& j) {
       return batch_repair(h, p, o, pc, s, l, false, std::nullopt, false, true, {}, j);
     },
     NO_SHIFT},
    {"partial fallback, partial allowed",
     [](ByteView h, const std::vector<fs::path>& p, const fs::path& o, const ProgressCallback& pc,
        const StopFlag& s, const LogFn& l, const BatchParallelism& j) {
       return batch_repair(h, p, o, pc, s, l, true, std::nullopt, false, true, {}, j);
     },
     NO_SHIFT_PARTIAL},
};

struct SmallBatch {
  TempDir dir;
  Bytes header = header_of(korvel_test::encode_test_photo(W, H, 70));
  std::vector<fs::path> paths;
  std::vector<Bytes> originals;
  SmallBatch() {
    for (int v : {71, 72, 73}) {
      originals.push_back(korvel_test::encode_test_photo(W, H, v));
      paths.push_back(dir / ("P" + std::to_string(v) + ".JPG.locked"));
      korvel_test::write_bytes(paths.back(), damage_header(originals.back(), static_cast<std::uint64_t>(v)));
    }
  }
};

TEST(BatchRun, ProgressAfterEveryFileFailedOnesIncluded) {
  SmallBatch batch;
  // The middle file holds nothing recoverable.
  korvel_test::write_bytes(batch.paths[1], korvel_test::random_bytes(3000, 9));
  InputsUnchanged guard(batch.paths);
  for (const ModeCase& mode : MODE_CASES) {
    ProgressRecorder progress;
    const fs::path out = batch.dir / "out" / mode.label;
    const BatchResults results = run_mode(mode, batch.header, batch.paths, out, progress.fn(), {}, {});
    EXPECT_EQ(progress.calls, ProgressRecorder::expected(3, 3)) << "case: " << mode.label;
    ASSERT_EQ(results.size(), 3u) << "case: " << mode.label;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(results[i].first, batch.paths[i]);
    EXPECT_TRUE(results[0].second.repaired) << "case: " << mode.label << ": " << first_note(results[0].second);
    EXPECT_TRUE(results[2].second.repaired) << "case: " << mode.label;
    const RepairResult& failed = results[1].second;
    EXPECT_FALSE(failed.repaired) << "case: " << mode.label;
    EXPECT_FALSE(failed.output_path) << "case: " << mode.label;
    EXPECT_FALSE(failed.shift_used) << "case: " << mode.label;
    EXPECT_EQ(failed.notes, std::vector<std::string>{mode.failure_note}) << "case: " << mode.label;
    EXPECT_FALSE(fs::exists(out / "P72.jpg")) << "case: " << mode.label;

    ProgressRecorder none;
    EXPECT_TRUE(run_mode(mode, batch.header, {}, out, none.fn(), {}, {}).empty()) << "case: " << mode.label;
    EXPECT_TRUE(none.calls.empty()) << "case: " << mode.label;
  }
}

TEST(BatchRun, EachResultIsReportedAsItsFileEnds) {
  SmallBatch batch;
  korvel_test::write_bytes(batch.paths[1], korvel_test::random_bytes(3000, 9));
  for (const bool fragment_fallback : {true, false}) {
    const fs::path out = batch.dir / "out" / (fragment_fallback ? "fragments" : "partial");
    // Each file's result arrives before that file's progress call.
    std::vector<std::string> events;
    std::vector<std::pair<fs::path, bool>> reported;
    const ProgressCallback progress = [&](std::int64_t done, std::int64_t) {
      events.push_back("progress " + std::to_string(done));
    };
    const ResultCallback on_result = [&](const fs::path& input, const RepairResult& r) {
      events.push_back("result " + std::to_string(reported.size() + 1));
      reported.emplace_back(input, r.repaired);
    };
    const BatchResults results =
        fragment_fallback
            ? batch_repair_multi_fragment(batch.header, batch.paths, out, DEFAULT_MIN_CLEAN_RUN,
                                          progress, {}, {}, true, true, false, on_result)
            : batch_repair(batch.header, batch.paths, out, progress, {}, {}, false, std::nullopt,
                           false, true, on_result);
    ASSERT_EQ(reported.size(), results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(reported[i].first, results[i].first);
      EXPECT_EQ(reported[i].second, results[i].second.repaired);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"result 1", "progress 1", "result 2", "progress 2",
                                                "result 3", "progress 3"}));
  }
}

TEST(BatchRun, StopBeforeTheFirstFileAndDuringAFile) {
  SmallBatch batch;
  InputsUnchanged guard(batch.paths);
  for (const ModeCase& mode : MODE_CASES) {
    const fs::path out = batch.dir / "out" / mode.label;
    ProgressRecorder progress;
    LogRecorder log;
    const BatchResults none =
        run_mode(mode, batch.header, batch.paths, out, progress.fn(), [] { return true; }, log.fn());
    EXPECT_TRUE(none.empty()) << "case: " << mode.label;
    EXPECT_TRUE(progress.calls.empty()) << "case: " << mode.label;
    EXPECT_TRUE(log.lines.empty()) << "case: " << mode.label;
    EXPECT_FALSE(fs::exists(out)) << "case: " << mode.label;

    // The first poll is the check before the first file; every later one
    // comes from inside that file's searches. The interrupted file still gets
    // its result and its progress report, which says it was stopped rather
    // than that nothing could be found; then the batch ends.
    // On one job, where the batch reads the flag between its files; side by
    // side the first files start together and each of them is reported (the
    // scheduler's tests cover that).
    int polls = 0;
    LogRecorder stopped_log;
    const BatchResults one = run_mode(mode, batch.header, batch.paths, out, progress.fn(),
                                      [&] { return ++polls > 1; }, stopped_log.fn(), BatchParallelism{1});
    ASSERT_EQ(one.size(), 1u) << "case: " << mode.label;
    // Nor does a later road of that file start (each reads the whole file
    // again first, seconds for a large one).
    for (const std::string& line : stopped_log.lines)
      EXPECT_EQ(line.find("trying multi-fragment reconstruction"), std::string::npos)
          << "case: " << mode.label << ": " << line;
    EXPECT_FALSE(one[0].second.repaired) << "case: " << mode.label;
    EXPECT_EQ(one[0].second.notes, std::vector<std::string>{detail::STOPPED_NOTE}) << "case: " << mode.label;
    EXPECT_EQ(one[0].second.state, FileState::stopped) << "case: " << mode.label;
    EXPECT_EQ(progress.calls, ProgressRecorder::expected(1, 3)) << "case: " << mode.label;
  }
}

TEST(BatchRun, AnInputThatCannotBeReadFailsAloneAndTheBatchGoesOn) {
  // A file deleted before its turn, a dangling link, a folder and a named
  // pipe among the inputs: each gets its own failure with the system's
  // reason, and the files after it are repaired. The pipe has no writer, so
  // opening it for reading would wait for ever.
  SmallBatch batch;
  fs::create_symlink(batch.dir / "gone.jpg", batch.dir / "dangling.jpg");
  fs::create_directory(batch.dir / "folder.jpg");
  ASSERT_EQ(::mkfifo((batch.dir / "pipe.jpg").c_str(), 0600), 0);
  const std::vector<std::pair<fs::path, std::string>> unreadable{
      {batch.dir / "missing.jpg", "Could not read this file: No such file or directory."},
      {batch.dir / "dangling.jpg", "Could not read this file: No such file or directory."},
      {batch.dir / "folder.jpg", "Could not read this file: Not a regular file (a folder)."},
      {batch.dir / "pipe.jpg", "Could not read this file: Not a regular file (a named pipe)."},
  };
  InputsUnchanged guard(batch.paths);
  for (const ModeCase& mode : MODE_CASES) {
    std::vector<fs::path> paths{batch.paths[0]};
    for (const auto& entry : unreadable) paths.push_back(entry.first);
    paths.push_back(batch.paths[2]);
    const fs::path out = batch.dir / "out" / mode.label;
    ProgressRecorder progress;
    const BatchResults results = run_mode(mode, batch.header, paths, out, progress.fn(), {}, {});
    ASSERT_EQ(results.size(), paths.size()) << "case: " << mode.label;
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
      const RepairResult& r = results[i + 1].second;
      EXPECT_FALSE(r.repaired) << "case: " << mode.label;
      EXPECT_EQ(r.notes, std::vector<std::string>{unreadable[i].second})
          << "case: " << mode.label << " " << unreadable[i].first;
    }
    EXPECT_EQ(read_file(out / "P71.jpg"), batch.originals[0]) << "case: " << mode.label;
    EXPECT_EQ(read_file(out / "P73.jpg"), batch.originals[2]) << "case: " << mode.label;
    EXPECT_EQ(progress.calls, ProgressRecorder::expected(static_cast<std::int64_t>(paths.size()),
                                                         static_cast<std::int64_t>(paths.size())))
        << "case: " << mode.label;
  }
}

// ---- Output names ------------------------------------------------------------

TEST(BatchRun, CollidingNamesAndTheInputFolderNeverOverwriteAnInput) {
  TempDir dir;
  const Bytes header = header_of(korvel_test::encode_test_photo(W, H, 80));
  const Bytes first = korvel_test::encode_test_photo(W, H, 81);
  const Bytes second = korvel_test::encode_test_photo(W, H, 82);
  // Two inputs that clean to the same name, and one input that already has
  // its clean name, repaired into its own folder.
  const fs::path a = dir / "DSC_0002.JPG.[id-1].rmg";
  const fs::path b = dir / "DSC_0002.jpg.encrypted";
  const fs::path c = dir / "DSC_0002.jpg";
  korvel_test::write_bytes(a, damage_header(first, 1));
  korvel_test::write_bytes(b, damage_header(second, 2));
  korvel_test::write_bytes(c, damage_header(second, 3));
  InputsUnchanged guard({a, b, c});
  const auto hlen = static_cast<std::int64_t>(header.size());

  for (const ModeCase& mode : MODE_CASES) {
    // Each mode starts from the inputs alone: a result the previous mode
    // left would (rightly) push this mode's names further on.
    for (const char* n : {"DSC_0002 (2).jpg", "DSC_0002 (3).jpg", "DSC_0002 (4).jpg"}) fs::remove(dir / n);
    const BatchResults results = run_mode(mode, header, {a, b, c, a}, dir.path(), {}, {}, {});
    ASSERT_EQ(results.size(), 4u) << "case: " << mode.label;
    const fs::path expected_paths[] = {dir / "DSC_0002 (2).jpg", dir / "DSC_0002 (3).jpg",
                                       dir / "DSC_0002 (4).jpg", dir / "DSC_0002 (2).jpg"};
    for (std::size_t i = 0; i < 4; ++i) {
      const RepairResult& r = results[i].second;
      ASSERT_TRUE(r.repaired) << "case: " << mode.label << " " << i << ": " << first_note(r);
      EXPECT_EQ(r.output_path, expected_paths[i]) << "case: " << mode.label << " " << i;
      ASSERT_EQ(r.notes.size(), 2u) << "case: " << mode.label << " " << i;
      EXPECT_EQ(r.notes[1], "Saved as " + expected_paths[i].filename().string() +
                                " because DSC_0002.jpg is one of the input files, which are never "
                                "overwritten.")
          << "case: " << mode.label << " " << i;
    }
    EXPECT_EQ(read_file(dir / "DSC_0002 (3).jpg"), second) << "case: " << mode.label;
  }

  // Elsewhere the first keeps the plain name; the second is told why not.
  const BatchResults elsewhere = batch_repair_multi_fragment(header, {a, b}, dir / "Fix");
  ASSERT_EQ(elsewhere.size(), 2u);
  EXPECT_EQ(elsewhere[0].second.output_path, dir / "Fix" / "DSC_0002.jpg");
  EXPECT_EQ(elsewhere[0].second.notes, std::vector<std::string>{full_note(hlen)});
  EXPECT_EQ(elsewhere[1].second.output_path, dir / "Fix" / "DSC_0002 (2).jpg");
  EXPECT_EQ(elsewhere[1].second.notes,
            (std::vector<std::string>{full_note(hlen),
                                      "Saved as DSC_0002 (2).jpg because another file of this batch "
                                      "was already saved as DSC_0002.jpg."}));
  EXPECT_EQ(read_file(dir / "Fix" / "DSC_0002.jpg"), first);
  EXPECT_EQ(read_file(dir / "Fix" / "DSC_0002 (2).jpg"), second);
}

TEST(BatchRun, NoFileInTheOutputFolderIsEverReplaced) {
  // A good photo already stands under the first output's name, and another
  // program creates the second output's name while that file is worked on
  // (from the log line the work emits before it writes). Both are kept; the
  // results go to the next free names and say why.
  SmallBatch batch;
  // Another shift than the first file's, so that every mode searches it and
  // logs its name before writing.
  korvel_test::write_bytes(batch.paths[1], damage_header_resized(batch.originals[1], 1000, 72));
  InputsUnchanged guard(batch.paths);
  const Bytes good = korvel_test::read_photo("hopper_gray.jpg");
  for (const ModeCase& mode : MODE_CASES) {
    if (std::string(mode.label) == "partial fallback, no partial") continue;  // same road as the next
    const fs::path out = batch.dir / "out" / mode.label;
    fs::create_directories(out);
    korvel_test::write_bytes(out / "P71.jpg", good);
    const LogFn log = [&](const std::string& line) {
      if (line.find("P72.JPG.locked") != std::string::npos && !fs::exists(out / "P72.jpg"))
        korvel_test::write_bytes(out / "P72.jpg", good);
    };
    const BatchResults results = run_mode(mode, batch.header, {batch.paths[0], batch.paths[1]}, out, {}, {}, log);
    ASSERT_EQ(results.size(), 2u) << "case: " << mode.label;
    for (int i = 0; i < 2; ++i) {
      const std::string plain = "P7" + std::to_string(i + 1) + ".jpg";
      const std::string taken = "P7" + std::to_string(i + 1) + " (2).jpg";
      const RepairResult& r = results[static_cast<std::size_t>(i)].second;
      ASSERT_TRUE(r.repaired) << "case: " << mode.label << ": " << first_note(r);
      EXPECT_EQ(r.output_path, out / taken) << "case: " << mode.label;
      ASSERT_GE(r.notes.size(), 2u) << "case: " << mode.label;
      EXPECT_EQ(r.notes[1], "Saved as " + taken + " because a file named " + plain +
                                " already exists in the output folder, and existing files are never overwritten.")
          << "case: " << mode.label;
      EXPECT_EQ(read_file(out / plain), good) << "case: " << mode.label;
    }
    EXPECT_EQ(read_file(out / "P71 (2).jpg"), batch.originals[0]) << "case: " << mode.label;
  }
}

TEST(BatchRun, AnOutputFolderThatGoesAwayEndsTheRunAfterReportingTheFilesDone) {
  // After the first file, the output folder is replaced by a plain file:
  // the second file cannot be saved and no later one could be, so the batch
  // ends with the system's reason, the two finished files reported. On one
  // job, so that the test's own removal of the folder does not race with
  // the staging writes of files running side by side.
  SmallBatch batch;
  for (const ModeCase& mode : MODE_CASES) {
    const fs::path out = batch.dir / "out" / mode.label;
    std::vector<std::pair<fs::path, RepairResult>> reported;
    const ResultCallback on_result = [&](const fs::path& p, const RepairResult& r) {
      reported.emplace_back(p, r);
      if (reported.size() == 1) {
        fs::remove_all(out);
        korvel_test::write_bytes(out, {0});
      }
    };
    const bool fragments = std::string(mode.label).rfind("fragment", 0) == 0;
    const bool fast = std::string(mode.label) == "fragment fallback, fast";
    try {
      if (fragments) {
        batch_repair_multi_fragment(batch.header, batch.paths, out, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, fast, true,
                                    false, on_result, BatchParallelism{1});
      } else {
        batch_repair(batch.header, batch.paths, out, {}, {}, {}, std::string(mode.label).find("allowed") !=
                                                                      std::string::npos,
                     std::nullopt, false, true, on_result, BatchParallelism{1});
      }
      ADD_FAILURE() << "case: " << mode.label << ": the batch went on";
    } catch (const OutputFolderError& e) {
      EXPECT_NE(std::string(e.what()).find("The output folder cannot take the repaired files: Not a directory"),
                std::string::npos)
          << e.what();
    }
    ASSERT_EQ(reported.size(), 2u) << "case: " << mode.label;
    EXPECT_TRUE(reported[0].second.repaired) << "case: " << mode.label;
    EXPECT_FALSE(reported[1].second.repaired) << "case: " << mode.label;
    EXPECT_EQ(reported[1].second.notes.front().rfind("Could not save the repaired copy: ", 0), 0u)
        << "case: " << mode.label << ": " << reported[1].second.notes.front();
    fs::remove(out);
  }
}

TEST(BatchRun, AFileListedTwiceIsRepairedOnceAndStaleTemporariesGo) {
  SmallBatch batch;
  for (const ModeCase& mode : MODE_CASES) {
    const fs::path out = batch.dir / "out" / mode.label;
    fs::create_directories(out);
    // A temporary file that a killed run left (its process id cannot be a
    // live process: beyond the kernel's limit).
    const fs::path stale = out / ".P71.jpg.korvel-4194305-aB3dE9";
    korvel_test::write_bytes(stale, {1});
    LogRecorder log;
    const BatchResults results =
        run_mode(mode, batch.header, {batch.paths[0], batch.dir.path() / "." / batch.paths[0].filename()}, out, {},
                   {}, log.fn());
    ASSERT_EQ(results.size(), 2u) << "case: " << mode.label;
    EXPECT_EQ(results[0].second.notes, results[1].second.notes) << "case: " << mode.label;
    EXPECT_EQ(results[0].second.output_path, results[1].second.output_path) << "case: " << mode.label;
    EXPECT_FALSE(fs::exists(stale)) << "case: " << mode.label;
    // The same lines as a batch of the file alone: the repeat did no work.
    LogRecorder alone;
    run_mode(mode, batch.header, {batch.paths[0]}, batch.dir / "alone" / mode.label, {}, {}, alone.fn());
    EXPECT_EQ(log.without_progress(), alone.without_progress()) << "case: " << mode.label;
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++entries;
    EXPECT_EQ(entries, 1) << "case: " << mode.label << ": one output, no temporary file";
  }
}

// ---- Partial fallback -----------------------------------------------------------

TEST(BatchPartialFallback, SkipFullSearchNeedsPartialRecoveryToTakeEffect) {
  TempDir dir;
  const Bytes header = header_of(korvel_test::encode_test_photo(W, H, 90));
  const Bytes original = korvel_test::encode_test_photo(W, H, 91);
  const fs::path input = dir / "IMG_91.jpg.enc";
  korvel_test::write_bytes(input, damage_header(original, 91));
  InputsUnchanged guard({input});
  const auto hlen = static_cast<std::int64_t>(header.size());

  // Fast flag alone: no effect, the full repair runs as usual.
  LogRecorder log;
  const BatchResults plain =
      batch_repair(header, {input}, dir / "a", {}, {}, log.fn(), false, std::nullopt, true);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].second.notes, std::vector<std::string>{full_note(hlen)});
  EXPECT_EQ(read_file(dir / "a" / "IMG_91.jpg"), original);
  EXPECT_EQ(log.count(search_line("IMG_91.jpg.enc")), 1);

  // Both on: no full repair even for header-only damage; the partial save
  // re-encodes the whole picture from the file's own boundary. The file
  // given twice is repaired once and reported twice.
  LogRecorder fast_log;
  const BatchResults fast = batch_repair(header, {input, input}, dir / "b", {}, {}, fast_log.fn(),
                                         true, SearchRange{0, std::int64_t{1} << 40}, true);
  ASSERT_EQ(fast.size(), 2u);
  for (const auto& [path, r] : fast) {
    ASSERT_TRUE(r.repaired) << first_note(r);
    EXPECT_EQ(r.shift_used, hlen);
    EXPECT_EQ(r.notes, std::vector<std::string>{partial_note(hlen)});
    EXPECT_EQ(r.output_path, dir / "b" / "IMG_91.jpg");
  }
  EXPECT_EQ(fast_log.count_prefix("Searching for a working shift"), 0);
  EXPECT_EQ(fast_log.count(partial_line("IMG_91.jpg.enc")), 1);
  const Bytes saved = read_file(dir / "b" / "IMG_91.jpg");
  EXPECT_NE(saved, original) << "re-encoded, not spliced";
  const auto size = read_jpeg_size(saved);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(W, H));
  const DecodeOutcome decoded = decode_jpeg(saved, DecodeMode::strict);
  EXPECT_TRUE(decoded) << decoded.error;
}

TEST(BatchPartialFallback, ScatteredDamageGetsTheTopPortion) {
  // A baseline photo with its header and its end destroyed (the EOI and
  // what follows it random): no shift walks cleanly to an EOI, but the data
  // from the true shift holds every MCU of the scan, so the partial-boundary
  // search takes it.
  TempDir dir;
  const char* name = "canon_sx60hs_hdr_off.jpg";
  const auto& facts = korvel_test::photo(name);
  const Bytes original = korvel_test::read_photo(name);
  const Bytes header = load_reference_header(korvel_test::photo_path(name));
  Bytes damaged = damage_header(original, 3);
  damaged.resize(damaged.size() - 2);
  const Bytes junk = korvel_test::random_bytes(4096, 4);
  damaged.insert(damaged.end(), junk.begin(), junk.end());
  const fs::path input = dir / "IMG_1000.JPG.crypt";
  korvel_test::write_bytes(input, damaged);
  InputsUnchanged guard({input});

  LogRecorder log;
  const BatchResults results = batch_repair(header, {input}, dir / "out", {}, {}, log.fn(), true,
                                            std::nullopt, false, false);
  ASSERT_EQ(results.size(), 1u);
  const RepairResult& r = results[0].second;
  ASSERT_TRUE(r.repaired) << first_note(r);
  EXPECT_EQ(r.shift_used, facts.sos_end);
  EXPECT_EQ(r.notes, std::vector<std::string>{partial_note(facts.sos_end)});
  EXPECT_EQ(log.without_progress().front(), search_line("IMG_1000.JPG.crypt"));
  EXPECT_EQ(log.count(partial_line("IMG_1000.JPG.crypt")), 1);
  const auto size = read_jpeg_size(read_file(dir / "out" / "IMG_1000.jpg"));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, std::make_pair(facts.width, facts.height));

  // Without permission for partial recovery the file simply fails.
  const BatchResults refused =
      batch_repair(header, {input}, dir / "none", {}, {}, {}, false, std::nullopt, false, false);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].second.notes, std::vector<std::string>{NO_SHIFT});
  EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(BatchPartialFallback, ProgressiveStreamWithALaterChunkIsNoPartialRepair) {
  // A progressive photo with its header and a chunk of a later scan
  // destroyed: every row of its picture needs every scan, so the stream
  // from the true shift is no partial result either.
  TempDir dir;
  const char* name = "panasonic_lc70_progressive.jpg";
  const Bytes header = load_reference_header(korvel_test::photo_path(name));
  const Bytes damaged =
      korvel_test::overwrite_random(damage_header(korvel_test::read_photo(name), 3), 300000, 304096, 4);
  const fs::path input = dir / "P1000.JPG.crypt";
  korvel_test::write_bytes(input, damaged);
  InputsUnchanged guard({input});
  const BatchResults results =
      batch_repair(header, {input}, dir / "out", {}, {}, {}, true, std::nullopt, false, false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].second.repaired);
  EXPECT_EQ(results[0].second.notes, std::vector<std::string>{NO_SHIFT_PARTIAL});
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
