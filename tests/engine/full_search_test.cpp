// Tests of the full-repair shift search, the height sweep and the single-file
// repair with a header: real photos damaged the ways ransomware damages them,
// repaired with their own header and with a same-camera partner's; the
// progress, found and retry lines; stop requests; the search limits; and a
// plain candidate-by-candidate search, kept here as the yardstick, that must
// agree with the engine's shared-work search on every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"
#include "support/progressive_cases.hpp"

namespace {

namespace fs = std::filesystem;
using jpeg_repair::Bytes;
using jpeg_repair::ByteView;
namespace detail = jpeg_repair::detail;

const std::string SEARCH_FAILURE_NOTE =
    "Could not find a byte offset that decodes as a valid JPEG using this header. If using a "
    "reference photo, try a different one from the same camera/app -- ideally the same "
    "resolution and settings. If using the no-reference option, double check the "
    "width/height, or the original encoder may have used custom Huffman tables this can't "
    "reproduce.";
const std::string PROGRESSIVE_CAUTION =
    "This is a progressive JPEG -- automatic matching is less reliable for these (common for "
    "photos re-saved by messaging apps). Please open the repaired photo and check it actually "
    "looks right before trusting it.";

Bytes header_of(const std::string& photo) {
  return detail::extract_reference_header(korvel_test::read_photo(photo));
}

Bytes tail_from(const Bytes& data, std::int64_t shift) {
  return Bytes(data.begin() + shift, data.end());
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Collects log lines; progress lines can be filtered out, since whether one
// appears depends on how fast the machine is.
struct LogLines {
  std::vector<std::string> lines;
  jpeg_repair::LogFn fn() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  std::vector<std::string> without_progress() const {
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.rfind("Still searching", 0) != 0) out.push_back(line);
    return out;
  }
};

// The search exactly as the filters are listed, one candidate after the
// other with nothing shared between candidates: the yardstick for the
// engine's search. An exact fit of the scan overrides the photo statistics,
// under a progressive header a candidate that begins with a segment marker
// is no scan start, and what every full repair claims holds: a shift below
// the default limit, a strict decode to the declared frame, a valid scan
// (every scan of a progressive stream).
std::optional<std::int64_t> literal_find_best_shift(ByteView header, ByteView data,
                                                    std::int64_t max_shift = 262144) {
  const std::int64_t limit = std::min<std::int64_t>(max_shift, static_cast<std::int64_t>(data.size()));
  if (limit <= 0) return std::nullopt;
  const detail::SpanList markers = detail::find_marker_spans(data, limit);
  const detail::FfPositions ff = detail::find_ff_positions(data);
  const detail::SpanList gaps = detail::find_degenerate_gap_spans(data, ff, limit);
  const detail::WalkMode mode = detail::walk_mode_for(header);
  for (std::int64_t shift = 0; shift < limit; ++shift) {
    if (std::any_of(markers.begin(), markers.end(),
                    [&](const detail::Span& s) { return s.start < shift && shift < s.end; }))
      continue;
    if (std::any_of(gaps.begin(), gaps.end(),
                    [&](const detail::Span& s) { return s.start <= shift && shift < s.end; }))
      continue;
    // A scan never begins with a segment marker; the progressive walk would
    // step over a surviving DHT or SOS at the candidate.
    if (mode == detail::WalkMode::progressive && data[shift] == 0xFF &&
        static_cast<std::size_t>(shift) + 1 < data.size() && data[shift + 1] != 0x00 &&
        (data[shift + 1] < 0xD0 || data[shift + 1] > 0xD7))
      continue;
    if (!detail::scan_ends_cleanly(data, shift, 1024, &ff, mode)) continue;
    if (shift >= jpeg_repair::DEFAULT_MAX_SHIFT) continue;
    const jpeg_repair::DecodeOutcome strict =
        jpeg_repair::decode_jpeg(detail::candidate_bytes(header, data, shift), jpeg_repair::DecodeMode::strict);
    if (!strict || std::make_pair(strict.image->width, strict.image->height) != detail::header_dimensions(header))
      continue;
    const ByteView tail = data.subspan(static_cast<std::size_t>(shift));
    if (!detail::looks_like_photo(header, data, shift) && !detail::scan_fits_exactly(header, tail))
      continue;
    if (!jpeg_repair::huffman_scan_is_valid(header, tail)) continue;
    return shift;
  }
  return std::nullopt;
}

// ---- Real photos damaged the ransomware ways -------------------------------

struct Damage {
  std::string name;
  Bytes data;
  std::int64_t expected_shift;
};

// The three kinds of header damage, each leaving the header's last segments
// (tables, frame, SOS) intact in front of the scan.
std::vector<Damage> damaged_copies(const korvel_test::PhotoFacts& facts, const Bytes& intact) {
  const auto sos_end = static_cast<std::size_t>(facts.sos_end);
  const std::size_t two_thirds = sos_end * 2 / 3;
  std::vector<Damage> out;
  out.push_back({"header region random-overwritten",
                 korvel_test::overwrite_random(intact, 0, two_thirds, 11), facts.sos_end});
  if (sos_end > 4096 + 1500) {
    // Zeros over the start, well past 4096 bytes, up to 1,500 bytes before
    // the scan: the zeros run into the first 0xFF left, a degenerate gap.
    out.push_back({"header start zero-filled",
                   korvel_test::zero_fill(intact, 0, sos_end - 1500), facts.sos_end});
  }
  const std::size_t longer = two_thirds + 777;
  out.push_back({"header replaced by longer random bytes",
                 korvel_test::replace_prefix(intact, two_thirds, longer, 12),
                 facts.sos_end - static_cast<std::int64_t>(two_thirds) +
                     static_cast<std::int64_t>(longer)});
  const std::size_t shorter = two_thirds / 2;
  out.push_back({"header replaced by shorter random bytes",
                 korvel_test::replace_prefix(intact, two_thirds, shorter, 13),
                 facts.sos_end - static_cast<std::int64_t>(two_thirds) +
                     static_cast<std::int64_t>(shorter)});
  return out;
}

std::optional<std::string> partner_of(const std::string& photo) {
  for (const auto& pair : korvel_test::same_camera_pairs()) {
    if (pair.a == photo) return pair.b;
    if (pair.b == photo) return pair.a;
  }
  return std::nullopt;
}

std::vector<std::string> photo_names() {
  std::vector<std::string> names;
  for (const auto& p : korvel_test::all_photos()) names.push_back(p.name);
  return names;
}

class DamagedPhoto : public ::testing::TestWithParam<std::string> {};

TEST_P(DamagedPhoto, FindsTheScanStartWithItsOwnAndItsPartnersHeader) {
  const auto& facts = korvel_test::photo(GetParam());
  const Bytes intact = korvel_test::read_photo(facts.name);
  std::vector<std::pair<std::string, Bytes>> headers{{"own header", header_of(facts.name)}};
  if (const auto partner = partner_of(facts.name))
    headers.push_back({"header of " + *partner, header_of(*partner)});

  for (const Damage& damage : damaged_copies(facts, intact)) {
    for (const auto& [header_name, header] : headers) {
      const std::string label = facts.name + ", " + damage.name + ", " + header_name;
      LogLines log;
      const auto shift = jpeg_repair::find_best_shift(header, damage.data, 262144, log.fn());
      ASSERT_EQ(shift, damage.expected_shift) << "case: " << label;
      EXPECT_EQ(log.without_progress(),
                std::vector<std::string>{"Found working shift: " +
                                         jpeg_repair::format_thousands(damage.expected_shift) +
                                         " byte(s)"})
          << "case: " << label;
    }
  }
}

TEST_P(DamagedPhoto, RepairWritesTheHeaderAndDataAndDecodesToTheIntactPixels) {
  const auto& facts = korvel_test::photo(GetParam());
  const Bytes intact = korvel_test::read_photo(facts.name);
  const Bytes header = header_of(facts.name);
  const Damage damage = damaged_copies(facts, intact).back();  // shorter random prefix
  korvel_test::TempDir dir;
  const fs::path input = dir / "damaged.jpg.locked";
  korvel_test::write_bytes(input, damage.data);
  const auto checksum = korvel_test::file_checksum(input);

  const auto result = jpeg_repair::repair_with_reference(header, input, dir / "out" / "fixed.jpg");
  ASSERT_TRUE(result.repaired) << "case: " << facts.name;
  EXPECT_EQ(result.shift_used, damage.expected_shift);
  EXPECT_EQ(result.output_path, dir / "out" / "fixed.jpg");
  std::vector<std::string> notes{"Repaired using a " +
                                 jpeg_repair::format_thousands(damage.expected_shift) +
                                 "-byte shift."};
  if (facts.progressive) notes.push_back(PROGRESSIVE_CAUTION);
  EXPECT_EQ(result.notes, notes);

  const Bytes written = jpeg_repair::read_file(dir / "out" / "fixed.jpg");
  EXPECT_EQ(written, concat(header, tail_from(damage.data, damage.expected_shift)));
  EXPECT_EQ(korvel_test::file_checksum(input), checksum) << "the input must stay unchanged";

  const auto repaired_pixels = jpeg_repair::decode_jpeg(written, jpeg_repair::DecodeMode::strict);
  const auto intact_pixels = jpeg_repair::decode_jpeg(intact, jpeg_repair::DecodeMode::strict);
  ASSERT_TRUE(repaired_pixels.image && intact_pixels.image) << "case: " << facts.name;
  EXPECT_EQ(repaired_pixels.image->width, intact_pixels.image->width);
  EXPECT_EQ(repaired_pixels.image->height, intact_pixels.image->height);
  EXPECT_TRUE(repaired_pixels.image->pixels == intact_pixels.image->pixels)
      << "case: " << facts.name;
}

// Random bytes up to the very first scan byte, nothing of the header left:
// a start a few bytes early may resynchronise inside the first MCU and win
// the ascending order. What the search returns is reported, not asserted.
TEST_P(DamagedPhoto, ReportsTheResultWhenRandomBytesReachTheFirstScanByte) {
  const auto& facts = korvel_test::photo(GetParam());
  const Bytes intact = korvel_test::read_photo(facts.name);
  const Bytes damaged =
      korvel_test::overwrite_random(intact, 0, static_cast<std::size_t>(facts.sos_end), 21);
  const auto shift = jpeg_repair::find_best_shift(header_of(facts.name), damaged);
  const std::string found = shift ? std::to_string(*shift) : "absent";
  const std::string delta = shift ? " (" + std::to_string(*shift - facts.sos_end) + ")" : "";
  std::cout << "[ report ] " << facts.name << ": first scan byte " << facts.sos_end
            << ", search returns " << found << delta << "\n";
  RecordProperty("search_result", found);
}

std::string photo_test_name(const ::testing::TestParamInfo<std::string>& param_info) {
  return param_info.param.substr(0, param_info.param.find('.'));
}

INSTANTIATE_TEST_SUITE_P(RealPhotos, DamagedPhoto, ::testing::ValuesIn(photo_names()),
                         photo_test_name);

// ---- The engine's search and the literal one agree ---------------------------

// A small picture with smooth gradients and some texture, as a photo has.
Bytes synthetic_jpeg(int width, int height, int channels) {
  jpeg_repair::Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.pixels.resize(static_cast<std::size_t>(width) * height * channels);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int texture = static_cast<int>(noise >> 28) - 8;
      for (int c = 0; c < channels; ++c) {
        const int value = 40 + (x * 120) / width + (y * 60) / height + c * 20 + texture;
        image.pixels[(static_cast<std::size_t>(y) * width + x) * channels + c] =
            static_cast<std::uint8_t>(std::clamp(value, 0, 255));
      }
    }
  }
  return jpeg_repair::encode_jpeg(image, 90);
}

