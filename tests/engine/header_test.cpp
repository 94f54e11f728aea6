// The marker walk, the reference header from photos and RAW containers, the
// segment parsers and the scan layout, including headers that are cut
// short, garbled or inconsistent.
#include "jpeg_repair/header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "support/fixtures.hpp"
#include "support/jpeg_segments.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using namespace korvel_test;  // segment builders and Annex K tables
namespace fs = std::filesystem;

// ---- Small builders for hand-made headers ----------------------------------

const Bytes kSoi{0xFF, 0xD8};
const Bytes kEoi{0xFF, 0xD9};

// One component of a frame: its id, its two sampling factors and the number of its quantization
// table. The factors share one byte in the segment, so each must stay within 0 to 15.
struct Comp {
  std::uint8_t id, h, v, tq;
};

// Builds a frame segment with any SOF code, so the same frame can be written as SOF0, SOF2 or
// SOF6. An empty component list is allowed and gives a count of 0.
Bytes sof(int width, int height, const std::vector<Comp>& comps, std::uint8_t code = 0xC0) {
  // The leading 8 is the sample precision. Height comes before width, both with the high byte
  // first: a height of 75 becomes 00 4B.
  Bytes p{8, static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
          static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
          static_cast<std::uint8_t>(comps.size())};
  for (const Comp& c : comps) {
    p.push_back(c.id);
    // Horizontal factor in the high half, vertical in the low half: 2 and 1 give 0x21.
    p.push_back(static_cast<std::uint8_t>((c.h << 4) | c.v));
    p.push_back(c.tq);
  }
  return segment(code, p);
}

// Each entry is the component selector, its DC table and its AC table; the two table numbers share
// one byte. An empty list gives a scan that names no component.
Bytes sos(const std::vector<std::array<std::uint8_t, 3>>& comps) {
  Bytes p{static_cast<std::uint8_t>(comps.size())};
  for (const auto& c : comps) {
    p.push_back(c[0]);
    p.push_back(static_cast<std::uint8_t>((c[1] << 4) | c[2]));
  }
  // Spectral start 0, spectral end 63 and approximation 0: a baseline scan over all 64
  // coefficients.
  p.insert(p.end(), {0, 63, 0});
  return segment(0xDA, p);
}

Bytes dri(int interval) {
  return segment(0xDD, {static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval)});
}

// A small but complete 4:2:0 header: DQT, SOF0, DHT (Annex K luminance DC
// and AC), DRI, SOS.
Bytes small_header(int width = 100, int height = 75) {
  // A zero byte in front means 8-bit values and table id 0. The values that follow run from 1 to
  // 64, so a test can tell from a value which position was read.
  Bytes dqt_payload{0x00};
  for (int i = 0; i < 64; ++i) dqt_payload.push_back(static_cast<std::uint8_t>(i + 1));
  // All three components name table 0 of each kind, so one quantization table, one DC table and
  // one AC table make the header complete. The restart interval of 7 equals one line of MCUs at
  // the default width of 100.
  return cat({kSoi, segment(0xDB, dqt_payload),
              sof(width, height, {{1, 2, 2, 0}, {2, 1, 1, 0}, {3, 1, 1, 0}}),
              segment(0xC4, cat({dht_table(0, 0, kLumDcCounts, kLumDcSymbols),
                                 dht_table(1, 0, kLumAcCounts, kLumAcSymbols)})),
              dri(7), sos({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}})});
}

// Runs `f` and turns its outcome into text that can be compared. A RepairError gives its bare
// message; another standard exception gets a prefix, so that the wrong kind of error cannot pass
// for the right one even with the same wording.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const RepairError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no error";
}

// The tests compare whole messages, so rewording one of these errors in the library means changing
// it here too.
const char* const kNoSoi = "No valid JPEG SOI marker at the expected position.";
const char* const kNoEoi = "Malformed embedded image with no EOI.";
const char* const kSosTruncated = "Reference file's SOS marker is truncated.";
const char* const kNoSos = "Reference file has no SOS (start of scan) marker -- not a usable JPEG.";

// ---- Reference header -------------------------------------------------------

TEST(ReferenceHeader, EveryPhotoEndsAtItsMainImageSos) {
  for (const auto& facts : korvel_test::all_photos()) {
    const Bytes file = korvel_test::read_photo(facts.name);
    const Bytes header = load_reference_header(korvel_test::photo_path(facts.name));
    // The manifest's `sos_end` is the offset just behind the SOS segment, so the header is the
    // file's own beginning, byte for byte, without any scan data.
    const Bytes expected(file.begin(), file.begin() + facts.sos_end);
    EXPECT_EQ(header, expected) << "case: " << facts.name << " header length " << header.size();
    EXPECT_EQ(is_progressive_header(header), facts.progressive) << "case: " << facts.name;
  }
}

TEST(ReferenceHeader, RawContainersYieldTheLargestPreviewsHeader) {
  struct Case {
    const char* name;
    // `start` and `sos_end` are offsets in the container file, not in the preview. In each of the
    // three cases they lie 589 bytes apart, which is the length of the header that must come out.
    std::int64_t start, length, sos_end;
  };
  const Case cases[] = {
      {"canon_powershot_g2_crw0304.crw", 2712878, 27980, 2713467},
      {"canon_powershot_s40_crw0119.crw", 3367696, 66179, 3368285},
      {"canon_eos_r6_pruned.cr3", 102176, 389450, 102765},
  };
  for (const Case& c : cases) {
    const Bytes file = jpeg_repair::read_file(korvel_test::raw_path(c.name));
    const auto span = find_largest_embedded_jpeg(file);
    ASSERT_TRUE(span) << "case: " << c.name;
    // The end of a span is exclusive, so start plus length is the first byte behind the preview's
    // EOI.
    EXPECT_EQ(*span, (EmbeddedSpan{c.start, c.start + c.length})) << "case: " << c.name;
    const Bytes header = load_reference_header_from_raw_container(korvel_test::raw_path(c.name));
    EXPECT_EQ(header, Bytes(file.begin() + c.start, file.begin() + c.sos_end)) << "case: " << c.name;
  }
}

