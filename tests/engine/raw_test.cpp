// Camera RAW preview recovery: direct extraction of an intact preview, the
// repair of a damaged one with a borrowed header, the batch's remembered
// shift and its one retry, the trailing-data limit, names and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"
#include "support/fixtures.hpp"
#include "support/run_observers.hpp"
#include "support/synthetic_jpeg.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::TempDir;

// The tests compare results with these notes as whole strings, so a change of wording in the
// engine, even of one character, has to be repeated here.
const char* const INTACT_NOTE =
    "The embedded preview photo was already intact -- extracted directly, no repair needed.";
// Expected when a preview is found damaged and no header was given. With a header the same damage
// leads to a search, and failure then gives the next note instead.
const char* const NEEDS_HEADER_NOTE =
    "The embedded preview itself is damaged and needs repairing, which requires a reference RAW "
    "file (same camera) or the no-reference option -- provide one and try again.";
// Belongs to a search over shifts. A failed repair at an explicit shift gives another text, which
// names the shift tried.
const char* const SEARCH_FAILED_NOTE =
    "Could not find a byte offset that repairs the embedded preview using this header.";
// Covers both a file with no start marker at all and one whose lone start marker leads to no
// picture.
const char* const NO_PREVIEW_NOTE = "No embedded JPEG preview found in this file.";

// Builds the expected text with the engine's own format_thousands, so digit grouping follows the
// engine. A shift of 589 gives "Repaired the embedded preview using a 589-byte shift."
std::string repaired_note(std::int64_t shift) {
  return "Repaired the embedded preview using a " + format_thousands(shift) + "-byte shift.";
}

// Copies the half-open range from begin up to but not including end. The caller must keep begin <=
// end <= data.size(), as nothing here checks it. The casts are there because iterator offsets are
// signed.
Bytes slice(const Bytes& data, std::size_t begin, std::size_t end) {
  return Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin),
               data.begin() + static_cast<std::ptrdiff_t>(end));
}

using korvel_test::damage_preview_header;
using korvel_test::damage_preview_header_resized;

using InputsUnchanged = korvel_test::InputsUnchanged;
using Logged = korvel_test::LogRecorder;

// Two cameras' worth of synthetic containers: every preview is 320 x 240 at
// the same settings, so any one's header fits all the others.
struct Camera {
  // One thumbnail is shared by all containers of a Camera, so containers differ in their preview
  // and not in the smaller picture beside it.
  Bytes thumbnail = korvel_test::encode_test_photo(80, 60, 9, 75);
  // Encodes again on each call. Tests build the same variant twice and compare bytes, so equal
  // arguments must give equal output.
  Bytes preview(int variant) const { return korvel_test::encode_test_photo(320, 240, variant); }
  // A preview's header, SOI through its SOS: the header every other
  // preview of this camera takes.
  Bytes header(int variant) const {
    // Held in a local because both iterators below must come from the same vector. Two calls of
    // preview() would give iterators into two different temporaries.
    const Bytes p = preview(variant);
    return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(korvel_test::sos_end_of(p)));
  }
  // The result carries the file's bytes with preview_start and preview_end, from which the tests
  // cut their expected output. Bytes given as trailing come after the preview, which is how the
  // tests set the distance from its end to the end of the file.
  korvel_test::RawContainer container(int variant, const Bytes& trailing = {}) const {
    return korvel_test::make_raw_container(thumbnail, preview(variant), trailing,
                                           static_cast<std::uint32_t>(variant) + 1);
  }
};

// ---- Real RAW files -------------------------------------------------------

struct RealRaw {
  const char* name;
  // Offset from the start of the file, and the origin from which shifts are counted: a shift of
  // 589 means the byte at preview_start + 589.
  std::size_t preview_start;
  // Runs through the end of the picture. The first entry below therefore spans 2,712,878 up to,
  // but not including, 2,740,858.
  std::size_t preview_length;
};
// Tests pick entries by index: 0 is the G2, 1 the S40 and 2 the R6. New files belong at the end,
// and the expected progress pairs, written for three files, must grow with them.
const RealRaw REAL_RAWS[] = {
    {"canon_powershot_g2_crw0304.crw", 2712878, 27980},
    {"canon_powershot_s40_crw0119.crw", 3367696, 66179},
    {"canon_eos_r6_pruned.cr3", 102176, 389450},
};