// Random bytes without any 0xFF, closed by an EOI: every candidate walks
// cleanly to the end, so every one reaches the decode checks.
Bytes random_scan_without_ff(std::size_t count, std::uint64_t seed) {
  Bytes out = korvel_test::random_bytes(count, seed);
  for (auto& b : out)
    if (b == 0xFF) b = 0xFE;
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

struct AgreementCase {
  std::string name;
  Bytes header;
  Bytes data;
  std::int64_t max_shift;
  // Where the scan begins, for the cases in which the literal order may
  // take a start in front of it (see the test).
  std::optional<std::int64_t> true_start = std::nullopt;
};

// The table, in groups that build their cases on demand (and run as tests
// of their own, in parallel).
const std::vector<std::string> AGREEMENT_GROUPS{
    "hopper_gray.jpg",
    "nikon_e950_444.jpg",
    "canon_sx60hs_hdr_off.jpg",
    "panasonic_lc70_progressive.jpg",
    "sony_slta57_dsc8833_padded.jpg",
    "random bytes up to the first scan byte",
    "real photos without a valid shift",
    "synthetic grey",
    "synthetic colour",
    "progressive encodes",
};

std::vector<AgreementCase> agreement_cases(const std::string& group) {
  std::vector<AgreementCase> cases;
  auto add_damages = [&](const std::string& photo, const Bytes& header) {
    const auto& facts = korvel_test::photo(photo);
    for (Damage& d : damaged_copies(facts, korvel_test::read_photo(photo)))
      cases.push_back({photo + ", " + d.name, header, std::move(d.data), 262144});
  };
  if (group == "canon_sx60hs_hdr_off.jpg") {
    add_damages(group, header_of("canon_sx60hs_hdr_on.jpg"));  // the partner's header
  } else if (group.find(".jpg") != std::string::npos) {
    add_damages(group, header_of(group));
  } else if (group == "random bytes up to the first scan byte") {
    for (const std::string photo : {"hopper_gray.jpg", "nikon_e950_444.jpg", "canon_sx60hs_hdr_off.jpg"}) {
      const auto& facts = korvel_test::photo(photo);
      cases.push_back({photo + ", random bytes up to the first scan byte", header_of(photo),
                       korvel_test::overwrite_random(korvel_test::read_photo(photo), 0,
                                                     static_cast<std::size_t>(facts.sos_end), 21),
                       262144, facts.sos_end});
    }
  } else if (group == "real photos without a valid shift") {
    // The header declares 16 rows more than the scan holds.
    cases.push_back({"hopper_gray.jpg, header 16 rows too tall (no valid shift)",
                     detail::with_height(header_of("hopper_gray.jpg"), 144),
                     korvel_test::overwrite_random(korvel_test::read_photo("hopper_gray.jpg"), 0, 160, 5),
                     262144});
    // The start of the scan itself is encrypted; every candidate after the
    // damage walks cleanly to the EOI.
    cases.push_back({"nikon_e950_444.jpg, scan start encrypted (no valid shift)",
                     header_of("nikon_e950_444.jpg"),
                     korvel_test::encrypt_in_place(korvel_test::read_photo("nikon_e950_444.jpg"), 7,
                                                   20000, 334),
                     20600});
    // A header of another camera, size and colour model, over 1,500
    // candidates that all walk cleanly to the EOI.
    cases.push_back({"nikon_e950_444.jpg data, hopper header", header_of("hopper_gray.jpg"),
                     korvel_test::overwrite_random(korvel_test::read_photo("nikon_e950_444.jpg"),
                                                   0, 8000, 6),
                     12786 + 1500});
  } else if (group == "progressive encodes") {
    // libjpeg's progressive encodes: header damage, and (for the grey one
    // with restart markers) damage inside the scans over the candidates up
    // to a little past the damage: every one after the damage's last marker
    // walks to the EOI, and the yardstick decodes each twice.
    for (const korvel_test::ProgressiveCase& p : korvel_test::progressive_cases()) {
      if (p.name.rfind("libjpeg", 0) != 0) continue;
      const Bytes header = detail::extract_reference_header(p.jpeg);
      cases.push_back({p.name + ", header two thirds random", header,
                       korvel_test::overwrite_random(p.jpeg, 0, p.sos_end * 2 / 3, 12), 262144});
      if (p.name != "libjpeg grey restart 5") continue;
      for (korvel_test::ScanDamage& d : korvel_test::scan_damages(p, 13)) {
        const auto limit = static_cast<std::int64_t>(d.end) + 16;
        cases.push_back({p.name + ", " + d.name + " (no valid shift)", header, std::move(d.data), limit});
      }
    }
  } else {
    const int channels = group == "synthetic grey" ? 1 : 3;
    const Bytes jpeg = synthetic_jpeg(96, 64, channels);
    const Bytes header = detail::extract_reference_header(jpeg);
    const Bytes scan = tail_from(jpeg, static_cast<std::int64_t>(header.size()));
    cases.push_back({group + ", bare scan", header, scan, 262144, 0});
    cases.push_back({group + ", 300 random bytes in front", header,
                     concat(korvel_test::random_bytes(300, 8), scan), 262144, 300});
    cases.push_back({group + ", random data closed by an EOI (no valid shift)", header,
                     random_scan_without_ff(3000, 9), 262144});
    cases.push_back({group + ", scan cut before its end (no valid shift)", header,
                     concat(korvel_test::random_bytes(200, 10),
                            Bytes(scan.begin(), scan.begin() + static_cast<std::ptrdiff_t>(scan.size() / 2))),
                     262144});
  }
  return cases;
}

class FullSearchAgreement : public ::testing::TestWithParam<std::string> {};

// The literal order of the old checks is the yardstick wherever it finds
// the true start. Where random bytes run right up to the scan, the decode
// from a start a few bytes in front of it falls into step with the true one
// and fits just as exactly, and the literal order takes that start, which
// displaces the picture and tints it; there the engine must find the true
// start instead.
TEST_P(FullSearchAgreement, EngineSearchReturnsTheShiftOfTheLiteralOrderOfChecks) {
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (const AgreementCase& c : agreement_cases(GetParam())) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto literal = literal_find_best_shift(c.header, c.data, c.max_shift);
    const auto t1 = std::chrono::steady_clock::now();
    const auto engine = jpeg_repair::find_best_shift(c.header, c.data, c.max_shift);
    const auto t2 = std::chrono::steady_clock::now();
    if (c.true_start && literal != c.true_start) {
      EXPECT_EQ(engine, c.true_start) << "case: " << c.name;
      std::cout << "[ report ] " << c.name << ": the literal order takes "
                << (literal ? std::to_string(*literal) : std::string("no shift")) << ", the true start is "
                << *c.true_start << "\n";
    } else {
      EXPECT_EQ(engine, literal) << "case: " << c.name;
    }
    if (c.name.find("(no valid shift)") != std::string::npos) {
      EXPECT_EQ(literal, std::nullopt) << "case: " << c.name;
    }
    std::cout << "[ report ] " << c.name << ": "
              << (literal ? std::to_string(*literal) : std::string("no valid shift")) << ", literal "
              << ms(t1 - t0) << " ms, engine " << ms(t2 - t1) << " ms\n";
  }
}

