// Repairs without a reference, held to the truth on every real photo: the
// first half or the first 90 % of the header random (length kept), and a
// random prefix of 5,003 bytes in place of the first 90 %. Where the
// photo's frame, tables and scan header lie behind the damage the repair
// must give the original's pixels exactly; where some of them are lost the
// repair either says that its header was estimated (and comes close to the
// original) or is not claimed at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/strategies/own_header.hpp"
#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
using namespace korvel_test;

// Where the main image's frame and table segments begin in an intact photo
// (the header's own segments, stepped over by their lengths).
std::size_t first_main_table_segment(const Bytes& photo) {
  std::size_t pos = 2;
  std::size_t first = 0;
  while (pos + 4 <= photo.size()) {
    const std::uint8_t code = photo[pos + 1];
    const bool table = code == 0xDB || code == 0xC4 || code == 0xDD || (code >= 0xC0 && code <= 0xC2);
    if (table && first == 0) first = pos;
    if (code == 0xDA) return first;
    pos += 2 + (std::size_t{photo[pos + 2]} << 8 | photo[pos + 3]);
  }
  throw std::runtime_error("no SOS");
}

struct Damage {
  const char* name;
  int percent;           // of the header made random
  std::size_t prefix;    // 0: the random bytes keep the length; else the new prefix's length
};

TEST(NoReferenceTruth, SurvivingHeaderRepairsEveryPhotoExactly) {
  const std::vector<Damage> damages{
      {"first half random", 50, 0}, {"first 90% random", 90, 0}, {"5,003-byte prefix for the first 90%", 90, 5003}};
  TempDir dir;
  std::uint64_t seed = 100;
  for (const auto& p : all_photos()) {
    const Bytes original = read_photo(p.name);
    const auto intact = decode_jpeg(original, DecodeMode::strict);
    ASSERT_TRUE(intact.image) << p.name;
    const std::size_t tables = first_main_table_segment(original);
    for (const Damage& d : damages) {
      const std::string label = p.name + std::string(", ") + d.name;
      const std::size_t cut = static_cast<std::size_t>(p.sos_end) * static_cast<std::size_t>(d.percent) / 100;
      const Bytes damaged = d.prefix ? replace_prefix(original, cut, d.prefix, ++seed)
                                     : overwrite_random(original, 0, cut, ++seed);
      const auto input = dir / (p.name + ".damaged");
      const auto output = dir / (p.name + ".repaired.jpg");
      write_bytes(input, damaged);
      std::filesystem::remove(output);
      const RepairResult r = repair_with_own_header(input, output);
      const std::string first_note = r.notes.empty() ? "" : r.notes.front();
      std::printf("[ report ] %s: %s -- %s\n", label.c_str(), r.repaired ? "repaired" : "not repaired",
                  first_note.c_str());
      const bool estimated = first_note.rfind("Repaired with an estimated header", 0) == 0;
      if (cut <= tables) {
        // Frame, tables and scan header all lie behind the damage.
        ASSERT_TRUE(r.repaired) << label;
        EXPECT_FALSE(estimated) << label;
      }
      if (!r.repaired) {
        EXPECT_FALSE(std::filesystem::exists(output)) << label;
        continue;
      }
      EXPECT_EQ(r.shift_used, static_cast<std::int64_t>(damaged.size() - original.size()) + p.sos_end) << label;
      const auto repaired = decode_jpeg(read_file(output), DecodeMode::strict);
      ASSERT_TRUE(repaired.image) << label;
      if (!estimated) {
        EXPECT_EQ(repaired.image->pixels, intact.image->pixels) << label;
      } else {
        // Lost parts were estimated: the note says so, and the picture is
        // close to the original (equal where the estimate was exact).
        const double db = psnr(*repaired.image, *intact.image);
        std::printf("[ report ] %s: PSNR %.2f dB%s\n", label.c_str(), db,
                    repaired.image->pixels == intact.image->pixels ? " (the original's pixels)" : "");
        EXPECT_GE(db, 30.0) << label;
      }
    }
  }
}

}  // namespace