TEST(ReferenceHeader, LoaderFailures) {
  korvel_test::TempDir dir;
  // A file that cannot be opened is a FileError from both loaders, apart from the messages about
  // content below.
  EXPECT_THROW(load_reference_header(dir / "missing.jpg"), FileError);
  EXPECT_THROW(load_reference_header_from_raw_container(dir / "missing.raw"), FileError);

  // The container does hold an SOI, but no EOI follows it, and a span needs both.
  korvel_test::write_bytes(dir / "no_span.raw", cat({Bytes(100, 7), kSoi, Bytes(50, 1)}));
  EXPECT_EQ(message_of([&] { load_reference_header_from_raw_container(dir / "no_span.raw"); }),
            "No embedded JPEG preview found in this reference RAW file.");
  korvel_test::write_bytes(dir / "garbage.jpg", korvel_test::random_bytes(1000, 3));
  EXPECT_EQ(message_of([&] { load_reference_header(dir / "garbage.jpg"); }), kNoSoi);

  // The walk of a RAW preview runs on into the rest of the file: a preview
  // without an SOS fails with the reference walk's message.
  korvel_test::write_bytes(dir / "no_sos.raw",
                           cat({Bytes(10, 0), kSoi, segment(0xE0, Bytes(20, 0)), kEoi, Bytes(4, 0)}));
  EXPECT_EQ(message_of([&] { load_reference_header_from_raw_container(dir / "no_sos.raw"); }), kNoSos);
}

TEST(ReferenceHeader, ExtractionCases) {
  const Bytes app0 = segment(0xE0, Bytes(14, 0x41));
  const Bytes scan = sos({{1, 0, 0}});
  // This thumbnail has an SOS of its own. If the walk did not skip the nested image as a whole,
  // the header would end at the thumbnail's scan.
  const Bytes thumb = cat({kSoi, segment(0xDB, Bytes(65, 1)), sos({{1, 0, 0}}), Bytes{1, 2, 3}, kEoi});
  struct Case {
    std::string name;
    Bytes data;
    std::int64_t start;
    std::string error;      // empty: success
    std::size_t end = 0;    // header end on success
  };
  // With an APP0 of 18 bytes and a scan segment of 10, the header ends at 2 + 18 + 10 = 30 and
  // leaves the four bytes of scan data and EOI behind.
  const Bytes plain = cat({kSoi, app0, scan, Bytes{0x12, 0x34}, kEoi});
  const Bytes nested = cat({kSoi, app0, thumb, Bytes{0, 0}, scan, Bytes{9, 9}});
  // EOI and RST0 carry no length field. Reading the bytes behind them as a length would throw the
  // walk off the real SOS; the two bytes 00 11 between them are no marker and are passed over as
  // well.
  const Bytes eoi_first = cat({kSoi, kEoi, Bytes{0x00, 0x11}, Bytes{0xFF, 0xD0}, scan});
  // The SOS declares 256 bytes and only two follow its length field, so the header is clipped to
  // the eight bytes there are.
  const Bytes long_sos = cat({kSoi, Bytes{0xFF, 0xDA, 0x01, 0x00, 0x01, 0x02}});
  // A cut length field means a truncated SOS only if the marker is an SOS; on another segment the
  // walk just runs out and reports that no SOS was found. In the last case length 0 moves the walk
  // two bytes and length 1 three, onto leftover bytes that it passes over until the scan at offset
  // 11.
  const std::vector<Case> cases{
      {"empty", {}, 0, kNoSoi},
      {"one byte", {0xFF}, 0, kNoSoi},
      {"not an SOI", {0xFF, 0xD9, 0xFF, 0xDA, 0, 8}, 0, kNoSoi},
      {"negative start", plain, -1, kNoSoi},
      {"start past the end", plain, static_cast<std::int64_t>(plain.size()), kNoSoi},
      {"SOI alone", kSoi, 0, kNoSos},
      {"standalone markers only", cat({kSoi, Bytes{0x00, 0xFF, 0x01, 0xFF, 0xD3, 0x55, 0xFF, 0xD9}}), 0, kNoSos},
      {"SOS as last two bytes", cat({kSoi, app0, Bytes{0xFF, 0xDA}}), 0, kSosTruncated},
      {"SOS as last three bytes", cat({kSoi, app0, Bytes{0xFF, 0xDA, 0x00}}), 0, kSosTruncated},
      {"length field cut off", cat({kSoi, Bytes{0xFF, 0xE1, 0x00}}), 0, kNoSos},
      {"segment runs past the end", cat({kSoi, Bytes{0xFF, 0xE1, 0x40, 0x00, 1, 2, 3}}), 0, kNoSos},
      {"nested image without EOI", cat({kSoi, app0, kSoi, segment(0xC4, Bytes(5, 0)), scan}), 0, kNoEoi},
      {"plain", plain, 0, "", app0.size() + scan.size() + 2},
      {"nested image skipped to its EOI", nested, 0, "", nested.size() - 2},
      {"EOI and RST before the SOS are stepped over", eoi_first, 0, "", eoi_first.size()},
      {"SOS longer than the data ends with the data", long_sos, 0, "", long_sos.size()},
      {"length 0 and 1 segments", cat({kSoi, Bytes{0xFF, 0xE0, 0x00, 0x00}, Bytes{0xFF, 0xE1, 0x00, 0x01, 0x00}, scan}), 0, "", 2 + 4 + 5 + scan.size()},
  };
  for (const Case& c : cases) {
    // `end` means something only for a success, so an error case is finished once its message is
    // compared.
    if (!c.error.empty()) {
      EXPECT_EQ(message_of([&] { extract_reference_header(c.data, c.start); }), c.error) << "case: " << c.name;
      continue;
    }
    // Declared outside the macro so that the comparison below can use it; if the call throws, it
    // stays empty and the comparison fails too.
    Bytes header;
    EXPECT_NO_THROW(header = extract_reference_header(c.data, c.start)) << "case: " << c.name;
    EXPECT_EQ(header, Bytes(c.data.begin() + c.start, c.data.begin() + static_cast<std::ptrdiff_t>(c.end)))
        << "case: " << c.name;
  }

  // A start inside a container: the header begins there.
  const Bytes container = cat({Bytes(33, 0xAB), plain});
  // Offset 33 is where the SOI stands behind the filler. The result holds none of the filler and
  // equals the header taken from the bare image.
  EXPECT_EQ(extract_reference_header(container, 33), extract_reference_header(plain, 0));
}