std::string group_test_name(const ::testing::TestParamInfo<std::string>& param_info) {
  std::string name;
  for (const char ch : param_info.param.substr(0, param_info.param.find('.')))
    name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, FullSearchAgreement, ::testing::ValuesIn(AGREEMENT_GROUPS),
                         group_test_name);

// ---- Height sweep -----------------------------------------------------------

struct SweepCase {
  std::string photo;
  int extra_rows;
  std::vector<int> tried_offsets;  // the retry lines expected, in order
};

TEST(HeightSweep, FindsTheShiftAtThePatchedHeightWhenTheReferenceIsTooTall) {
  const std::vector<SweepCase> cases{
      {"hopper_gray.jpg", 16, {+16, -16}},
      {"hopper_gray.jpg", 32, {+16, -16, +32, -32}},
      {"canon_sx60hs_hdr_off.jpg", 16, {+16, -16}},
      {"canon_sx60hs_hdr_off.jpg", 32, {+16, -16, +32, -32}},
  };
  for (const SweepCase& c : cases) {
    const auto& facts = korvel_test::photo(c.photo);
    const std::string label = c.photo + " +" + std::to_string(c.extra_rows) + " rows";
    const Bytes damaged = korvel_test::header_damaged(c.photo, 31);
    const int tall = facts.height + c.extra_rows;
    const Bytes tall_header = detail::with_height(header_of(c.photo), tall);

    EXPECT_EQ(jpeg_repair::find_best_shift(tall_header, damaged), std::nullopt) << "case: " << label;

    LogLines log;
    const auto swept =
        jpeg_repair::find_best_shift_with_height_sweep(tall_header, damaged, 16, 25, 262144, log.fn());
    ASSERT_EQ(swept.shift, facts.sos_end) << "case: " << label;
    EXPECT_EQ(swept.header, detail::with_height(tall_header, facts.height)) << "case: " << label;
    // Each line names the height just tried.
    std::vector<std::string> expected;
    int tried = tall;
    for (const int offset : c.tried_offsets) {
      expected.push_back("No working shift at height " + std::to_string(tried) + " -- trying " +
                         std::to_string(tall + offset) + " (" + (offset > 0 ? "+" : "") +
                         std::to_string(offset) + "px) instead...");
      tried = tall + offset;
    }
    expected.push_back("Found working shift: " + jpeg_repair::format_thousands(facts.sos_end) +
                       " byte(s)");
    EXPECT_EQ(log.without_progress(), expected) << "case: " << label;
  }
}

