// Truth tables of tail recovery: every baseline test photo damaged in the
// ways real files are (the start encrypted in place), recovered, read back
// with libjpeg-turbo's coefficient interface and compared block by block
// and pixel by pixel with the intact photo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"
#include "support/recovered_picture.hpp"

namespace {

using jpeg_repair::ByteView;
using jpeg_repair::Bytes;
namespace detail = jpeg_repair::detail;
namespace kt = korvel_test;

// Index of the first MCU of the intact scan that begins at or after `damage`
// bytes into the file: the first one whose data survives whole.
std::int64_t first_intact_mcu(const std::string& name, std::int64_t damage) {
  const Bytes photo = kt::read_photo(name);
  const std::int64_t sos_end = kt::photo(name).sos_end;
  const detail::JpegLayout layout(kt::own_header(name));
  if (layout.restart_interval > 0) {
    // The first restart marker at or after the damage's end.
    std::int64_t interval = 0;
    for (std::int64_t i = sos_end; i + 1 < static_cast<std::int64_t>(photo.size()); ++i) {
      if (photo[static_cast<std::size_t>(i)] != 0xFF) continue;
      const std::uint8_t code = photo[static_cast<std::size_t>(i + 1)];
      if (code == 0xD9) break;
      if (code < 0xD0 || code > 0xD7) continue;
      ++interval;
      if (i >= damage) return interval * layout.restart_interval;
    }
    return layout.total_mcus;
  }
  const Bytes clean =
      detail::destuff_no_restart(ByteView(photo).subspan(static_cast<std::size_t>(sos_end)));
  std::vector<std::int64_t> raw(clean.size());
  std::int64_t r = sos_end;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    raw[i] = r;
    r += photo[static_cast<std::size_t>(r)] == 0xFF ? 2 : 1;
  }
  detail::FastBitReader reader(clean);
  std::array<int, 64> coeffs{};
  for (std::int64_t m = 0; m < layout.total_mcus; ++m) {
    const std::uint64_t bit = reader.bits_consumed();
    if (raw[static_cast<std::size_t>(bit / 8)] >= damage) return m;
    for (const auto& sc : *layout.scan_components) {
      const auto& fc = layout.by_id.at(sc.selector);
      for (int b = 0; b < fc.h * fc.v; ++b)
        detail::decode_block_fast(reader, layout.dc_lookup.at(sc.dc_table),
                                  layout.ac_lookup.at(sc.ac_table), coeffs);
    }
  }
  return layout.total_mcus;
}

struct TailCase {
  std::string photo;
  std::size_t damage;
};

std::string case_name(const TailCase& c) { return c.photo + " damaged " + std::to_string(c.damage); }

std::vector<TailCase> tail_cases() {
  std::vector<TailCase> cases;
  for (const kt::PhotoFacts& facts : kt::all_photos()) {
    if (facts.progressive || facts.components != 3) continue;
    for (std::size_t damage : {std::size_t{153605}, std::size_t{4096}, std::size_t{65536}})
      cases.push_back({facts.name, damage});
  }
  return cases;
}