TEST(EmbeddedJpeg, LargestSpan) {
  // The four marker bytes are part of `length`, so it must be at least 4. The filler 0x11 cannot
  // form a marker, which leaves exactly one SOI and one EOI per image.
  auto image = [](std::size_t length) {  // an SOI..EOI run of exactly `length` bytes
    return cat({kSoi, Bytes(length - 4, 0x11), kEoi});
  };
  struct Case {
    std::string name;
    Bytes data;
    std::optional<EmbeddedSpan> expected;
  };
  // The first EOI behind an SOI closes the span. With a thumbnail inside, the outer image
  // therefore ends at 2 + 10 + 2 + 10 + 2 = 26, which still beats the separate image of 20 bytes.
  // In the case of 100 and 900 the second image starts at 3 + 100 + 7 = 110 and ends at 1010. On a
  // tie the earlier span stays.
  const std::vector<Case> cases{
      {"empty", {}, std::nullopt},
      {"no SOI", Bytes(50, 0xFF), std::nullopt},
      {"SOI without EOI", cat({Bytes(5, 0), kSoi, Bytes(40, 1)}), std::nullopt},
      {"EOI right after SOI does not count", Bytes{0xFF, 0xD8, 0xD9}, std::nullopt},
      {"100 and 900", cat({Bytes(3, 0), image(100), Bytes(7, 0), image(900)}), EmbeddedSpan{110, 1010}},
      {"900 and 100", cat({image(900), image(100)}), EmbeddedSpan{0, 900}},
      {"equal lengths: the earlier", cat({Bytes(1, 0), image(64), image(64)}), EmbeddedSpan{1, 65}},
      {"thumbnail inside ends the span",
       cat({kSoi, Bytes(10, 2), kSoi, Bytes(10, 3), kEoi, Bytes(30, 4), kEoi, image(20)}),
       EmbeddedSpan{0, 26}},
      {"a trailing SOI without EOI keeps earlier spans", cat({image(20), kSoi, Bytes(100, 5)}),
       EmbeddedSpan{0, 20}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_largest_embedded_jpeg(c.data), c.expected) << "case: " << c.name;
}

TEST(ProgressiveHeader, MainFrameMarkerDecides) {
  // Serves twice: as a progressive thumbnail inside an APP1 payload, and further down for its
  // bytes 2 and 3, the FF C2 pair that is searched for in a real photo.
  const Bytes thumb_sof2 = cat({kSoi, sof(8, 8, {{1, 1, 1, 0}}, 0xC2), kEoi});
  // What counts is whether FF C2 stands where the walk expects a marker. In the last case the APP1
  // declares 64 bytes, so the walk leaves the data and the pair within it is not seen.
  const std::pair<const char*, std::pair<Bytes, bool>> cases[] = {
      {"empty", {{}, false}},
      {"SOF0", {cat({kSoi, sof(8, 8, {{1, 1, 1, 0}})}), false}},
      {"SOF2", {cat({kSoi, sof(8, 8, {{1, 1, 1, 0}}, 0xC2)}), true}},
      {"SOF6 is not progressive", {cat({kSoi, sof(8, 8, {{1, 1, 1, 0}}, 0xC6)}), false}},
      {"SOF2 after tables", {cat({kSoi, segment(0xDB, Bytes(65, 1)), sof(8, 8, {{1, 1, 1, 0}}, 0xC2)}), true}},
      {"FF C2 inside an APP payload", {cat({kSoi, segment(0xE1, {0x10, 0xFF, 0xC2, 0x00}), sof(8, 8, {{1, 1, 1, 0}})}), false}},
      {"progressive thumbnail inside APP1", {cat({kSoi, segment(0xE1, thumb_sof2), sof(8, 8, {{1, 1, 1, 0}})}), false}},
      {"FF C2 where a marker stands", {Bytes{0x00, 0xFF, 0xC2}, true}},
      {"FF C2 inside a segment running past the end", {cat({kSoi, Bytes{0xFF, 0xE1, 0x00, 0x40, 0xFF, 0xC2, 0, 0}}), false}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(is_progressive_header(c.first), c.second) << "case: " << name;
  // The real photo that carries FF C2 in its maker notes.
  const Bytes sony = load_reference_header(korvel_test::photo_path("sony_slta57_dsc8833_padded.jpg"));
  // Makes sure the photo really contains the pair; without it the check below would prove nothing
  // about skipping payloads.
  EXPECT_NE(std::search(sony.begin(), sony.end(), thumb_sof2.begin() + 2, thumb_sof2.begin() + 4), sony.end());
  EXPECT_FALSE(is_progressive_header(sony));
}

// ---- Layout of the real photos ---------------------------------------------

TEST(Layout, RealPhotos) {
  for (const auto& facts : korvel_test::all_photos()) {
    const Bytes header = load_reference_header(korvel_test::photo_path(facts.name));
    const auto layout = JpegLayout::try_build(header);
    // Stops the test here, because the lines below dereference the layout.
    ASSERT_TRUE(layout) << "case: " << facts.name;
    EXPECT_EQ(layout->width, facts.width) << "case: " << facts.name;
    EXPECT_EQ(layout->height, facts.height) << "case: " << facts.name;
    EXPECT_EQ(layout->restart_interval, facts.restart_interval) << "case: " << facts.name;
    ASSERT_EQ(static_cast<int>(layout->components.size()), facts.components) << "case: " << facts.name;
    // Expected sampling factors of the first component, horizontal then vertical. A subsampling
    // name that is not listed makes `at` throw instead of slipping through unchecked.
    const std::map<std::string, std::pair<int, int>> luma{
        {"4:2:0", {2, 2}}, {"4:2:2", {2, 1}}, {"4:4:4", {1, 1}}, {"grey", {1, 1}}};
    EXPECT_EQ(layout->components[0].h, luma.at(facts.subsampling).first) << "case: " << facts.name;
    EXPECT_EQ(layout->components[0].v, luma.at(facts.subsampling).second) << "case: " << facts.name;
    for (std::size_t i = 1; i < layout->components.size(); ++i) {
      EXPECT_EQ(layout->components[i].h, 1) << "case: " << facts.name;
      EXPECT_EQ(layout->components[i].v, 1) << "case: " << facts.name;
    }
    // Follows from the checks above: the other components all have factors of 1, so the first one
    // sets the maximum.
    EXPECT_EQ(layout->h_max, layout->components[0].h) << "case: " << facts.name;
    EXPECT_EQ(layout->total_mcus, layout->mcus_per_line * layout->mcu_lines) << "case: " << facts.name;
    // Rounds up to whole MCUs, each 8 times the largest horizontal factor wide. For a width of 100
    // and a factor of 2 this is (100 + 15) / 16 = 7.
    EXPECT_EQ(layout->mcus_per_line, (facts.width + 8 * layout->h_max - 1) / (8 * layout->h_max));
    ASSERT_TRUE(layout->scan_components) << "case: " << facts.name;
    // The first scan of a progressive file may hold fewer components than the frame, so only
    // baseline files pin this count.
    EXPECT_EQ(static_cast<int>(layout->scan_components->size()),
              facts.progressive ? static_cast<int>(layout->scan_components->size()) : facts.components)
        << "case: " << facts.name;
    // Every table the scan names is there, and every quantization table
    // the frame names has its 64 values.
    if (!facts.progressive) {
      // Progressive files are left out because their opening DC scan needs no AC table, and one
      // may be defined only later in the file.
      for (const ScanComponent& s : *layout->scan_components) {
        EXPECT_TRUE(layout->dc_lookup.count(s.dc_table)) << "case: " << facts.name;
        EXPECT_TRUE(layout->ac_lookup.count(s.ac_table)) << "case: " << facts.name;
      }
    }
    for (const FrameComponent& c : layout->components) {
      ASSERT_TRUE(layout->dqt.count(c.tq)) << "case: " << facts.name;
      EXPECT_EQ(layout->dqt.at(c.tq).size(), 64u) << "case: " << facts.name;
    }
    EXPECT_EQ(header_dimensions(header), (std::pair{facts.width, facts.height})) << "case: " << facts.name;
  }
}

TEST(Layout, PhoneThumbnailTablesAreNotTheMainImages) {
  // The iPhone 6 header holds a thumbnail with its own SOF inside APP1, but
  // the parsers step over APP1 by its length and read the main frame.
  const Bytes header = load_reference_header(korvel_test::photo_path("iphone6_hdr_off.jpg"));
  const auto frame = parse_sof(header);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 3264);
  EXPECT_EQ(frame->height, 2448);
}

// ---- Hand-made layouts -----------------------------------------------------

TEST(Layout, SmallFourTwoZeroFrame) {
  const Bytes header = small_header();
  const JpegLayout layout(header);
  EXPECT_EQ(layout.width, 100);
  EXPECT_EQ(layout.height, 75);
  EXPECT_EQ(layout.h_max, 2);
  EXPECT_EQ(layout.v_max, 2);
  // Factors of 2 make an MCU 16 x 16 pixels. 100 / 16 is 6.25 and rounds up to 7, 75 / 16 is about
  // 4.7 and rounds up to 5, and together they give 35 MCUs.
  EXPECT_EQ(layout.mcus_per_line, 7);
  EXPECT_EQ(layout.mcu_lines, 5);
  EXPECT_EQ(layout.total_mcus, 35);
  EXPECT_EQ(layout.restart_interval, 7);
  int blocks = 0;
  for (const ScanComponent& s : *layout.scan_components) blocks += layout.by_id.at(s.selector).h * layout.by_id.at(s.selector).v;
  // Blocks in one MCU: 2 x 2 for the first component and one for each of the other two.
  EXPECT_EQ(blocks, 6);
  // The tables are kept by id, and since all components share id 0 there is one of each kind, not
  // one per component.
  EXPECT_EQ(layout.dc_lookup.size(), 1u);
  EXPECT_EQ(layout.ac_lookup.size(), 1u);
  ASSERT_EQ(layout.dqt.at(0).size(), 64u);
  EXPECT_EQ(layout.dqt.at(0)[63], 64);
}

TEST(Layout, ConstructionOutcomes) {
  const Bytes tables = segment(0xC4, dht_table(0, 0, kLumDcCounts, kLumDcSymbols));
  std::array<std::uint8_t, 16> overflow{};
  // One bit has only two values, so a third code of length 1 cannot exist.
  overflow[0] = 3;  // three codes of length 1
  struct Case {
    std::string name;
    Bytes header;
    bool builds;
    std::int64_t total_mcus = 0;
  };
  // A frame whose largest factor is 0 has no MCU size to divide by, so it must be refused, while a
  // single 0 beside a larger factor is harmless. There the maxima are 2 and 1, an MCU is 16 x 8,
  // and 32 x 16 pixels give 2 x 2 = 4. A side of 0 pixels still builds, with 0 MCUs. The largest
  // frame has 8192 MCUs per side.
  const std::vector<Case> cases{
      {"no SOF", cat({kSoi, tables, sos({{1, 0, 0}})}), false},
      {"no components", cat({kSoi, sof(16, 16, {}), sos({})}), false},
      {"all h zero", cat({kSoi, sof(16, 16, {{1, 0, 1, 0}, {2, 0, 2, 0}}), sos({{1, 0, 0}})}), false},
      {"all v zero", cat({kSoi, sof(16, 16, {{1, 1, 0, 0}, {2, 2, 0, 0}}), sos({{1, 0, 0}})}), false},
      {"one zero factor beside larger ones", cat({kSoi, sof(32, 16, {{1, 2, 1, 0}, {2, 0, 1, 0}}), sos({{1, 0, 0}})}), true, 4},
      {"width zero", cat({kSoi, sof(0, 16, {{1, 1, 1, 0}}), sos({{1, 0, 0}})}), true, 0},
      {"height zero", cat({kSoi, sof(16, 0, {{1, 1, 1, 0}}), sos({{1, 0, 0}})}), true, 0},
      {"largest frame", cat({kSoi, sof(65535, 65535, {{1, 1, 1, 0}})}), true, 8192LL * 8192LL},
      {"no SOS is allowed", cat({kSoi, sof(16, 8, {{1, 1, 1, 0}})}), true, 2},
      {"overflowing DHT counts", cat({kSoi, segment(0xC4, dht_table(0, 0, overflow, {1, 2, 3})), sof(8, 8, {{1, 1, 1, 0}}), sos({{1, 0, 0}})}), false},
      {"SOS cut short", cat({kSoi, sof(8, 8, {{1, 1, 1, 0}}), Bytes{0xFF, 0xDA, 0x00, 0x08, 0x03, 1}}), false},
      {"DHT cut short", cat({kSoi, sof(8, 8, {{1, 1, 1, 0}}), Bytes{0xFF, 0xC4, 0x00, 0x20, 0x00, 0, 1}}), false},
      {"SOF2 parses like SOF0", cat({kSoi, sof(24, 8, {{1, 1, 1, 0}}, 0xC2), sos({{1, 0, 0}})}), true, 3},
  };
  for (const Case& c : cases) {
    const auto layout = JpegLayout::try_build(c.header);
    EXPECT_EQ(layout.has_value(), c.builds) << "case: " << c.name;
    if (!c.builds) {
      // The constructor and `try_build` must agree: what one reports as an empty optional, the
      // other throws.
      EXPECT_THROW(JpegLayout{c.header}, HeaderParseError) << "case: " << c.name;
    } else if (layout) {
      // Checked only when a layout exists, so a case that wrongly fails to build is reported above
      // and not dereferenced here.
      EXPECT_EQ(layout->total_mcus, c.total_mcus) << "case: " << c.name;
    }
  }
  // Ns of 0 is an empty list, not absent.
  const auto empty_scan = parse_sos_components(cat({kSoi, sos({})}));
  ASSERT_TRUE(empty_scan);
  EXPECT_TRUE(empty_scan->empty());
  // Without an SOS the result is absent, which callers can tell from the empty list above.
  EXPECT_FALSE(parse_sos_components(cat({kSoi, sof(8, 8, {{1, 1, 1, 0}})})));
}

// ---- Huffman tables ----------------------------------------------------------

TEST(Huffman, AnnexKCodesAndLookupRanges) {
  const HuffmanTables tables = parse_dht(small_header());
  ASSERT_EQ(tables.size(), 2u);
  // Tables are keyed by class and id: class 0 is DC, class 1 is AC.
  const CodeTable& dc = tables.at({0, 0});
  const CodeTable& ac = tables.at({1, 0});
  ASSERT_EQ(dc.codes.size(), 12u);
  ASSERT_EQ(ac.codes.size(), 162u);
  struct Case {
    const char* table;
    int length;
    std::uint32_t code;
    std::uint8_t symbol;
  };
  // Codes are canonical: the next one is the last plus 1, with a zero bit appended for each step
  // in length. After the DC code 00 comes 01, which becomes 010 at length 3; the five codes of
  // that length end with 110, then 111 becomes 1110 at length 4.
  const Case cases[] = {
      {"lum DC", 2, 0b00, 0},         {"lum DC", 3, 0b010, 1},      {"lum DC", 3, 0b110, 5},
      {"lum DC", 4, 0b1110, 6},       {"lum DC", 5, 0b11110, 7},    {"lum DC", 9, 0b111111110, 11},
      {"lum AC", 2, 0b00, 0x01},      {"lum AC", 2, 0b01, 0x02},    {"lum AC", 3, 0b100, 0x03},
      {"lum AC", 4, 0b1010, 0x00},    {"lum AC", 4, 0b1011, 0x04},  {"lum AC", 11, 0b11111111001, 0xF0},
      {"lum AC", 16, 0xFFFE, 0xFA},   {"lum AC", 15, 0b111111111000000, 0x82},
  };
  for (const Case& c : cases) {
    const CodeTable& t = std::string(c.table) == "lum DC" ? dc : ac;
    EXPECT_EQ(t.find(c.length, c.code), c.symbol) << "case: " << c.table << " len " << c.length << " code " << c.code;
  }
  // 01 is only the beginning of the longer code 010 and must not be found as a code itself.
  EXPECT_FALSE(dc.find(2, 1));
  // The table has no code of length 1, so a single zero bit matches nothing.
  EXPECT_FALSE(dc.find(1, 0));
  EXPECT_FALSE(ac.find(16, 0xFFFF)) << "the all-ones code is never assigned by a standard table";

  const FastLookupTable dc_fast = build_fast_lookup(dc);
  const FastLookupTable ac_fast = build_fast_lookup(ac);
  // One entry for each value of the next 16 bits, so a decoder finds symbol and code length in a
  // single step.
  ASSERT_EQ(dc_fast.size(), 65536u);
  struct Range {
    const char* table;
    std::uint32_t first, last;
    int symbol, length;  // length 0: empty
  };
  // A code of length n owns every entry that begins with its bits, 2^(16 - n) in a row. The DC
  // code 010 fills 0x4000 to 0x5FFF, and the 9-bit code 111111110 fills the 128 entries from
  // 0xFF00. Entries from 0xFF80 on belong to no DC code and stay empty.
  const Range ranges[] = {
      {"lum DC", 0x0000, 0x3FFF, 0, 2},  {"lum DC", 0x4000, 0x5FFF, 1, 3},
      {"lum DC", 0xC000, 0xDFFF, 5, 3},  {"lum DC", 0xE000, 0xEFFF, 6, 4},
      {"lum DC", 0xFF00, 0xFF7F, 11, 9}, {"lum DC", 0xFF80, 0xFFFF, 0, 0},
      {"lum AC", 0x0000, 0x3FFF, 0x01, 2}, {"lum AC", 0xA000, 0xAFFF, 0x00, 4},
      {"lum AC", 0xFFFE, 0xFFFE, 0xFA, 16}, {"lum AC", 0xFFFF, 0xFFFF, 0, 0},
  };
  for (const Range& r : ranges) {
    const FastLookupTable& t = std::string(r.table) == "lum DC" ? dc_fast : ac_fast;
    for (std::uint32_t i = r.first; i <= r.last; ++i) {
      ASSERT_EQ(fast_lookup_length(t[i]), r.length) << "case: " << r.table << " entry " << i;
      // Emptiness shows in the length alone, because 0 is a valid symbol; for an empty entry the
      // symbol is therefore not compared.
      if (r.length) {
        ASSERT_EQ(fast_lookup_symbol(t[i]), r.symbol) << "case: " << r.table << " entry " << i;
      }
    }
  }
}

TEST(Huffman, TableEdgeCases) {
  // All-ones length-16 code: fifteen lengths of one code, then two codes of
  // length 16 fill the code space exactly.
  std::array<std::uint8_t, 16> full{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2};
  Bytes symbols;
  // Each symbol equals its position in the table, so the last of the 17 codes must yield 16.
  for (int i = 0; i < 17; ++i) symbols.push_back(static_cast<std::uint8_t>(i));
  const auto full_tables = parse_dht(cat({kSoi, segment(0xC4, dht_table(1, 3, full, symbols))}));
  const CodeTable& t = full_tables.at({1, 3});
  EXPECT_EQ(t.find(16, 0xFFFF), 16);
  const FastLookupTable fast = build_fast_lookup(t);
  EXPECT_EQ(fast_lookup_length(fast[0xFFFF]), 16);
  EXPECT_EQ(fast_lookup_symbol(fast[0xFFFF]), 16);
  EXPECT_EQ(fast_lookup_length(fast[0xFFFE]), 16);
  EXPECT_EQ(fast_lookup_symbol(fast[0xFFFE]), 15);
  // Even the entries for symbol 0 are not zero, since an entry also carries the code length. A
  // zero here would be a gap in the code space.
  for (std::uint32_t i = 0; i < 65536; ++i) ASSERT_NE(fast[i], 0) << "entry " << i;

  // One code too many: the last code's range runs past the table.
  full[15] = 3;
  // The symbol list grows along with the count, so the segment itself is well formed and only the
  // code space is exceeded.
  symbols.push_back(17);
  // The parser accepts the table; it is the building of the lookup that refuses it. The same split
  // holds for the maximal counts below.
  const auto over = parse_dht(cat({kSoi, segment(0xC4, dht_table(0, 0, full, symbols))}));
  EXPECT_THROW(build_fast_lookup(over.at({0, 0})), HeaderParseError);
  // Maximal counts are parsed without overflowing the code arithmetic.
  std::array<std::uint8_t, 16> huge;
  huge.fill(255);
  const auto huge_tables = parse_dht(cat({kSoi, segment(0xC4, dht_table(0, 1, huge, Bytes(16 * 255, 9)))}));
  // 16 lengths with 255 codes each make 4080 codes, all kept by the parser.
  EXPECT_EQ(huge_tables.at({0, 1}).codes.size(), 16u * 255u);
  EXPECT_THROW(build_fast_lookup(huge_tables.at({0, 1})), HeaderParseError);

  // Later tables with the same class and id win; class 2 is kept by the
  // parser but dropped by the layout; a DHT after the SOS is never seen.
  const Bytes header = cat({kSoi, segment(0xC4, dht_table(0, 0, kLumDcCounts, kLumDcSymbols)),
                            sof(8, 8, {{1, 1, 1, 0}}),
                            segment(0xC4, cat({dht_table(0, 0, kChromDcCounts, kLumDcSymbols),
                                               dht_table(2, 5, kLumDcCounts, kLumDcSymbols)})),
                            sos({{1, 0, 0}}), segment(0xC4, dht_table(1, 1, kLumDcCounts, kLumDcSymbols))});
  const HuffmanTables parsed = parse_dht(header);
  // The two are DC table 0 and the one of class 2. The AC table 1 behind the SOS would have made
  // three.
  ASSERT_EQ(parsed.size(), 2u);
  // This lookup alone proves nothing, as both DC tables give 0 for 00. The next one decides: the
  // luminance table has a single code of length 2, the chrominance table has three, up to 10.
  EXPECT_EQ(parsed.at({0, 0}).find(2, 0), 0);
  EXPECT_EQ(parsed.at({0, 0}).find(2, 2), 2) << "the chrominance DC table replaced the luminance one";
  EXPECT_TRUE(parsed.count({2, 5}));
  const JpegLayout layout(header);
  // Only classes 0 and 1 reach the layout, so the class 2 table shows up in neither map.
  EXPECT_EQ(layout.dc_lookup.size(), 1u);
  EXPECT_TRUE(layout.ac_lookup.empty());
}

// ---- Other parsers -----------------------------------------------------------

TEST(Parsers, DriAndDqt) {
  // The high half of the first byte selects 16-bit values, the low half is table id 0. Each value
  // is stored high byte first, so number i reads as i * 256 + 128 and the last one as 0x3F80.
  Bytes sixteen_bit{0x10};
  for (int i = 0; i < 64; ++i) {
    sixteen_bit.push_back(static_cast<std::uint8_t>(i));
    sixteen_bit.push_back(0x80);
  }
  // 8-bit values for table id 3, falling from 200 to 200 - 63 = 137.
  Bytes eight_bit{0x03};
  for (int i = 0; i < 64; ++i) eight_bit.push_back(static_cast<std::uint8_t>(200 - i));
  // Both tables share one DQT segment, so the parser has to get the size of the first one right to
  // find the second. The DRI and DQT behind the SOS are decoys: reading them would change the
  // interval to 9 and overwrite table 0 with zeros.
  const Bytes header = cat({kSoi, dri(0x1234), segment(0xDB, cat({sixteen_bit, eight_bit})),
                            sof(8, 8, {{1, 1, 1, 0}}), sos({{1, 0, 0}}), dri(9),
                            segment(0xDB, Bytes(65, 0))});
  EXPECT_EQ(parse_dri(header), 0x1234);
  const QuantTables q = parse_dqt(header);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q.at(0)[0], 0x0080);
  EXPECT_EQ(q.at(0)[63], 0x3F80);
  EXPECT_EQ(q.at(3)[0], 200);
  EXPECT_EQ(q.at(3)[63], 137);

  EXPECT_EQ(parse_dri(cat({kSoi, sos({{1, 0, 0}}), dri(5)})), 0) << "a DRI after the SOS is never seen";
  // A header without a DRI gives 0, the same as one whose DRI comes too late.
  EXPECT_EQ(parse_dri(cat({kSoi, sof(8, 8, {{1, 1, 1, 0}})})), 0);
  // The segment declares two payload bytes and the data ends after one; half an interval is an
  // error, not a value.
  EXPECT_THROW(parse_dri(cat({kSoi, Bytes{0xFF, 0xDD, 0x00, 0x04, 0x01}})), HeaderParseError);

  // An 8-bit table cut short keeps the values present; a 16-bit one fails.
  const Bytes cut8 = cat({kSoi, Bytes{0xFF, 0xDB, 0x00, 0x43, 0x01, 5, 6, 7}});
  const QuantTables partial = parse_dqt(cut8);
  ASSERT_TRUE(partial.count(1));
  EXPECT_EQ(partial.at(1), (std::vector<std::uint16_t>{5, 6, 7}));
  // The length 0x83 is 131, room for 64 values of two bytes. The three bytes present end in the
  // middle of the second value.
  const Bytes cut16 = cat({kSoi, Bytes{0xFF, 0xDB, 0x00, 0x83, 0x11, 5, 6, 7}});
  EXPECT_THROW(parse_dqt(cut16), HeaderParseError);
}

TEST(Parsers, NestedImageBetweenSegmentsIsReadAsPartOfTheHeader) {
  // The parsers step over a nested SOI as two bytes, so the segments of an
  // image standing before the header's own SOF are read as the header's.
  const Bytes inner = cat({kSoi, dri(3), sof(16, 24, {{7, 1, 1, 0}}), sos({{7, 0, 0}}), Bytes{1, 2}, kEoi});
  // The walk of the parsers stops at the inner SOS, so the outer interval of 11 and the 640 x 480
  // frame are not reached. `extract_reference_header` differs: it skips a nested image to its EOI
  // when it looks for the end of the header.
  const Bytes header = cat({kSoi, inner, dri(11), sof(640, 480, {{1, 2, 1, 0}}), sos({{1, 1, 1}})});
  const auto frame = parse_sof(header);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 16);
  EXPECT_EQ(frame->components.at(0).id, 7);
  EXPECT_EQ(parse_dri(header), 3);
  EXPECT_EQ(parse_sos_components(header)->at(0).selector, 7);
  EXPECT_EQ(header_dimensions(header), (std::pair{16, 24}));
}

