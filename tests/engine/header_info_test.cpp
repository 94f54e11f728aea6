// HeaderInfo, the header parsed once: every fact it holds is what the
// segment parsers read from the same bytes, and its copy at another height
// is exactly what parsing the patched header gives, for real headers, cut
// and mutated ones, and garbage.
#include "jpeg_repair/header/header_info.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/fixtures.hpp"
#include "support/jpeg_segments.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using namespace korvel_test;

// An empty string when both layouts hold the same facts, else the first
// field that differs.
std::string layout_difference(const JpegLayout& a, const JpegLayout& b) {
  if (a.width != b.width || a.height != b.height || a.precision != b.precision) return "frame";
  if (a.components != b.components || a.by_id != b.by_id) return "components";
  if (a.scan_components != b.scan_components) return "scan components";
  if (a.restart_interval != b.restart_interval) return "restart interval";
  if (a.h_max != b.h_max || a.v_max != b.v_max) return "sampling";
  if (a.mcus_per_line != b.mcus_per_line || a.mcu_lines != b.mcu_lines || a.total_mcus != b.total_mcus)
    return "MCU grid";
  if (a.dc_lookup != b.dc_lookup || a.ac_lookup != b.ac_lookup) return "Huffman tables";
  if (a.dqt != b.dqt) return "quantisation tables";
  return "";
}

// Compares the value of `header` with the answers of the byte-level parsers.
void expect_facts_of_parsers(ByteView header, const std::string& name) {
  const HeaderInfo info(header);
  EXPECT_TRUE(std::equal(info.bytes().begin(), info.bytes().end(), header.begin(), header.end()))
      << "case: " << name;
  EXPECT_EQ(info.progressive(), is_progressive_header(header)) << "case: " << name;
  EXPECT_EQ(info.dimensions(), header_dimensions(header)) << "case: " << name;
  const std::optional<JpegLayout> parsed = JpegLayout::try_build(header);
  ASSERT_EQ(info.layout() != nullptr, parsed.has_value()) << "case: " << name;
  if (parsed) {
    EXPECT_EQ(layout_difference(*info.layout(), *parsed), "") << "case: " << name;
    EXPECT_EQ(info.restart_interval(), parsed->restart_interval) << "case: " << name;
  } else {
    EXPECT_EQ(info.restart_interval(), 0) << "case: " << name;
    EXPECT_FALSE(info.final_scan()) << "case: " << name;
  }
}

// Compares the value derived by with_height with a fresh parse of the
// patched bytes, or the error with that of detail::with_height.
void expect_height_as_patched(ByteView header, std::int64_t height, const std::string& name) {
  const HeaderInfo info(header);
  std::optional<Bytes> patched;
  std::string expected_error;
  try {
    patched = with_height(header, height);
  } catch (const RepairError& e) {
    expected_error = e.what();
  }
  if (!patched) {
    try {
      (void)info.with_height(height);
      ADD_FAILURE() << "no error; case: " << name;
    } catch (const RepairError& e) {
      EXPECT_EQ(e.what(), expected_error) << "case: " << name;
    }
    return;
  }
  const HeaderInfo derived = info.with_height(height);
  const HeaderInfo fresh(*patched);
  EXPECT_TRUE(std::equal(derived.bytes().begin(), derived.bytes().end(), patched->begin(), patched->end()))
      << "case: " << name;
  EXPECT_EQ(derived.progressive(), fresh.progressive()) << "case: " << name;
  EXPECT_EQ(derived.dimensions(), fresh.dimensions()) << "case: " << name;
  ASSERT_EQ(derived.layout() != nullptr, fresh.layout() != nullptr) << "case: " << name;
  if (fresh.layout()) {
    EXPECT_EQ(layout_difference(*derived.layout(), *fresh.layout()), "") << "case: " << name;
  }
  EXPECT_EQ(derived.final_scan(), fresh.final_scan()) << "case: " << name;
  EXPECT_EQ(derived.final_sos().has_value(), fresh.final_sos().has_value()) << "case: " << name;
}

// A small complete 4:2:0 header: DQT, SOF0 (its length field `sof_length`),
// DHT, DRI, SOS.
Bytes small_header(int width, int height, int sof_length = 17) {
  Bytes dqt{0x00};
  for (int i = 0; i < 64; ++i) dqt.push_back(static_cast<std::uint8_t>(i + 1));
  Bytes frame{0xFF, 0xC0, 0, static_cast<std::uint8_t>(sof_length), 8,
              static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height),
              static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width), 3,
              1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0};
  return cat({Bytes{0xFF, 0xD8}, segment(0xDB, dqt), frame,
              segment(0xC4, cat({dht_table(0, 0, kLumDcCounts, kLumDcSymbols),
                                 dht_table(1, 0, kLumAcCounts, kLumAcSymbols)})),
              segment(0xDD, {0, 7}), segment(0xDA, {3, 1, 0x00, 2, 0x00, 3, 0x00, 0, 63, 0})});
}