// No header is given, so no repair can stand in for extraction: a success here can come only from
// finding the preview whole.
TEST(RawPreview, RealRawFilesGiveTheirIntactPreviewByteForByte) {
  TempDir out;
  std::vector<fs::path> inputs;
  for (const auto& raw : REAL_RAWS) inputs.push_back(korvel_test::raw_path(raw.name));
  InputsUnchanged guard(inputs);
  Logged log;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const BatchResults results = batch_repair_raw_containers(
      inputs, out.path(), std::nullopt,
      [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); }, {},
      log.fn());
  // Stops the test on a mismatch, since the loop uses the index of a result to read REAL_RAWS and
  // inputs as well.
  ASSERT_EQ(results.size(), std::size(REAL_RAWS));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& raw = REAL_RAWS[i];
    const auto& [path, result] = results[i];
    EXPECT_EQ(path, inputs[i]);
    ASSERT_TRUE(result.repaired) << raw.name;
    // Extraction reports a shift of 0, not an empty value. An empty shift_used is what a failed
    // search or a missing preview returns.
    EXPECT_EQ(result.shift_used, 0) << raw.name;
    EXPECT_EQ(result.notes, std::vector<std::string>{INTACT_NOTE}) << raw.name;
    ASSERT_TRUE(result.output_path) << raw.name;
    EXPECT_EQ(*result.output_path, out.path() / detail::clean_output_name(raw.name));
    const Bytes file = read_file(inputs[i]);
    EXPECT_EQ(read_file(*result.output_path),
              slice(file, raw.preview_start, raw.preview_start + raw.preview_length))
        << raw.name;
    EXPECT_EQ(log.lines[i], "Checking " + std::string(raw.name) + " for an intact embedded preview...");
  }
  EXPECT_EQ(log.lines.size(), std::size(REAL_RAWS)) << "extraction logs nothing else";
  // Progress is reported once per finished file, counting from 1, with no opening call for zero
  // files done.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST(RawPreview, RealDamagedPreviewIsRepairedWithinTheTrailingSlack) {
  // The R6 preview is followed by 390 bytes of file data: within the 1,024
  // bytes the scan walk allows, so the damaged preview comes back, with
  // those bytes carried along.
  TempDir dir;
  const RealRaw& r6 = REAL_RAWS[2];
  const fs::path original = korvel_test::raw_path(r6.name);
  const Bytes header = load_reference_header_from_raw_container(original);
  // Pins the length on which the shift of 589 expected below depends. The scan data starts right
  // behind the header, so the right shift equals the header's length when the damage moves
  // nothing.
  ASSERT_EQ(header.size(), 589u);
  const Bytes file = read_file(original);
  const fs::path damaged = dir / "IMG_0001.CR3.locked";
  // Damages the file over the length of the header, starting at the preview, not at the start of
  // the file.
  korvel_test::write_bytes(damaged, damage_preview_header(file, r6.preview_start, header.size(), 11));
  InputsUnchanged guard({damaged});

  // The header comes from the undamaged copy of this same file. Header plus the data from shift
  // 589 must therefore give back the original bytes exactly.
  const RepairResult result = repair_raw_container(damaged, dir / "out" / "IMG_0001.jpg", header);
  ASSERT_TRUE(result.repaired) << (result.notes.empty() ? "" : result.notes[0]);
  EXPECT_EQ(result.shift_used, 589);
  EXPECT_EQ(result.notes, std::vector<std::string>{repaired_note(589)});
  // The expected slice runs to the end of the file and not to the end of the preview: 389,450
  // bytes of picture and the 390 behind it, 389,840 in all.
  EXPECT_EQ(read_file(dir / "out" / "IMG_0001.jpg"), slice(file, r6.preview_start, file.size()));
}