TEST(Parsers, WithHeight) {
  const Bytes header = small_header(100, 75);
  // Both bytes of 0x1234 differ from those of 75, which is 00 4B, so a correct patch changes
  // exactly two bytes. A height below 256 would change only one.
  const Bytes taller = with_height(header, 0x1234);
  // The loop below indexes both buffers with the same position, so their sizes must match first.
  ASSERT_EQ(taller.size(), header.size());
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < header.size(); ++i)
    if (taller[i] != header[i]) changed.push_back(i);
  EXPECT_EQ(changed.size(), 2u);
  EXPECT_EQ(header_dimensions(taller), (std::pair{100, 0x1234}));
  // Patching takes the whole range of the 16-bit field, 0 and 65535 included. The narrower limits
  // for a usable photo belong to the header check, not to this function.
  EXPECT_EQ(header_dimensions(with_height(header, 0)), (std::pair{100, 0}));
  EXPECT_EQ(header_dimensions(with_height(header, 65535)), (std::pair{100, 65535}));

  const Bytes sof_segment = sof(8, 8, {{1, 1, 1, 0}});
  struct Case {
    std::string name;
    Bytes header;
    std::int64_t height;
    std::string message;
  };
  // An empty message means that some RepairError is expected but its wording is left open.
  const std::vector<Case> cases{
      {"no SOF", cat({kSoi, sos({{1, 0, 0}})}), 10, "No SOF segment found in this header."},
      {"empty", {}, 10, "No SOF segment found in this header."},
      {"SOF cut at eight bytes", cat({kSoi, Bytes(sof_segment.begin(), sof_segment.begin() + 8)}), 10,
       "Malformed SOF segment."},
      {"length field cut before the SOF", cat({kSoi, Bytes{0xFF, 0xE0, 0x00}}), 10, "Malformed header segment."},
      {"height too large", header, 65536, ""},
      {"negative height", header, -1, ""},
  };
  for (const Case& c : cases) {
    const std::string got = message_of([&] { with_height(c.header, c.height); });
    if (c.message.empty()) {
      EXPECT_NE(got, "no error") << "case: " << c.name;
      // Rules out an error of the wrong kind: `message_of` marks those with its prefix at position
      // 0.
      EXPECT_EQ(got.rfind("other exception", 0), std::string::npos) << "case: " << c.name;
    } else {
      EXPECT_EQ(got, c.message) << "case: " << c.name;
    }
  }
  // Nine bytes are enough to patch; the dimensions read the same way.
  const Bytes nine = cat({kSoi, Bytes(sof_segment.begin(), sof_segment.begin() + 9)});
  EXPECT_EQ(header_dimensions(with_height(nine, 77)), (std::pair{8, 77}));
  EXPECT_FALSE(header_dimensions(cat({kSoi, Bytes(sof_segment.begin(), sof_segment.begin() + 8)})));
}