TEST(HeaderValue, FactsAreTheParsersAnswers) {
  for (const PhotoFacts& facts : all_photos()) {
    const Bytes header = own_header(facts.name);
    expect_facts_of_parsers(header, facts.name);
    const HeaderInfo info(header);
    // The manifest's own facts, read independently of the parsers.
    EXPECT_EQ(info.progressive(), facts.progressive) << "case: " << facts.name;
    EXPECT_EQ(info.dimensions(), (std::pair{facts.width, facts.height})) << "case: " << facts.name;
    EXPECT_EQ(info.restart_interval(), facts.restart_interval) << "case: " << facts.name;
    ASSERT_TRUE(info.final_sos()) << "case: " << facts.name;
    EXPECT_EQ(info.final_sos()->size(), 8 + 2 * info.layout()->scan_components->size())
        << "case: " << facts.name;
    // A baseline scan covers all 64 coefficients; a progressive file opens
    // with its DC first scan.
    ASSERT_TRUE(info.final_scan()) << "case: " << facts.name;
    EXPECT_EQ(info.final_scan()->se, facts.progressive ? 0 : 63) << "case: " << facts.name;
    EXPECT_EQ(info.final_scan()->ah, 0) << "case: " << facts.name;
  }
  const Bytes real = own_header("nikon_e950_444.jpg");
  for (std::size_t n = 0; n <= real.size(); n += 7)
    expect_facts_of_parsers(ByteView(real).first(n), "prefix of " + std::to_string(n));
  std::mt19937_64 rng(20261221);
  for (int round = 0; round < 400; ++round) {
    Bytes data = random_bytes(static_cast<std::size_t>(rng() % 300), rng());
    for (auto& b : data)
      if (rng() % 4 == 0) b = 0xFF;  // marker-rich garbage reaches the segment readers
    if (data.size() >= 2) {
      data[0] = 0xFF;
      data[1] = 0xD8;
    }
    expect_facts_of_parsers(data, "garbage round " + std::to_string(round));
  }
  const Bytes base = small_header(100, 75);
  for (std::size_t i = 0; i < base.size(); ++i)
    for (const std::uint8_t value : Bytes{0x00, 0x01, 0xFF, 0xC2, 0xDA})
      expect_facts_of_parsers(
          [&] {
            Bytes m = base;
            m[i] = value;
            return m;
          }(),
          "byte " + std::to_string(i) + " set to " + std::to_string(value));
}

TEST(HeaderValue, AnotherHeightIsThePatchedHeaderParsed) {
  for (const char* name : {"nikon_e950_444.jpg", "panasonic_lc70_progressive.jpg", "iphonexr_img3580.jpg",
                           "hopper_gray.jpg"}) {
    const Bytes header = own_header(name);
    const int h = photo(name).height;
    for (const std::int64_t height : {std::int64_t{0}, std::int64_t{1}, std::int64_t{h - 16},
                                      std::int64_t{h + 16}, std::int64_t{65535}, std::int64_t{65536},
                                      std::int64_t{-1}})
      expect_height_as_patched(header, height, std::string(name) + " at " + std::to_string(height));
  }
  // A frame segment that declares fewer bytes than it holds ends before its
  // height field: the walk then reads the height bytes, and a height of
  // 0xFFDA or 0xFFC4 puts a marker there.
  for (const int sof_length : {2, 3, 4, 5, 17})
    for (const std::int64_t height : {std::int64_t{75}, std::int64_t{0xFFDA}, std::int64_t{0xFFC4}})
      expect_height_as_patched(small_header(100, 75, sof_length), height,
                               "SOF length " + std::to_string(sof_length) + " at " + std::to_string(height));
  const Bytes frame_only = cat({Bytes{0xFF, 0xD8}, Bytes{0xFF, 0xC0, 0, 17, 8, 0, 8, 0, 8}});
  for (const auto& [name, header] : std::vector<std::pair<std::string, Bytes>>{
           {"no frame", cat({Bytes{0xFF, 0xD8}, segment(0xDA, {1, 1, 0, 0, 63, 0})})},
           {"empty", {}},
           {"frame cut at eight bytes", Bytes(frame_only.begin(), frame_only.end() - 1)},
           {"frame of nine bytes", frame_only},
           {"length field cut", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}}})
    expect_height_as_patched(header, 300, name);
}

}  // namespace