TEST(RawPreview, RealDamagedPreviewFollowedByMoreThanTheSlackIsNotRepaired) {
  // In the G2 file the preview is followed by the thumbnail and more data,
  // 11,184 bytes in all: the scan walk from the preview's shift meets its
  // EOI too far from the end of the data for the acceptance test.
  TempDir dir;
  const RealRaw& g2 = REAL_RAWS[0];
  // The header is borrowed from another file, the S40's. The rejection is also tried at an
  // explicit shift, so it does not rest on the search passing over the right place.
  const Bytes header =
      load_reference_header_from_raw_container(korvel_test::raw_path(REAL_RAWS[1].name));
  const Bytes file = read_file(korvel_test::raw_path(g2.name));
  const fs::path damaged = dir / "CRW_0304.CRW";
  korvel_test::write_bytes(damaged, damage_preview_header(file, g2.preview_start, header.size(), 5));
  InputsUnchanged guard({damaged});

  const RepairResult searched = repair_raw_container(damaged, dir / "a.jpg", header);
  EXPECT_FALSE(searched.repaired);
  EXPECT_EQ(searched.notes, std::vector<std::string>{SEARCH_FAILED_NOTE});
  EXPECT_FALSE(searched.output_path);
  EXPECT_FALSE(searched.shift_used);
  // Tries the one given shift in place of a search. With 11,184 bytes behind the preview, 10,160
  // more than allowed, it is refused just as the search was.
  const RepairResult explicit_shift =
      repair_raw_container(damaged, dir / "b.jpg", header, std::int64_t{589});
  EXPECT_FALSE(explicit_shift.repaired);
  // A failed explicit shift is still reported in shift_used, while the failed search above leaves
  // the field empty. Callers must look at repaired and not at whether a shift is present.
  EXPECT_EQ(explicit_shift.shift_used, 589);
  EXPECT_EQ(explicit_shift.notes, std::vector<std::string>{"Shift 589 did not produce a valid image."});
  // A refused repair must leave no file behind, whether the shift was searched for or given.
  EXPECT_FALSE(fs::exists(dir / "a.jpg"));
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));
}

// ---- Synthetic TIFF-like containers ---------------------------------------

TEST(RawPreview, IntactPreviewIsExtractedWithOrWithoutHeaderAndWhateverShiftIsGiven) {
  TempDir dir;
  const Camera camera;
  // The 5,000 trailing bytes are far over the 1,024 that a repair accepts. Extraction cuts at the
  // end of the picture, so the limit does not touch it.
  const auto raw = camera.container(1, korvel_test::marker_free_bytes(5000, 3));
  const fs::path input = dir / "DSC00001.ARW";
  korvel_test::write_bytes(input, raw.bytes);
  InputsUnchanged guard({input});
  const Bytes preview = slice(raw.bytes, raw.preview_start, raw.preview_end);
  // This is the preview's own header, so a repair with it would fit. The expected shift of 0 thus
  // shows that the check for an intact preview comes first and wins.
  const Bytes other_header(preview.begin(),
                           preview.begin() + static_cast<std::ptrdiff_t>(korvel_test::sos_end_of(preview)));

  struct Case {
    const char* name;
    std::optional<ByteView> header;
    // Empty asks for a search, a value for that one shift. The 1,234 used below is not the place
    // of the scan data, so an engine that obeyed it could not return the intact preview.
    std::optional<std::int64_t> shift;
  };
  const Case cases[] = {
      {"no header", std::nullopt, std::nullopt},
      {"header", ByteView(other_header), std::nullopt},
      {"header and an explicit shift", ByteView(other_header), std::int64_t{1234}},
  };
  for (const auto& c : cases) {
    // The test never creates the "out" folder, so the repair call has to make it before writing.
    const fs::path out = dir / "out" / (std::string(c.name) + ".jpg");
    const RepairResult result = repair_raw_container(input, out, c.header, c.shift);
    ASSERT_TRUE(result.repaired) << "case: " << c.name;
    EXPECT_EQ(result.shift_used, 0) << "case: " << c.name;
    EXPECT_EQ(result.output_path, out) << "case: " << c.name;
    EXPECT_EQ(result.notes, std::vector<std::string>{INTACT_NOTE}) << "case: " << c.name;
    EXPECT_EQ(read_file(out), preview) << "case: " << c.name << ": the span SOI..EOI unchanged";
  }
}