// ---- Bad input never crashes or reads out of bounds ------------------------

// Runs every parser; only the parse error (or a RepairError from
// with_height) may come out.
void run_all_parsers(ByteView header) {
  (void)header_dimensions(header);
  (void)JpegLayout::try_build(header);
  (void)is_progressive_header(header);
  (void)find_largest_embedded_jpeg(header);
  // Each parser has a try block of its own, so an error in one does not keep the others from
  // running. The four calls above have none because they must report bad input through their
  // result; an exception from them fails the test.
  try { (void)parse_sof(header); } catch (const HeaderParseError&) {}
  try { (void)parse_sos_components(header); } catch (const HeaderParseError&) {}
  try { (void)parse_dri(header); } catch (const HeaderParseError&) {}
  try { (void)parse_dht(header); } catch (const HeaderParseError&) {}
  try { (void)parse_dqt(header); } catch (const HeaderParseError&) {}
  // 100 is a valid height, so an error here can only come from the header bytes.
  try { (void)with_height(header, 100); } catch (const RepairError&) {}
  try { (void)extract_reference_header(header, 0); } catch (const RepairError&) {}
}

TEST(BadInput, EveryPrefixOfRealHeaders) {
  // Each prefix is copied into a buffer of exactly its size, so a read past
  // the end is caught by the address sanitizer.
  for (const char* name : {"hopper_gray.jpg", "nikon_e950_444.jpg", "iphone6_hdr_off.jpg"}) {
    const Bytes header = load_reference_header(korvel_test::photo_path(name));
    const auto full = JpegLayout::try_build(header);
    ASSERT_TRUE(full) << "case: " << name;
    // Both ends count: the empty prefix and the complete header are run as well.
    for (std::size_t n = 0; n <= header.size(); ++n) {
      const Bytes prefix(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
      run_all_parsers(prefix);
    }
  }
  // The header of the small grey photo cut one byte inside the SOS payload
  // has no usable layout; the whole header has.
  const Bytes grey = load_reference_header(korvel_test::photo_path("hopper_gray.jpg"));
  // The SOS ends with three bytes for the spectral range and approximation. Removing four also
  // takes the table byte of the only component, so its entry can no longer be read.
  EXPECT_FALSE(JpegLayout::try_build(ByteView(grey).first(grey.size() - 4)));
}

TEST(BadInput, GarbageAndMutatedHeaders) {
  // The fixed seed makes each run try the same inputs, so a failure can be repeated.
  std::mt19937_64 rng(20261220);
  for (int round = 0; round < 3000; ++round) {
    Bytes data = korvel_test::random_bytes(static_cast<std::size_t>(rng() % 400), rng());
    // Marker-rich garbage reaches the segment readers far more often.
    for (auto& b : data)
      if (rng() % 4 == 0) b = 0xFF;
    // Half of the rounds get an SOI so that the reference walk gets past its first check; the
    // others exercise the parsers on data that does not start like a JPEG.
    if (data.size() >= 2 && round % 2 == 0) {
      data[0] = 0xFF;
      data[1] = 0xD8;
    }
    run_all_parsers(data);
  }
  // A real header with single bytes changed, lengths 0 and 1 among them.
  const Bytes base = small_header();
  for (std::size_t i = 0; i < base.size(); ++i) {
    // 0 and 1 are the shortest lengths when they land in a length field, while FF, D8 and DA can
    // create a marker, a nested image or an early scan in the middle of a segment.
    for (const std::uint8_t value : Bytes{0x00, 0x01, 0xFF, 0xD8, 0xDA}) {
      // A fresh copy for every value keeps the damage to one byte at a time.
      Bytes mutated = base;
      mutated[i] = value;
      run_all_parsers(mutated);
    }
  }
}

TEST(BadInput, ZeroAndOneLengthsEndEveryWalk) {
  // Lengths 0 and 1 step two or three bytes; the walks still end.
  const Bytes zero_lengths = cat({kSoi, Bytes{0xFF, 0xC4, 0x00, 0x00}, Bytes{0xFF, 0xDB, 0x00, 0x01, 0x00},
                                  Bytes{0xFF, 0xC0, 0x00, 0x00}});
  // Lengths this short leave no room for a table, so the result is empty rather than an error.
  EXPECT_TRUE(parse_dht(zero_lengths).empty());
  EXPECT_TRUE(parse_dqt(zero_lengths).empty());
  EXPECT_THROW(parse_sof(zero_lengths), HeaderParseError) << "the SOF fields lie past the end";
  EXPECT_FALSE(JpegLayout::try_build(zero_lengths));
  EXPECT_EQ(message_of([&] { extract_reference_header(zero_lengths, 0); }), kNoSos);
  Bytes ones(4000, 0);
  for (std::size_t i = 0; i + 4 <= ones.size(); i += 3) {
    ones[i] = 0xFF;
    ones[i + 1] = 0xE5;
    ones[i + 2] = 0x00;
    ones[i + 3] = 0x01;
  }
  // Without an SOI in front, extraction would stop at its first check and the walk under test
  // would not run.
  ones[0] = 0xFF;
  ones[1] = 0xD8;
  EXPECT_EQ(message_of([&] { extract_reference_header(ones, 0); }), kNoSos);
  // There is no frame segment anywhere in these bytes, so no layout can be built.
  EXPECT_FALSE(JpegLayout::try_build(ones));
}

}  // namespace