TEST(HeightSweep, RepairWritesThePatchedHeader) {
  const auto& facts = korvel_test::photo("hopper_gray.jpg");
  const Bytes intact = korvel_test::read_photo(facts.name);
  const Bytes damaged = korvel_test::overwrite_random(intact, 0, 160, 32);
  const Bytes tall_header = detail::with_height(header_of(facts.name), facts.height + 32);
  korvel_test::TempDir dir;
  korvel_test::write_bytes(dir / "in.jpg", damaged);

  const auto result = jpeg_repair::repair_with_reference(tall_header, dir / "in.jpg", dir / "out.jpg");
  ASSERT_TRUE(result.repaired);
  EXPECT_EQ(result.shift_used, facts.sos_end);
  EXPECT_EQ(result.notes, std::vector<std::string>{
                              "Repaired using a 248-byte shift at height 128 instead of the reference's 160."});
  const Bytes patched = detail::with_height(tall_header, facts.height);
  EXPECT_EQ(jpeg_repair::read_file(dir / "out.jpg"),
            concat(patched, tail_from(damaged, facts.sos_end)));

  // Without the sweep the same file has no shift.
  const auto unswept = jpeg_repair::repair_with_reference(tall_header, dir / "in.jpg", dir / "out2.jpg",
                                                          std::nullopt, {}, {}, false);
  EXPECT_FALSE(unswept.repaired);
  EXPECT_EQ(unswept.notes, std::vector<std::string>{SEARCH_FAILURE_NOTE});
  EXPECT_FALSE(fs::exists(dir / "out2.jpg"));
}