// Reference and victim hold different pictures of one camera. The repair must work because the
// encoding settings agree, not because the header came from the same photo.
TEST(RawPreview, DamagedPreviewIsRepairedWithAnotherContainersHeader) {
  TempDir dir;
  const Camera camera;
  const auto reference = camera.container(2);
  const auto victim = camera.container(3, korvel_test::marker_free_bytes(700, 8));
  const fs::path reference_path = dir / "ref.ARW";
  korvel_test::write_bytes(reference_path, reference.bytes);
  const Bytes header = load_reference_header_from_raw_container(reference_path);
  const Bytes preview = slice(victim.bytes, victim.preview_start, victim.preview_end);
  const std::size_t header_length = korvel_test::sos_end_of(preview);
  // The expected shift and the comparison with the original bytes both need the two headers to
  // have the same length, so this is settled before any repair runs.
  ASSERT_EQ(header.size(), header_length);

  const fs::path input = dir / "DSC00003.ARW.[id-123].locked";
  korvel_test::write_bytes(input, damage_preview_header(victim.bytes, victim.preview_start, header_length, 21));
  InputsUnchanged guard({input, reference_path});

  // Without a header only the needs-repairing note comes back, with no retry.
  Logged no_header_log;
  const BatchResults without =
      batch_repair_raw_containers({input}, dir / "none", std::nullopt, {}, {}, no_header_log.fn());
  ASSERT_EQ(without.size(), 1u);
  EXPECT_FALSE(without[0].second.repaired);
  EXPECT_FALSE(without[0].second.output_path);
  EXPECT_FALSE(without[0].second.shift_used);
  EXPECT_EQ(without[0].second.notes, std::vector<std::string>{NEEDS_HEADER_NOTE});
  EXPECT_EQ(no_header_log.lines.size(), 1u);
  // The output folder itself must not appear when there is nothing to write.
  EXPECT_FALSE(fs::exists(dir / "none"));

  const RepairResult result = repair_raw_container(input, dir / "fixed.jpg", ByteView(header));
  ASSERT_TRUE(result.repaired) << (result.notes.empty() ? "" : result.notes[0]);
  const auto shift = static_cast<std::int64_t>(header_length);
  EXPECT_EQ(result.shift_used, shift);
  EXPECT_EQ(result.notes, std::vector<std::string>{repaired_note(shift)});
  // Header + the data from the shift: the original preview and the 700
  // bytes that follow it in the file.
  EXPECT_EQ(read_file(dir / "fixed.jpg"), slice(victim.bytes, victim.preview_start, victim.bytes.size()));
}

