// Truth tables of tail recovery over damage inside the scan: every test
// photo cut off, or with chunks encrypted in place further in (a few, or
// one at the start of every 64 KiB), header intact or damaged; the output
// read back through libjpeg-turbo's coefficient interface and compared MCU
// by MCU with the intact photo.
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
using jpeg_repair::CoefficientImage;
namespace detail = jpeg_repair::detail;
namespace kt = korvel_test;

// A damaged byte range [begin, end) of the file.
struct Damage {
  std::int64_t begin;
  std::int64_t end;
};

struct Damaged {
  Bytes bytes;
  std::vector<Damage> ranges;  // in the scan (header damage left out)
};

Damaged truncated(const Bytes& photo) {
  const std::int64_t keep = static_cast<std::int64_t>(photo.size()) * 7 / 10;
  return {Bytes(photo.begin(), photo.begin() + keep), {{keep, static_cast<std::int64_t>(photo.size())}}};
}

// Three 4 KiB chunks at a quarter, half and three quarters of the scan.
Damaged three_chunks(const Bytes& photo, std::int64_t sos_end) {
  Damaged d{photo, {}};
  const std::int64_t scan = static_cast<std::int64_t>(photo.size()) - sos_end;
  for (int k = 1; k <= 3; ++k) {
    const std::int64_t at = sos_end + scan * k / 4;
    d.bytes = kt::overwrite_random(d.bytes, static_cast<std::size_t>(at), static_cast<std::size_t>(at + 4096),
                                   static_cast<std::uint64_t>(100 + k));
    d.ranges.push_back({at, at + 4096});
  }
  return d;
}

// The benchmark's damage: 4,096 bytes encrypted at the start of every
// 65,536 bytes of the file.
Damaged intermittent(const Bytes& photo) {
  Damaged d{photo, {}};
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(photo.size()); at += 65536) {
    d.bytes = kt::overwrite_random(d.bytes, static_cast<std::size_t>(at), static_cast<std::size_t>(at + 4096),
                                   static_cast<std::uint64_t>(at + 5));
    d.ranges.push_back({at, std::min<std::int64_t>(at + 4096, static_cast<std::int64_t>(photo.size()))});
  }
  return d;
}

// Where each MCU of the intact photo's scan begins (file offsets), and
// per MCU the file span of its restart interval with the markers on either
// side (the whole scan without restart markers).
struct ScanMap {
  std::vector<std::int64_t> mcu_begin;
  std::vector<Damage> interval_span;
};

ScanMap scan_map(const Bytes& photo, std::int64_t sos_end, const detail::JpegLayout& layout) {
  ScanMap map;
  const std::int64_t ri = layout.restart_interval > 0 ? layout.restart_interval : layout.total_mcus;
  std::int64_t pos = sos_end;
  std::array<int, 64> coeffs{};
  for (std::int64_t first = 0; first < layout.total_mcus; first += ri) {
    const std::int64_t span_begin = first == 0 ? sos_end : pos - 2;  // its marker
    const Bytes clean = detail::destuff_no_restart(ByteView(photo).subspan(static_cast<std::size_t>(pos)));
    std::vector<std::int64_t> raw(clean.size() + 1);
    std::int64_t r = pos;
    for (std::size_t i = 0; i < clean.size(); ++i) {
      raw[i] = r;
      r += photo[static_cast<std::size_t>(r)] == 0xFF ? 2 : 1;
    }
    raw[clean.size()] = r;
    detail::FastBitReader reader(clean);
    const std::int64_t count = std::min(ri, layout.total_mcus - first);
    for (std::int64_t m = 0; m < count; ++m) {
      map.mcu_begin.push_back(raw[static_cast<std::size_t>(reader.bits_consumed() / 8)]);
      for (const auto& sc : *layout.scan_components) {
        const auto& fc = layout.by_id.at(sc.selector);
        for (int b = 0; b < fc.h * fc.v; ++b)
          detail::decode_block_fast(reader, layout.dc_lookup.at(sc.dc_table),
                                    layout.ac_lookup.at(sc.ac_table), coeffs);
      }
    }
    pos = r;  // the marker after the interval, or the EOI
    const Damage span{span_begin, pos + 2};
    for (std::int64_t m = 0; m < count; ++m) map.interval_span.push_back(span);
    pos += 2;
  }
  return map;
}

bool overlaps(const Damage& span, const std::vector<Damage>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const Damage& d) { return d.begin < span.end && span.begin < d.end; });
}