TEST(HeightSweep, OffsetsAlternateAroundTheDeclaredHeight) {
  EXPECT_EQ(detail::height_offsets(16, 5), (std::vector<std::int64_t>{0, 16, -16, 32, -32}));
  EXPECT_EQ(detail::height_offsets(16, 4), (std::vector<std::int64_t>{0, 16, -16, 32}));
  EXPECT_EQ(detail::height_offsets(16, 1), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(detail::height_offsets(16, 0), (std::vector<std::int64_t>{0}));
  const auto all = detail::height_offsets(16, 25);
  ASSERT_EQ(all.size(), 25u);
  EXPECT_EQ(all[23], 192);
  EXPECT_EQ(all[24], -192);
}

// Which heights a sweep tries, read from its retry lines, over data in which
// nothing can be found.
std::vector<std::string> retry_lines(const Bytes& header, int max_attempts = 25) {
  LogLines log;
  const Bytes nothing(64, 0x00);
  const auto swept =
      jpeg_repair::find_best_shift_with_height_sweep(header, nothing, 16, max_attempts, 262144, log.fn());
  EXPECT_EQ(swept.shift, std::nullopt);
  EXPECT_EQ(swept.header, header);
  return log.without_progress();
}

TEST(HeightSweep, RetryLinesNameTheHeightJustTriedAndSkipHeightsBelowOne) {
  const Bytes header = header_of("hopper_gray.jpg");

  const auto from_2304 = retry_lines(detail::with_height(header, 2304));
  ASSERT_EQ(from_2304.size(), 24u);
  EXPECT_EQ(from_2304[0], "No working shift at height 2304 -- trying 2320 (+16px) instead...");
  EXPECT_EQ(from_2304[1], "No working shift at height 2320 -- trying 2288 (-16px) instead...");
  EXPECT_EQ(from_2304[23], "No working shift at height 2496 -- trying 2112 (-192px) instead...");

  // 19 attempts: the six heights below 1 are skipped without a line.
  const auto from_100 = retry_lines(detail::with_height(header, 100));
  EXPECT_EQ(from_100.size(), 18u);
  EXPECT_EQ(from_100.back(), "No working shift at height 276 -- trying 292 (+192px) instead...");

  EXPECT_TRUE(retry_lines(header, 1).empty());

  // Past the 16-bit height field the sweep ends right after that line.
  const auto near_top = retry_lines(detail::with_height(header, 65530));
  EXPECT_EQ(near_top,
            std::vector<std::string>{"No working shift at height 65530 -- trying 65546 (+16px) instead..."});
}

TEST(HeightSweep, HeightZeroNeverSearchesTheHeaderUnchanged) {
  Bytes header;
  try {
    header = detail::with_height(header_of("hopper_gray.jpg"), 0);
  } catch (const jpeg_repair::RepairError&) {
    GTEST_SKIP() << "a declared height of 0 cannot be written by the header patch";
  }
  const auto lines = retry_lines(header);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.front(), "No working shift at height 0 -- trying 16 (+16px) instead...");
  EXPECT_EQ(lines.back(), "No working shift at height 176 -- trying 192 (+192px) instead...");
}