// Tests both sides of the limit, which is inclusive: 1,024 bytes after the preview pass and 1,025
// fail. The search and an explicit shift must agree on it, so neither is a way round the other.
TEST(RawPreview, TrailingDataLimitOf1024Bytes) {
  TempDir dir;
  const Camera camera;
  const Bytes header = camera.header(4);
  const auto shift = static_cast<std::int64_t>(header.size());
  struct Case {
    std::size_t trailing;
    bool repaired;
  };
  for (const Case c : {Case{1024, true}, Case{1025, false}}) {
    const auto raw = camera.container(5, korvel_test::marker_free_bytes(c.trailing, 77));
    const fs::path input = dir / ("trail" + std::to_string(c.trailing) + ".NEF");
    korvel_test::write_bytes(input, damage_preview_header(raw.bytes, raw.preview_start, header.size(), 4));
    InputsUnchanged guard({input});
    const fs::path out = dir / ("trail" + std::to_string(c.trailing) + ".jpg");
    const RepairResult searched = repair_raw_container(input, out, ByteView(header));
    // Uses the same output path as the search. In the passing case the file already exists by now
    // and is written again, so the bytes compared below are those on disk after both calls.
    const RepairResult explicit_shift = repair_raw_container(input, out, ByteView(header), shift);
    EXPECT_EQ(searched.repaired, c.repaired) << "case: " << c.trailing;
    EXPECT_EQ(explicit_shift.repaired, c.repaired) << "case: " << c.trailing;
    if (c.repaired) {
      EXPECT_EQ(searched.shift_used, shift);
      EXPECT_EQ(read_file(out), slice(raw.bytes, raw.preview_start, raw.bytes.size()))
          << "the output carries the 1,024 trailing bytes";
    } else {
      EXPECT_EQ(searched.notes, std::vector<std::string>{SEARCH_FAILED_NOTE});
      EXPECT_EQ(explicit_shift.notes,
                std::vector<std::string>{"Shift " + format_thousands(shift) +
                                         " did not produce a valid image."});
      EXPECT_EQ(explicit_shift.shift_used, shift);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

// Two ways to have no preview: no marker anywhere, and a start marker that nothing follows.
TEST(RawPreview, NoPreviewInTheFile) {
  TempDir dir;
  const fs::path input = dir / "empty.dng";
  korvel_test::write_bytes(input, korvel_test::marker_free_bytes(20000, 1));
  const fs::path only_soi = dir / "soi_only.dng";
  Bytes soi = korvel_test::marker_free_bytes(2000, 2);
  // FF D8 is the JPEG start-of-image marker. The bytes around it are free of markers, so no
  // segment, scan or end marker follows, and a start alone must not count as a damaged preview.
  soi[100] = 0xFF;
  soi[101] = 0xD8;
  korvel_test::write_bytes(only_soi, soi);
  InputsUnchanged guard({input, only_soi});
  for (const fs::path& p : {input, only_soi}) {
    const RepairResult result = repair_raw_container(p, dir / "x.jpg");
    EXPECT_FALSE(result.repaired) << p;
    EXPECT_FALSE(result.output_path) << p;
    EXPECT_FALSE(result.shift_used) << p;
    EXPECT_EQ(result.notes, std::vector<std::string>{NO_PREVIEW_NOTE}) << p;
  }
  EXPECT_FALSE(fs::exists(dir / "x.jpg"));
}

// Four files in a fixed order, each depending on the shift left by those before it. Reordering
// them changes which files need a search and so the expected log.
TEST(RawBatch, RememberedShiftDirectExtractionAndTheOneRetry) {
  TempDir dir;
  const Camera camera;
  const Bytes header = camera.header(10);
  const std::size_t hlen = header.size();
  const auto usual = static_cast<std::int64_t>(hlen);
  const std::size_t noise = 300;  // replaces the first two thirds of the header
  // The distance from the preview's start to its scan data after the resizing: two bytes, the
  // noise, and the last third of the header. A 600-byte header would give 2 + 300 + 200 = 502. The
  // result must differ from usual, or C would accept the remembered shift and the retry would not
  // be tested.
  const auto resized = static_cast<std::int64_t>(2 + noise + (hlen - hlen * 2 / 3));

  std::vector<fs::path> inputs;
  std::vector<Bytes> expected;
  // Keeps inputs and expected in step, so that index i means the same file in both and in the
  // results. The output is taken by value and moved in.
  auto add = [&](const std::string& name, const Bytes& bytes, Bytes repaired_output) {
    inputs.push_back(dir / name);
    korvel_test::write_bytes(inputs.back(), bytes);
    expected.push_back(std::move(repaired_output));
  };
  const auto a = camera.container(11);
  // The damage keeps the header's length, so the right shift is the usual one and the output
  // equals the original from the preview's start on.
  add("A.ARW", damage_preview_header(a.bytes, a.preview_start, hlen, 1),
      slice(a.bytes, a.preview_start, a.bytes.size()));
  const auto b = camera.container(12);
  // B is left whole, so its expected output stops at preview_end instead of running to the end of
  // the file as the repaired ones do.
  add("B.ARW", b.bytes, slice(b.bytes, b.preview_start, b.preview_end));
  const auto c = camera.container(13);
  Bytes c_damaged = damage_preview_header_resized(c.bytes, c.preview_start, hlen, noise, 5);
  // Only the header goes in here; the next statement appends the rest to expected.back(), so it
  // must run before another add. The tail is cut from the damaged bytes, because the resizing
  // moved the scan data away from its original offset.
  add("C.ARW", c_damaged, Bytes(header));
  expected.back().insert(expected.back().end(),
                         c_damaged.begin() + static_cast<std::ptrdiff_t>(c.preview_start) + resized,
                         c_damaged.end());
  const auto d = camera.container(14);
  // The same noise length as C but other damage, so D has the same shift and can profit from what
  // C's search found.
  Bytes d_damaged = damage_preview_header_resized(d.bytes, d.preview_start, hlen, noise, 6);
  add("D.ARW", d_damaged, Bytes(header));
  expected.back().insert(expected.back().end(),
                         d_damaged.begin() + static_cast<std::ptrdiff_t>(d.preview_start) + resized,
                         d_damaged.end());
  InputsUnchanged guard(inputs);

  Logged log;
  const BatchResults results =
      batch_repair_raw_containers(inputs, dir / "out", ByteView(header), {}, {}, log.fn());
  ASSERT_EQ(results.size(), 4u);
  // In input order A to D. The 0 for B is a result of its own and must not become the remembered
  // shift.
  const std::int64_t shifts[] = {usual, 0, resized, resized};
  for (std::size_t i = 0; i < 4; ++i) {
    const RepairResult& r = results[i].second;
    ASSERT_TRUE(r.repaired) << inputs[i] << ": " << (r.notes.empty() ? "" : r.notes[0]);
    EXPECT_EQ(r.shift_used, shifts[i]) << inputs[i];
    ASSERT_EQ(r.notes.size(), 1u) << inputs[i];
    // Index 1 is B, the one file that is extracted and not repaired.
    EXPECT_EQ(r.notes[0], i == 1 ? std::string(INTACT_NOTE) : repaired_note(shifts[i])) << inputs[i];
    EXPECT_EQ(read_file(*r.output_path), expected[i]) << inputs[i];
  }
  // A: searched. B: intact, the remembered shift untouched. C: the
  // remembered shift is rejected, then one full search of its own, which
  // also replaces the remembered shift, so D needs no search at all.
  std::vector<std::string> expected_log;
  // Gives six lines: four checks, and a found shift after A and after C. A second search for D
  // would add a line and fail the comparison, though D's output would be the same.
  for (const char* name : {"A.ARW", "B.ARW", "C.ARW", "D.ARW"}) {
    expected_log.push_back("Checking " + std::string(name) + " for an intact embedded preview...");
    if (name[0] == 'A') expected_log.push_back("Found working shift: " + format_thousands(usual) + " byte(s)");
    if (name[0] == 'C') expected_log.push_back("Found working shift: " + format_thousands(resized) + " byte(s)");
  }
  // Progress lines are left out of the comparison, so how often a search reports its progress is
  // not fixed here.
  EXPECT_EQ(log.without_progress(), expected_log);
}

TEST(RawBatch, StopProgressAndUnreadableInput) {
  TempDir dir;
  const Camera camera;
  std::vector<fs::path> inputs;
  for (int v = 20; v < 23; ++v) {
    inputs.push_back(dir / ("IMG_" + std::to_string(v) + ".CR2"));
    korvel_test::write_bytes(inputs.back(), camera.container(v).bytes);
  }
  InputsUnchanged guard(inputs);

  // Stop before the first file: nothing at all happens.
  Logged log;
  int progress_calls = 0;
  // The stop callback is true from its first call. The folder check below has to come before the
  // next batch, which writes to the same "out".
  const BatchResults stopped = batch_repair_raw_containers(
      inputs, dir / "out", std::nullopt, [&](std::int64_t, std::int64_t) { ++progress_calls; },
      [] { return true; }, log.fn());
  EXPECT_TRUE(stopped.empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(progress_calls, 0);
  EXPECT_FALSE(fs::exists(dir / "out"));

  // Stop requested while the second file is processed: on one job the batch
  // ends at the third file's check. Extraction has no stop check of its own.
  int files_seen = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const BatchResults two = batch_repair_raw_containers(
      inputs, dir / "out", std::nullopt,
      [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
      [&] { return files_seen >= 2; },
      [&](const std::string& line) { if (line.rfind("Checking", 0) == 0) ++files_seen; }, {},
      BatchParallelism{1});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[1].second.repaired);
  // The total stays at 3 after a stop, so the last pair is {2, 3} and progress does not reach the
  // full count.
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}}));

  // An unreadable input fails alone with the system's reason; the batch goes on.
  const fs::path missing = dir / "gone.CR2";
  const fs::path out2 = dir / "out2";
  const BatchResults three = batch_repair_raw_containers({inputs[0], missing, inputs[1]}, out2);
  ASSERT_EQ(three.size(), 3u);
  // The middle part is the system's own message for a missing file, so this text depends on the
  // platform.
  EXPECT_EQ(three[1].second.notes, std::vector<std::string>{"Could not read this file: No such file or directory."});
  EXPECT_TRUE(fs::exists(out2 / "IMG_20.jpg"));
  EXPECT_TRUE(fs::exists(out2 / "IMG_21.jpg"));
}