// MCU `m`'s blocks in the two pictures: equal in every value, or in every
// AC value with each component's DC off by `dc` (filled in by the first
// MCU compared).
struct McuCompare {
  const CoefficientImage& a;
  const CoefficientImage& b;
  std::int64_t per_line;
  bool equal(std::int64_t m) const { return same(m, nullptr); }
  bool same(std::int64_t m, std::array<std::optional<int>, 3>* dc) const {
    const std::int64_t row = m / per_line;
    const std::int64_t col = m % per_line;
    for (std::size_t c = 0; c < a.components.size(); ++c) {
      const auto& ca = a.components[c];
      const auto& cb = b.components[c];
      for (int by = 0; by < ca.v; ++by) {
        for (int bx = 0; bx < ca.h; ++bx) {
          const std::int16_t* x = ca.block(row * ca.v + by, col * ca.h + bx);
          const std::int16_t* y = cb.block(row * cb.v + by, col * cb.h + bx);
          for (int i = 1; i < 64; ++i)
            if (x[i] != y[i]) return false;
          const int offset = y[0] - x[0];
          if (!dc) {
            if (offset != 0) return false;
          } else {
            if (!(*dc)[c]) (*dc)[c] = offset;
            if (*(*dc)[c] != offset) return false;
          }
        }
      }
    }
    return true;
  }
};

struct Recovery {
  std::string name;
  detail::TailOutcome outcome;
  jpeg_repair::RepairResult result;
  std::optional<CoefficientImage> recovered;
};

// Recovers the damaged file through the files, checking what every run
// must hold: the input unchanged, the output opened at the declared size
// by libjpeg-turbo and ImageMagick.
Recovery recover(const kt::TempDir& dir, const std::string& name, const Bytes& header, const Bytes& damaged) {
  Recovery run;
  run.name = name;
  const auto input = dir / "damaged.jpg";
  const auto output = dir / "recovered.jpg";
  kt::write_bytes(input, damaged);
  const std::uint64_t before = kt::file_checksum(input);
  run.result = jpeg_repair::recover_tail(header, input, output);
  EXPECT_EQ(kt::file_checksum(input), before) << "case: " << name;
  if (!run.result.repaired) {
    ADD_FAILURE() << "case: " << name << " not recovered: " << run.result.notes.front();
    return run;
  }
  const detail::JpegLayout layout(header);
  const Bytes written = jpeg_repair::read_file(output);
  const auto decoded = jpeg_repair::decode_jpeg(written, jpeg_repair::DecodeMode::strict);
  EXPECT_TRUE(decoded) << "case: " << name << " error: " << decoded.error;
  if (decoded) {
    EXPECT_EQ(decoded.image->width, layout.width) << "case: " << name;
    EXPECT_EQ(decoded.image->height, layout.height) << "case: " << name;
  }
  if (kt::identify_available()) {
    EXPECT_EQ(kt::identify_size(output), std::to_string(layout.width) + " " + std::to_string(layout.height))
        << "case: " << name;
  }
  run.recovered = kt::read_coefficients(written);
  run.outcome = detail::recover_tail_coefficients(header, damaged);
  EXPECT_TRUE(run.recovered && run.outcome.recovery) << "case: " << name;
  return run;
}