TEST(HeightSweep, HeaderWithoutFrameGetsOnePlainSearch) {
  // SOI, then an SOS with no frame before it.
  const Bytes header{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
  LogLines log;
  const auto swept = jpeg_repair::find_best_shift_with_height_sweep(
      header, korvel_test::random_bytes(2000, 3), 16, 25, 262144, log.fn());
  EXPECT_EQ(swept.shift, std::nullopt);
  EXPECT_EQ(swept.header, header);
  EXPECT_TRUE(log.without_progress().empty());
}

// ---- Stop, progress, limits ---------------------------------------------------

TEST(FullSearch, StopAlreadyRequestedTriesNoCandidate) {
  const auto& facts = korvel_test::photo("hopper_gray.jpg");
  const Bytes damaged = korvel_test::overwrite_random(korvel_test::read_photo(facts.name), 0, 160, 41);
  const Bytes header = header_of(facts.name);
  LogLines log;
  int polls = 0;
  const jpeg_repair::StopFlag stop = [&] { return ++polls > 0; };
  EXPECT_EQ(jpeg_repair::find_best_shift(header, damaged, 262144, log.fn(), stop), std::nullopt);
  EXPECT_EQ(polls, 1);
  EXPECT_TRUE(log.lines.empty());

  polls = 0;
  const auto swept =
      jpeg_repair::find_best_shift_with_height_sweep(header, damaged, 16, 25, 262144, log.fn(), stop);
  EXPECT_EQ(swept.shift, std::nullopt);
  EXPECT_EQ(swept.header, header);
  EXPECT_EQ(polls, 1);
  EXPECT_TRUE(log.lines.empty());
}

TEST(FullSearch, StopDuringTheSearchEndsItAtTheNextCandidate) {
  const auto& facts = korvel_test::photo("canon_sx60hs_hdr_off.jpg");
  const Bytes damaged =
      korvel_test::overwrite_random(korvel_test::read_photo(facts.name), 0, 14000, 42);
  const Bytes header = header_of(facts.name);
  // The stop flag is polled once per candidate, skipped ones included.
  int polls = 0;
  const jpeg_repair::StopFlag stop = [&] { return ++polls >= 1000; };
  LogLines log;
  EXPECT_EQ(jpeg_repair::find_best_shift(header, damaged, 262144, log.fn(), stop), std::nullopt);
  EXPECT_EQ(polls, 1000);
  EXPECT_TRUE(log.without_progress().empty());

  // A stop during the first attempt of a sweep: the attempt gives up, and
  // the sweep returns at its next stop check without trying another height.
  const Bytes tall = detail::with_height(header, facts.height + 16);
  polls = 0;
  LogLines sweep_log;
  const auto swept =
      jpeg_repair::find_best_shift_with_height_sweep(tall, damaged, 16, 25, 262144, sweep_log.fn(), stop);
  EXPECT_EQ(swept.shift, std::nullopt);
  EXPECT_EQ(swept.header, tall);
  EXPECT_EQ(polls, 1001);
  EXPECT_TRUE(sweep_log.without_progress().empty());
}

TEST(FullSearch, ProgressLineShowsCandidateAndLimitWithSeparators) {
  // No valid shift anywhere; the stop flag, polled just before the progress
  // check, lets more than 2.0 s pass at candidate 100000.
  const Bytes noise = korvel_test::random_bytes(300000, 43);
  std::int64_t polls = 0;
  const jpeg_repair::StopFlag stop = [&] {
    if (polls++ == 100000) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return false;
  };
  LogLines log;
  EXPECT_EQ(jpeg_repair::find_best_shift(header_of("hopper_gray.jpg"), noise, 262144, log.fn(), stop),
            std::nullopt);
  EXPECT_EQ(polls, 262144);
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "Still searching... checked 100,000 of 262,144 possible positions"),
            log.lines.end());
  for (const auto& line : log.lines)
    EXPECT_EQ(line.rfind("Still searching... checked ", 0), 0u) << line;
}