TEST(RawBatch, OutputNamesNeverReplaceAnInput) {
  // Ransomware renamed a RAW file to end in ".jpg"; the user picked the
  // input folder as output folder. Another input cleans to the same name.
  TempDir dir;
  const Camera camera;
  // This input already has the very name that its own cleaned output would take in the same
  // folder.
  const fs::path renamed = dir / "DSC_0002.jpg";
  const fs::path sibling = dir / "DSC_0002.JPG.[id-7].locked";
  korvel_test::write_bytes(renamed, camera.container(30).bytes);
  korvel_test::write_bytes(sibling, camera.container(31).bytes);
  InputsUnchanged guard({renamed, sibling});
  // The first file is passed twice, to tell a repeated path, which shares one output, from a
  // different file that wants the same name and gets the next number.
  const BatchResults results = batch_repair_raw_containers({renamed, sibling, renamed}, dir.path());
  ASSERT_EQ(results.size(), 3u);
  // Numbering starts at (2), as the plain name is held by an input. The sibling then finds (2)
  // taken and gets (3).
  EXPECT_EQ(results[0].second.output_path, dir / "DSC_0002 (2).jpg");
  EXPECT_EQ(results[1].second.output_path, dir / "DSC_0002 (3).jpg");
  EXPECT_EQ(results[2].second.output_path, results[0].second.output_path)
      << "the same file twice maps to the same output";
  for (const auto& [path, r] : results) {
    // Stops here on a wrong count, because the lines below read both notes by index. The note on
    // the outcome comes first and the one on the name second.
    ASSERT_EQ(r.notes.size(), 2u) << path;
    EXPECT_EQ(r.notes[0], INTACT_NOTE);
    EXPECT_EQ(r.notes[1], "Saved as " + r.output_path->filename().string() +
                              " because DSC_0002.jpg is one of the input files, which are never "
                              "overwritten.");
  }
  // Encodes variant 30 anew instead of reading the input back, so the expected bytes do not depend
  // on what the batch did to the folder.
  const auto c30 = camera.container(30);
  EXPECT_EQ(read_file(dir / "DSC_0002 (2).jpg"), slice(c30.bytes, c30.preview_start, c30.preview_end));
  // The single-file repair refuses to write over its input.
  EXPECT_THROW(repair_raw_container(renamed, renamed), FileError);
}

}  // namespace