// The recovered rows' colours: the DC levels of a tail decoded without
// restart markers are estimated, so this table reports how far they are
// off per photo and holds them to a PSNR over the recovered rows; with
// restart markers they are exact. Everything else is exact either way:
// every AC value, the DC differences, the grey above.
TEST(TailRecoveryTruth, RealPhotosComeBackFromTheDataAfterTheDamage) {
  kt::TempDir dir;
  std::vector<double> estimated_psnr;  // colour photos without restart markers
  for (const TailCase& c : tail_cases()) {
    const std::string name = case_name(c);
    const Bytes photo = kt::read_photo(c.photo);
    const Bytes header = kt::own_header(c.photo);
    const Bytes damaged = kt::encrypt_in_place(photo, 17, c.damage);
    const auto input = dir / "damaged.jpg";
    const auto output = dir / "out" / "recovered.jpg";
    kt::write_bytes(input, damaged);
    const std::uint64_t before = kt::file_checksum(input);

    const jpeg_repair::RepairResult result = jpeg_repair::recover_tail(header, input, output);
    ASSERT_TRUE(result.repaired) << "case: " << name << " note: "
                                 << (result.notes.empty() ? "" : result.notes.front());
    EXPECT_EQ(kt::file_checksum(input), before) << "case: " << name;
    ASSERT_EQ(result.output_path, output) << "case: " << name;
    ASSERT_EQ(result.notes.size(), 1u) << "case: " << name;
    const detail::JpegLayout layout(header);
    // Damage that ends before the scan leaves the file's own scan header:
    // the scan comes back whole from its start.
    const bool whole = static_cast<std::int64_t>(c.damage) < kt::photo(c.photo).sos_end;
    const bool restart = layout.restart_interval > 0;
    const bool exact = restart || whole;
    EXPECT_NE(result.notes.front().find(exact ? "colours are exact" : "colours were estimated"),
              std::string::npos)
        << "case: " << name << " note: " << result.notes.front();
    EXPECT_NE(result.notes.front().find("of " + jpeg_repair::format_thousands(layout.mcu_lines)),
              std::string::npos)
        << "case: " << name << " note: " << result.notes.front();

    // Where it starts.
    const detail::TailOutcome outcome = detail::recover_tail_coefficients(header, damaged);
    ASSERT_TRUE(outcome.recovery) << "case: " << name;
    const std::int64_t first = outcome.recovery->stretches.front().begin_mcu;
    EXPECT_EQ(result.shift_used, outcome.recovery->stretches.front().byte_offset) << "case: " << name;
    EXPECT_GE(*result.shift_used, whole ? kt::photo(c.photo).sos_end
                                        : static_cast<std::int64_t>(c.damage))
        << "case: " << name;
    const std::int64_t intact =
        whole ? 0 : first_intact_mcu(c.photo, static_cast<std::int64_t>(c.damage));
    if (exact) {
      EXPECT_EQ(first, intact) << "case: " << name;
    } else {
      // A few MCUs after the first intact one are given up while the
      // decode falls into step.
      EXPECT_GE(first, intact) << "case: " << name;
      EXPECT_LE(first, intact + 16) << "case: " << name;
    }

    // The file: libjpeg-turbo and ImageMagick open it at the declared size.
    const Bytes written = jpeg_repair::read_file(output);
    const auto decoded = jpeg_repair::decode_jpeg(written, jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(decoded) << "case: " << name << " error: " << decoded.error;
    EXPECT_EQ(decoded.image->width, layout.width) << "case: " << name;
    EXPECT_EQ(decoded.image->height, layout.height) << "case: " << name;
    if (kt::identify_available()) {
      EXPECT_EQ(kt::identify_size(output),
                std::to_string(layout.width) + " " + std::to_string(layout.height))
          << "case: " << name;
    }

    // Block by block against the intact photo.
    const auto original = kt::read_coefficients(photo);
    const auto recovered = kt::read_coefficients(written);
    ASSERT_TRUE(original && recovered) << "case: " << name;
    ASSERT_EQ(recovered->components.size(), original->components.size()) << "case: " << name;
    std::array<double, 3> level_error{};  // Y, Cb, Cr
    for (std::size_t ci = 0; ci < original->components.size(); ++ci) {
      const jpeg_repair::CoefficientComponent& o = original->components[ci];
      const jpeg_repair::CoefficientComponent& r = recovered->components[ci];
      ASSERT_EQ(r.blocks_wide, o.blocks_wide) << "case: " << name;
      ASSERT_EQ(r.blocks_high, o.blocks_high) << "case: " << name;
      std::optional<int> dc_offset;
      std::int64_t wrong_ac = 0;
      std::int64_t wrong_dc = 0;
      std::int64_t not_grey = 0;
      for (std::int64_t row = 0; row < o.blocks_high; ++row) {
        for (std::int64_t col = 0; col < o.blocks_wide; ++col) {
          const std::int64_t mcu = (row / o.v) * layout.mcus_per_line + col / o.h;
          const std::int16_t* ob = o.block(row, col);
          const std::int16_t* rb = r.block(row, col);
          if (mcu < first) {
            for (int i = 0; i < 64; ++i) not_grey += rb[i] != 0;
            continue;
          }
          for (int i = 1; i < 64; ++i) wrong_ac += rb[i] != ob[i];
          const int offset = rb[0] - ob[0];
          if (!dc_offset) dc_offset = offset;
          wrong_dc += offset != *dc_offset;
        }
      }
      EXPECT_EQ(not_grey, 0) << "case: " << name << " component " << ci;
      EXPECT_EQ(wrong_ac, 0) << "case: " << name << " component " << ci;
      EXPECT_EQ(wrong_dc, 0) << "case: " << name << " component " << ci;
      if (exact) {
        EXPECT_EQ(dc_offset.value_or(0), 0) << "case: " << name << " component " << ci;
      }
      level_error[ci] = dc_offset.value_or(0) * o.quant[0] / 8.0;
    }

    // Pixels of the recovered rows. The top row of the first whole
    // recovered MCU row is left out: chroma upsampling there blends in the
    // grey row above.
    const auto intact_pixels = jpeg_repair::decode_jpeg(photo, jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(intact_pixels) << "case: " << name;
    const std::int64_t first_row = (first + layout.mcus_per_line - 1) / layout.mcus_per_line;
    const int pixel_row = static_cast<int>((first_row + 1) * 8 * layout.v_max);
    const double psnr = kt::psnr_rows(*intact_pixels.image, *decoded.image, pixel_row);
    if (exact) {
      EXPECT_TRUE(std::isinf(psnr)) << "case: " << name << " PSNR " << psnr;
      continue;
    }
    const double y = level_error[0], cb = level_error[1], cr = level_error[2];
    std::printf("[ report ] %s: first MCU %lld (first intact %lld), MCU row %lld of %lld; offset "
                "error R %+.1f G %+.1f B %+.1f levels (Y %+.1f Cb %+.1f Cr %+.1f); PSNR of the "
                "recovered rows %.2f dB\n",
                name.c_str(), static_cast<long long>(first), static_cast<long long>(intact),
                static_cast<long long>(first_row + 1), static_cast<long long>(layout.mcu_lines),
                y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb, y, cb, cr, psnr);
    estimated_psnr.push_back(psnr);
    EXPECT_GE(psnr, 20.0) << "case: " << name;
  }
  ASSERT_FALSE(estimated_psnr.empty());
  std::sort(estimated_psnr.begin(), estimated_psnr.end());
  const double median = estimated_psnr[estimated_psnr.size() / 2];
  std::printf("[ report ] estimated colours: median PSNR %.2f dB, lowest %.2f dB over %zu cases\n",
              median, estimated_psnr.front(), estimated_psnr.size());
  EXPECT_GE(median, 30.0);
}

}  // namespace