TEST(FullSearch, EmptyDataAndNonPositiveLimitsTryNothing) {
  const Bytes header = header_of("hopper_gray.jpg");
  const Bytes scan = tail_from(korvel_test::read_photo("hopper_gray.jpg"), 248);
  int polls = 0;
  const jpeg_repair::StopFlag stop = [&] { ++polls; return false; };
  for (const auto& [name, data, max_shift] :
       std::vector<std::tuple<std::string, Bytes, std::int64_t>>{
           {"empty data", {}, 262144}, {"max_shift 0", scan, 0}, {"max_shift -5", scan, -5}}) {
    LogLines log;
    EXPECT_EQ(jpeg_repair::find_best_shift(header, data, max_shift, log.fn(), stop), std::nullopt)
        << "case: " << name;
    EXPECT_TRUE(log.lines.empty()) << "case: " << name;
  }
  EXPECT_EQ(polls, 0);
}

TEST(FullSearch, ShiftZeroIsFoundAtOnce) {
  const Bytes scan = tail_from(korvel_test::read_photo("hopper_gray.jpg"), 248);
  LogLines log;
  int polls = 0;
  const jpeg_repair::StopFlag stop = [&] { ++polls; return false; };
  EXPECT_EQ(jpeg_repair::find_best_shift(header_of("hopper_gray.jpg"), scan, 262144, log.fn(), stop), 0);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Found working shift: 0 byte(s)"});
}

TEST(FullSearch, MaxShiftBoundsTheCandidates) {
  const Bytes header = header_of("hopper_gray.jpg");
  // Random bytes in front of the header's last 98 bytes (its tables and SOS)
  // and the scan: the scan starts at `prefix` + 98.
  const Bytes intact = korvel_test::read_photo("hopper_gray.jpg");
  const Bytes last_segments_and_scan(intact.begin() + 150, intact.end());
  auto with_scan_at = [&](std::size_t start) {
    return concat(korvel_test::random_bytes(start - 98, 44), last_segments_and_scan);
  };
  const Bytes small = with_scan_at(1000);
  EXPECT_EQ(jpeg_repair::find_best_shift(header, small, 1000), std::nullopt);
  EXPECT_EQ(jpeg_repair::find_best_shift(header, small, 1001), 1000);

  // The default limit: candidate 262,143 is the last one tried. A larger
  // limit tries more candidates, but no full repair skips more bytes than
  // the default limit allows a header.
  const Bytes far = with_scan_at(262144);
  EXPECT_EQ(jpeg_repair::find_best_shift(header, far), std::nullopt);
  EXPECT_EQ(jpeg_repair::find_best_shift(header, far, 262145), std::nullopt);
  EXPECT_FALSE(detail::shift_is_valid(header, far, 262144));
  EXPECT_EQ(jpeg_repair::find_best_shift(header, with_scan_at(262143)), 262143);
}

TEST(FullSearch, StartsThatFallIntoStepAfterTheTrueOneAreRefused) {
  // A decode that starts a few bytes into this photo's scan falls into step
  // inside the first MCU and fits the scan exactly, but its first blocks
  // are not the picture's: neither the search nor a shift given for it
  // takes it.
  const auto& facts = korvel_test::photo("canon_sx60hs_hdr_off.jpg");
  const Bytes header = header_of(facts.name);
  const Bytes damaged = korvel_test::header_damaged(facts.name, 46);
  for (int d = 1; d <= 3; ++d)
    EXPECT_FALSE(detail::shift_is_valid(header, damaged, facts.sos_end + d)) << "case: T+" << d;
  EXPECT_EQ(jpeg_repair::find_best_shift(header, damaged), facts.sos_end);
  // Shifting the whole file moves the answer with it.
  EXPECT_EQ(jpeg_repair::find_best_shift(header, concat(Bytes(37, 0x42), damaged)), facts.sos_end + 37);
}

// ---- Single-file repair outcomes ---------------------------------------------

class SingleRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    damaged = korvel_test::overwrite_random(korvel_test::read_photo("hopper_gray.jpg"), 0, 160, 51);
    header = header_of("hopper_gray.jpg");
    input = dir / "DSC_0002.JPG.[ID-1].rmg";
    korvel_test::write_bytes(input, damaged);
  }
  korvel_test::TempDir dir;
  Bytes damaged;
  Bytes header;
  fs::path input;
};