// Damage further down a file: the rows above the first damaged byte are
// the photo's own, coefficient for coefficient and pixel for pixel, header
// intact or with its first two thirds random.
TEST(TailStretchesTruth, TheRowsAboveTheFirstDamageComeBackExactly) {
  kt::TempDir dir;
  for (const kt::PhotoFacts& facts : kt::all_photos()) {
    if (facts.progressive) continue;
    const Bytes photo = kt::read_photo(facts.name);
    const Bytes header = kt::own_header(facts.name);
    const detail::JpegLayout layout(header);
    const ScanMap map = scan_map(photo, facts.sos_end, layout);
    const auto original = kt::read_coefficients(photo);
    const auto intact = jpeg_repair::decode_jpeg(photo, jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(original && intact) << facts.name;
    std::vector<std::pair<std::string, Damaged>> damages{{"cut off", truncated(photo)}};
    // Chunks of 4 KiB need a scan several times that long.
    if (photo.size() > 65536) damages.push_back({"three chunks", three_chunks(photo, facts.sos_end)});
    for (auto& [kind, damaged] : damages) {
      for (const bool header_damaged : {false, true}) {
        const std::string name = facts.name + ", " + kind + (header_damaged ? ", header damaged" : "");
        Bytes bytes = damaged.bytes;
        if (header_damaged)
          bytes = kt::overwrite_random(bytes, 0, static_cast<std::size_t>(facts.sos_end * 2 / 3), 7);
        const Recovery run = recover(dir, name, header, bytes);
        if (!run.recovered) continue;
        // The MCU rows above the one the first damaged byte falls in.
        const std::int64_t first_damage = damaged.ranges.front().begin;
        std::int64_t damaged_mcu = 0;
        while (damaged_mcu + 1 < layout.total_mcus &&
               map.mcu_begin[static_cast<std::size_t>(damaged_mcu + 1)] <= first_damage)
          ++damaged_mcu;
        const std::int64_t intact_mcus = damaged_mcu / layout.mcus_per_line * layout.mcus_per_line;
        const McuCompare compare{*original, *run.recovered, layout.mcus_per_line};
        std::int64_t wrong = 0;
        for (std::int64_t m = 0; m < intact_mcus; ++m) wrong += !compare.equal(m);
        EXPECT_EQ(wrong, 0) << "case: " << name << " of " << intact_mcus << " MCUs";
        // Their pixels, but for the last pixel row (chroma upsampling blends
        // in the row below).
        const auto decoded = jpeg_repair::decode_jpeg(jpeg_repair::read_file(dir / "recovered.jpg"),
                                                      jpeg_repair::DecodeMode::strict);
        ASSERT_TRUE(decoded) << "case: " << name;
        const int rows = static_cast<int>(intact_mcus / layout.mcus_per_line * 8 * layout.v_max) - 1;
        if (rows > 0) {
          EXPECT_TRUE(std::isinf(kt::psnr_rows(*intact.image, *decoded.image, 0, rows)))
              << "case: " << name << " rows " << rows;
        }
      }
    }
  }
}

// Chunks encrypted inside the scan, a few or one every 64 KiB: with
// restart markers every MCU outside the damaged intervals comes back exact;
// without them the stretch from the scan's start is exact, the one that
// runs to the EOI exact up to its DC levels, and those between are placed
// by estimate (reported: how many landed at their exact MCU).
TEST(TailStretchesTruth, ChunksEncryptedInsideTheScan) {
  kt::TempDir dir;
  int middle = 0;
  int middle_exact = 0;
  for (const kt::PhotoFacts& facts : kt::all_photos()) {
    if (facts.progressive || facts.components != 3) continue;
    const Bytes photo = kt::read_photo(facts.name);
    const Bytes header = kt::own_header(facts.name);
    const detail::JpegLayout layout(header);
    const ScanMap map = scan_map(photo, facts.sos_end, layout);
    const auto original = kt::read_coefficients(photo);
    ASSERT_TRUE(original) << facts.name;
    for (const auto& [kind, damaged] : std::vector<std::pair<std::string, Damaged>>{
             {"every 64 KiB", intermittent(photo)}, {"three chunks", three_chunks(photo, facts.sos_end)}}) {
      const std::string name = facts.name + ", " + kind;
      const Recovery run = recover(dir, name, header, damaged.bytes);
      if (!run.recovered || !run.outcome.recovery) continue;
      const McuCompare compare{*original, *run.recovered, layout.mcus_per_line};
      if (layout.restart_interval > 0) {
        std::int64_t outside = 0;
        std::int64_t wrong = 0;
        for (std::int64_t m = 0; m < layout.total_mcus; ++m) {
          if (overlaps(map.interval_span[static_cast<std::size_t>(m)], damaged.ranges)) continue;
          ++outside;
          wrong += !compare.equal(m);
        }
        EXPECT_EQ(wrong, 0) << "case: " << name << " of " << outside << " MCUs outside the damage";
        std::printf("[ report ] %s: %lld of %lld MCUs outside the damaged intervals exact\n",
                    name.c_str(), static_cast<long long>(outside - wrong), static_cast<long long>(outside));
        continue;
      }
      int here = 0;
      int here_exact = 0;
      for (const detail::PlacedStretch& s : run.outcome.recovery->stretches) {
        std::array<std::optional<int>, 3> dc{};
        std::int64_t wrong = 0;
        for (std::int64_t m = s.begin_mcu; m < s.end_mcu; ++m) wrong += !compare.same(m, &dc);
        const bool at_start = s.begin_mcu == 0 && s.dc_exact;
        const bool at_end = s.place_exact && s.end_mcu == layout.total_mcus;
        if (at_start) {
          std::int64_t off = 0;
          for (std::int64_t m = s.begin_mcu; m < s.end_mcu; ++m) off += !compare.equal(m);
          EXPECT_EQ(off, 0) << "case: " << name << " the stretch from the scan's start";
        } else if (at_end) {
          // Exact up to one DC constant per component.
          EXPECT_EQ(wrong, 0) << "case: " << name << " the stretch at the scan's end";
        } else {
          ++here;
          here_exact += wrong == 0;
        }
      }
      middle += here;
      middle_exact += here_exact;
      std::printf("[ report ] %s: %zu stretches, %d of %d placed by estimate at their exact MCU\n",
                  name.c_str(), run.outcome.recovery->stretches.size(), here_exact, here);
    }
  }
  std::printf("[ report ] without restart markers: %d of %d stretches between damage placed at their "
              "exact MCU\n", middle_exact, middle);
}

}  // namespace
