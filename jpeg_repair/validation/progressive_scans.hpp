// The four kinds of progressive scan (T.81 Annex G), decoded over the
// destuffed data of one scan or restart interval with one table lookup per
// symbol, and the bit window they read through. Internal to the progressive
// validator: huffman_progressive.cpp alone includes this file, and the
// decoders stay local to that one translation unit (an unnamed namespace),
// so the compiler inlines them into its loop with their state in locals.
//
// What each kind of scan reads:
//  - DC first: one DC difference per block (a DC code and its value bits);
//  - DC refinement: one raw bit per block, no codes at all, so only the
//    length of its data can prove it wrong;
//  - AC first (one component): run/size codes over the band Ss..Se, with
//    EOB runs that cover whole blocks;
//  - AC refinement (one component): run/size codes whose size is always 1,
//    and one correction bit for every coefficient of the band that an
//    earlier scan made nonzero, read as the decoder passes it. The validator
//    keeps one 64-bit mask per block of which coefficients are nonzero;
//    that alone decides how many correction bits follow.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "jpeg_repair/validation/huffman_core.hpp"

namespace jpeg_repair::detail {
namespace {

constexpr int MAX_SCAN_COMPONENTS = 4;   // T.81 B.2.3
constexpr int MAX_BLOCKS_IN_MCU = 10;    // T.81 B.2.3, interleaved scans

// ---- Bit reading ----------------------------------------------------------------------

// MSB-first reader over the destuffed bytes of a world (the bytes of one
// scan or restart interval, zeros past their end); the caller compares the
// position with the end. Used as a local.
struct BitWindow {
  World world;
  std::int64_t pos = 0;
  std::uint64_t win = 0;
  int avail = 0;  // valid bits of `win`