TEST_F(SingleRepair, ExplicitShiftIsValidatedAndNeverSearched) {
  LogLines log;
  const auto repaired = jpeg_repair::repair_with_reference(header, input, dir / "a.jpg", 248, log.fn());
  EXPECT_TRUE(repaired.repaired);
  EXPECT_EQ(repaired.notes, std::vector<std::string>{"Repaired using a 248-byte shift."});

  for (const std::int64_t bad : {std::int64_t{247}, std::int64_t{1234567}, std::int64_t{-3}}) {
    const auto rejected =
        jpeg_repair::repair_with_reference(header, input, dir / "b.jpg", bad, log.fn(), {}, true);
    EXPECT_FALSE(rejected.repaired);
    EXPECT_EQ(rejected.output_path, std::nullopt);
    EXPECT_EQ(rejected.shift_used, bad);
    EXPECT_EQ(rejected.notes, std::vector<std::string>{"Shift " + jpeg_repair::format_thousands(bad) +
                                                       " did not produce a valid image."});
  }
  EXPECT_FALSE(fs::exists(dir / "b.jpg"));
  EXPECT_TRUE(log.lines.empty()) << "an explicit shift must not start a search";
}

TEST_F(SingleRepair, NoShiftFoundWritesNothing) {
  const Bytes noise = korvel_test::random_bytes(5000, 52);
  korvel_test::write_bytes(dir / "noise.jpg", noise);
  const auto result = jpeg_repair::repair_with_reference(header, dir / "noise.jpg", dir / "out" / "x.jpg");
  EXPECT_FALSE(result.repaired);
  EXPECT_EQ(result.output_path, std::nullopt);
  EXPECT_EQ(result.shift_used, std::nullopt);
  EXPECT_EQ(result.notes, std::vector<std::string>{SEARCH_FAILURE_NOTE});
  EXPECT_FALSE(fs::exists(dir / "out"));

  // A stop request ends the search the same way.
  const auto stopped = jpeg_repair::repair_with_reference(header, input, dir / "y.jpg", std::nullopt, {},
                                                          [] { return true; });
  EXPECT_FALSE(stopped.repaired);
  EXPECT_EQ(stopped.notes, std::vector<std::string>{SEARCH_FAILURE_NOTE});
}

TEST_F(SingleRepair, OutputFolderIsCreatedAndAnExistingOutputReplaced) {
  const fs::path out = dir / "deep" / "er" / "DSC_0002.jpg";
  fs::create_directories(out.parent_path());
  korvel_test::write_bytes(out, Bytes(10, 0x55));
  const auto result = jpeg_repair::repair_with_reference(header, input, out);
  ASSERT_TRUE(result.repaired);
  EXPECT_EQ(jpeg_repair::read_file(out), concat(header, tail_from(damaged, 248)));

  const fs::path fresh = dir / "new" / "folder" / "x.jpg";
  ASSERT_TRUE(jpeg_repair::repair_with_reference(header, input, fresh).repaired);
  EXPECT_TRUE(fs::exists(fresh));
  // No temporary files are left beside the output.
  EXPECT_EQ(std::distance(fs::directory_iterator(fresh.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SingleRepair, OutputWithoutFolderGoesToTheCurrentFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto result = jpeg_repair::repair_with_reference(header, input, "plain.jpg");
  fs::current_path(previous);
  ASSERT_TRUE(result.repaired);
  EXPECT_EQ(jpeg_repair::read_file(dir / "plain.jpg"), concat(header, tail_from(damaged, 248)));
}

TEST_F(SingleRepair, OutputPathThatIsTheInputIsRefused) {
  const auto checksum = korvel_test::file_checksum(input);
  EXPECT_THROW(jpeg_repair::repair_with_reference(header, input, input), jpeg_repair::FileError);
  EXPECT_EQ(korvel_test::file_checksum(input), checksum);

  // The same through a second name of the same file.
  const fs::path clean_name = dir / "photo.jpg";
  korvel_test::write_bytes(clean_name, damaged);
  fs::create_hard_link(clean_name, dir / "link.jpg");
  EXPECT_THROW(jpeg_repair::repair_with_reference(header, clean_name, dir / "link.jpg"),
               jpeg_repair::FileError);
  EXPECT_EQ(jpeg_repair::read_file(clean_name), damaged);
}

TEST_F(SingleRepair, WriteFailurePropagates) {
  korvel_test::write_bytes(dir / "blocker", Bytes(3, 1));
  EXPECT_THROW(jpeg_repair::repair_with_reference(header, input, dir / "blocker" / "x.jpg"),
               jpeg_repair::FileError);
  EXPECT_THROW(jpeg_repair::repair_with_reference(header, dir / "missing.jpg", dir / "x.jpg"),
               jpeg_repair::FileError);
}

TEST_F(SingleRepair, ProgressiveHeaderAddsTheCautionSecond) {
  const auto& facts = korvel_test::photo("panasonic_lc70_progressive.jpg");
  const Bytes data = korvel_test::overwrite_random(korvel_test::read_photo(facts.name), 0, 9000, 53);
  korvel_test::write_bytes(dir / "prog.jpg", data);
  const auto result = jpeg_repair::repair_with_reference(header_of(facts.name), dir / "prog.jpg",
                                                         dir / "prog_fixed.jpg", facts.sos_end);
  ASSERT_TRUE(result.repaired);
  EXPECT_EQ(result.notes, (std::vector<std::string>{"Repaired using a 23,964-byte shift.",
                                                    PROGRESSIVE_CAUTION}));
}

}  // namespace