  // At least 32 valid bits: a code (16) and its value bits (at most 15).
  void ensure() {
    if (avail < 32) {
      win = window_at(world, pos);
      avail = 64 - static_cast<int>(pos & 7);
    }
  }
  std::uint32_t peek16() const { return static_cast<std::uint32_t>(win >> 48); }
  void skip(int n) {  // n < 32, n <= avail
    pos += n;
    win <<= n;
    avail -= n;
  }
  std::uint32_t take(int n) {  // 0 < n < 32, n <= avail
    const auto value = static_cast<std::uint32_t>(win >> (64 - n));
    skip(n);
    return value;
  }
  void advance(int n) {  // any n >= 0
    if (n < avail) {
      skip(n);
    } else {
      pos += n;
      avail = 0;
    }
  }
};

// ---- The four kinds of scan ------------------------------------------------------------

struct ScanPlan {
  enum class Kind { dc_first, dc_refine, ac_first, ac_refine };
  Kind kind = Kind::dc_first;
  std::int64_t units = 0;   // MCUs of an interleaved scan, blocks of a single-component one
  int blocks_per_unit = 1;
  std::array<const std::uint16_t*, MAX_BLOCKS_IN_MCU> dc{};  // DC first: per block of a unit
  const std::uint16_t* ac = nullptr;
  int ss = 0;
  int se = 0;
  // Largest magnitude category a first scan may code: per block of a unit
  // for DC differences, per zig-zag position for AC values.
  std::array<std::uint8_t, MAX_BLOCKS_IN_MCU> dc_max{};
  std::array<std::uint8_t, 64> ac_max{};
  // DC first: the scan component of each block of a unit, and the range of
  // each component's DC value after the point transform (its predictor).
  std::array<std::uint8_t, MAX_BLOCKS_IN_MCU> dc_slot{};
  std::array<std::int32_t, MAX_SCAN_COMPONENTS> dc_low{};
  std::array<std::int32_t, MAX_SCAN_COMPONENTS> dc_high{};
  // AC first: the largest value (after the point transform) per position.
  std::array<std::int32_t, 64> ac_limit{};
  std::uint64_t* masks = nullptr;   // AC scans: nonzero coefficients (zig-zag bits) per block
};

// The signed value of `size` raw bits (the EXTEND procedure, T.81 F.2.2.1).
inline std::int32_t extend(std::uint32_t bits, int size) {
  return bits < (std::uint32_t{1} << (size - 1)) ? static_cast<std::int32_t>(bits) - (std::int32_t{1} << size) + 1
                                                 : static_cast<std::int32_t>(bits);
}

// The predictors start at zero with the scan and with every restart
// interval, so each DC value is absolute and must lie in its range.
bool decode_dc_first(const ScanPlan& plan, BitWindow& bits, std::int64_t count, std::int64_t limit) {
  BitWindow r = bits;
  const int per_unit = plan.blocks_per_unit;
  std::array<std::int32_t, MAX_SCAN_COMPONENTS> predictor{};
  for (std::int64_t u = 0; u < count; ++u) {
    for (int b = 0; b < per_unit; ++b) {
      const auto block = static_cast<std::size_t>(b);
      r.ensure();
      const std::uint16_t e = plan.dc[block][r.peek16()];
      const int size = e & 0xFF;
      if (e == 0 || size > plan.dc_max[block]) return false;
      r.skip(e >> 8);
      if (size == 0) continue;
      const std::size_t slot = plan.dc_slot[block];
      const std::int32_t value = predictor[slot] + extend(r.take(size), size);
      if (value < plan.dc_low[slot] || value > plan.dc_high[slot]) return false;
      predictor[slot] = value;
    }
    if (r.pos > limit) return false;
  }
  bits = r;
  return true;
}

bool decode_ac_first(const ScanPlan& plan, BitWindow& bits, std::int64_t first, std::int64_t count,
                     std::int64_t limit) {
  BitWindow r = bits;
  const std::uint16_t* const ac = plan.ac;
  const int ss = plan.ss;
  const int se = plan.se;
  const std::uint8_t* const max_size = plan.ac_max.data();
  const std::int32_t* const max_value = plan.ac_limit.data();
  std::uint64_t* const masks = plan.masks + first;
  for (std::int64_t u = 0; u < count; ++u) {
    std::uint64_t nonzero = 0;
    const std::int64_t block = u;
    int k = ss;
    while (k <= se) {
      r.ensure();
      const std::uint16_t e = ac[r.peek16()];
      if (e == 0) return false;
      const int run = (e >> 4) & 0x0F;
      const int size = e & 0x0F;
      const int length = e >> 8;
      if (size != 0) {
        k += run;
        if (k > se || size > max_size[k]) return false;
        r.skip(length);
        const std::int32_t value = extend(r.take(size), size);
        if (value > max_value[k] || -value > max_value[k]) return false;
        nonzero |= std::uint64_t{1} << k;
        ++k;
      } else if (run == 15) {  // ZRL: sixteen zeros, inside the band
        k += 16;
        if (k > se + 1) return false;
        r.skip(length);
      } else {  // EOB run: this block and the next 2^run - 1 + bits ones end here
        r.skip(length);
        std::int64_t eob_run = std::int64_t{1} << run;
        if (run != 0) eob_run += r.take(run);
        if (eob_run > count - u) return false;
        u += eob_run - 1;
        break;
      }
    }
    masks[block] |= nonzero;
    if (r.pos > limit) return false;
  }
  bits = r;
  return true;
}

bool decode_ac_refine(const ScanPlan& plan, BitWindow& bits, std::int64_t first, std::int64_t count,
                      std::int64_t limit) {
  BitWindow r = bits;
  const std::uint16_t* const ac = plan.ac;
  const int ss = plan.ss;
  const int se = plan.se;
  const std::uint64_t band = (~std::uint64_t{0} >> (63 - se)) & (~std::uint64_t{0} << ss);
  std::uint64_t* const masks = plan.masks + first;
  std::int64_t eob_run = 0;
  for (std::int64_t u = 0; u < count; ++u) {
    std::uint64_t nonzero = masks[u];
    if (eob_run > 0) {
      // The block holds no new coefficient: a correction bit for each old one.
      r.advance(std::popcount(nonzero & band));
      --eob_run;
      if (r.pos > limit) return false;
      continue;
    }
    int k = ss;
    while (k <= se) {
      r.ensure();
      const std::uint16_t e = ac[r.peek16()];
      if (e == 0) return false;
      const int run = (e >> 4) & 0x0F;
      const int size = e & 0x0F;
      r.skip(e >> 8);
      const std::uint64_t rest = band & (~std::uint64_t{0} << k);
      if (size != 0 || run == 15) {
        // A new coefficient of magnitude 1 (its sign bit follows) at the
        // (run + 1)-th coefficient from k that is still zero, or ZRL: the
        // sixteenth such coefficient is passed. Either must lie in the band.
        if (size != 0) {
          if (size != 1) return false;
          r.skip(1);
        }
        std::uint64_t zeros = rest & ~nonzero;
        for (int i = 0; i < run; ++i) zeros &= zeros - 1;
        if (zeros == 0) return false;
        const int target = std::countr_zero(zeros);
        r.advance(std::popcount(nonzero & rest & ((std::uint64_t{1} << target) - 1)));
        if (size != 0) nonzero |= std::uint64_t{1} << target;
        k = target + 1;
      } else {
        std::int64_t run_blocks = std::int64_t{1} << run;
        if (run != 0) run_blocks += r.take(run);
        if (run_blocks > count - u) return false;
        r.advance(std::popcount(nonzero & rest));
        eob_run = run_blocks - 1;
        break;
      }
    }
    masks[u] = nonzero;
    if (r.pos > limit) return false;
  }
  bits = r;
  return true;
}

// Decodes units [first, first + count) of a scan from buf[0, end): true
// when they decode and their bits end inside the last byte (the encoder
// pads only that byte).
bool decode_interval(const ScanPlan& plan, const std::uint8_t* buf, std::int64_t end, std::int64_t first,
                     std::int64_t count) {
  BitWindow bits;
  bits.world = restart_world(buf, end);
  const std::int64_t limit = bits.world.limit;
  bool ok = false;
  switch (plan.kind) {
    case ScanPlan::Kind::dc_first:
      ok = decode_dc_first(plan, bits, count, limit);
      break;
    case ScanPlan::Kind::dc_refine:
      bits.pos = count * plan.blocks_per_unit;
      ok = true;
      break;
    case ScanPlan::Kind::ac_first:
      ok = decode_ac_first(plan, bits, first, count, limit);
      break;
    case ScanPlan::Kind::ac_refine:
      ok = decode_ac_refine(plan, bits, first, count, limit);
      break;
  }
  return ok && ends_exactly(bits.pos, end);
}

}  // namespace
}  // namespace jpeg_repair::detail
