// The table-driven Huffman decode core shared by the scan validators (the
// whole-scan verdict and ScanJudge): destuffing, the code-table plan of an
// MCU, the bit window over destuffed bytes, the block and MCU decodes, and
// the exact-fit rule. Nothing outside the validation rooms needs to see
// these; the decode loops are inline here so that every caller keeps the
// reader state in locals.
//
// Every decode runs over the destuffed bytes of a "world" (the bytes a
// candidate may read: up to the first marker, or for a restart scan up to
// the next marker of its interval), read through a 64-bit window in which
// every byte past the world's end is zero. The two kinds of scan differ only
// in their bit limit:
//  - no restart markers: up to four zero bytes may be supplied past the end,
//    and every code lookup needs its full 16-bit window inside them, as the
//    rolling 23-bit reader would need them; so a lookup at bit p needs
//    p + 16 <= 8 * (end + 4) and every consumed bit must lie below that;
//  - restart markers: the bit-by-bit reader fetches a byte only for a bit it
//    consumes, so only consumed bits must lie inside the world; the zeros of
//    the window past the end can only complete a lookup whose code then
//    turns out to run past the end, which fails the same way. The tables of
//    a buildable layout are prefix-free (Annex C codes that fit the code
//    space), so the one code a lookup finds is the one the bit-by-bit search
//    would stop at.
//
// The exact fit. The entropy-coded data of a scan ends at the first marker
// (0xFF followed by a byte other than 0x00) after the start of its last
// restart interval that is not a restart marker, or at a final lone 0xFF,
// or at the end of the data when no such marker follows. Restart markers
// never end a scan: data after one is more of the scan, so a decode that
// stops right before a restart marker with data behind it has left bytes
// unread (a header one MCU row short would otherwise fit every photo with
// one interval per row); restart markers directly followed by the ending
// marker, or by the end of the data, hold no data and are passed over. The
// encoder pads the last byte with fill bits, so a complete decode that
// accounts for every byte ends inside the last byte: the bits consumed end
// past the start of that byte and not past its end. Fill bits are not
// checked (encoders differ and the byte may be damaged), and a decode that
// needs the zero fill beyond the data has not ended where the data ends.
// Any other marker that ends the data (EOI, the next segment of a
// progressive file, anything else) is the marker that ends the scan.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// ---- Destuffing --------------------------------------------------------------

// A marker that interrupts the entropy-coded bytes: an 0xFF followed by a
// byte other than 0x00, or a final lone 0xFF.
struct MarkerBreak {
  std::int64_t raw = 0;    // offset of the 0xFF in the raw bytes
  std::int64_t clean = 0;  // index in the destuffed bytes at which it stands
  int code = -1;           // the byte after the 0xFF; -1 for a final lone 0xFF
};

// The destuffed form of raw scan bytes. When the whole buffer is destuffed
// (not only up to its first marker), the marker's 0xFF is left out and the
// bytes after it are destuffed as if they began a new stream: that is what
// every stream starting behind the 0xFF reads, a restart interval included
// (its first byte is the one after the marker code, clean index + 1).
struct Destuffed {
  Bytes clean;
  std::vector<MarkerBreak> breaks;
  // Raw offsets of the 0x00 of every FF 00 pair (only when asked for).
  std::vector<std::int64_t> stuffed_zeros;
};

// Destuffs `raw` into `out`, up to its first marker or through the whole
// buffer; with `keep_stuffed_zeros` the raw offset of every stuffed 00 is
// listed too.
void destuff(ByteView raw, bool stop_at_first_marker, bool keep_stuffed_zeros, Destuffed& out);

// ---- Code tables of an MCU -----------------------------------------------------

// The code tables of one block: DC and AC lookups, or DC alone (the DC
// first scan of a progressive file).
//
// Each 65,536-entry table has a 1,024-entry front indexed by the next 10
// bits: the entry itself for codes of up to 10 bits, which cover 64 or more
// aligned entries of the big table, and LONGER_CODE otherwise (the big
// table decides). Nearly every symbol of a real scan has a short code, and
// the 2 KiB front stays in the first-level cache where the 128 KiB table
// cannot; the answers are those of the big table.
inline constexpr std::uint16_t LONGER_CODE = 1;  // length 0: no real entry
using FrontTable = std::array<std::uint16_t, 1024>;

// For AC codes the front is doubled by an action table: for an ordinary
// run/size symbol of a short code, the bits it takes (code and value) in
// the low six bits and run + 1 in bits 8 to 12; ACTION_SPECIAL for
// everything else (EOB, ZRL, a size above 10, a longer or missing code),
// which the full rules handle.
inline constexpr std::uint16_t ACTION_SPECIAL = 0x8000;

struct BlockTables {
  const std::uint16_t* dc = nullptr;
  const std::uint16_t* ac = nullptr;
  const std::uint16_t* dc_front = nullptr;
  const std::uint16_t* ac_front = nullptr;
  const std::uint16_t* ac_action = nullptr;
};

// The blocks of one MCU in decoding order.
struct McuPlan {
  std::vector<BlockTables> blocks;
  std::vector<std::shared_ptr<const FrontTable>> fronts;  // owned by the plan
};

// Absent when a scan component has no frame record or no table.
std::optional<McuPlan> build_plan(const std::vector<ScanComponent>& scan_components,
                                  const std::map<int, FrameComponent>& by_id,
                                  const std::map<int, FastLookupTable>& dc_lookup,
                                  const std::map<int, FastLookupTable>& ac_lookup, bool dc_only);

// ---- Block and MCU decodes -----------------------------------------------------

// The bytes one decode may read: buf[0, end) holds real data; every byte
// at or past `end` reads as zero. No bit at or past `limit` may be used.
struct World {
  const std::uint8_t* buf = nullptr;
  std::int64_t end = 0;
  std::int64_t limit = 0;
};

// A failure whose cause lies past the world's real bytes (the zero fill, the
// bit limit) is specific to that world.
inline constexpr std::int64_t WORLD_SPECIFIC = std::numeric_limits<std::int64_t>::max();

// The 64 bits from bit `pos` on, zeros past the world's end.
inline std::uint64_t window_at(const World& w, std::int64_t pos) {
  const std::int64_t idx = pos >> 3;
  std::uint64_t v = 0;
  if (idx + 8 <= w.end) [[likely]] {
    std::memcpy(&v, w.buf + idx, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  } else {
    for (std::int64_t i = 0; i < 8 && idx + i < w.end; ++i) {
      v |= std::uint64_t{w.buf[idx + i]} << (56 - 8 * i);
    }
  }
  return v << (pos & 7);
}

// The reader state of the table-driven decode: the bit position, the start
// of the last lookup, and a 64-bit window of the bits from `pos` on of which
// `avail` are loaded. Callers keep it in locals.
struct BitCursor {
  std::int64_t pos = 0;
  std::int64_t last_lookup = 0;
  std::uint64_t win = 0;
  int avail = 0;
};

inline BitCursor cursor_at(const World& w, std::int64_t pos) {
  return {pos, pos, window_at(w, pos), 64 - static_cast<int>(pos & 7)};
}

// Decodes one block. On a failure of the data returns false with
// `fail_extent` the end of the bits the failing lookup saw. The bit limit
// is not tested here but by the caller once the block or MCU is done:
// positions only grow, so a lookup or a value past the limit anywhere shows
// in the last lookup's start or the final position, and bits past the
// world's end read as zeros meanwhile (a block is a bounded amount of work).
// With kDc the block's DC difference (the EXTEND of its value bits, T.81
// F.2.2.1) goes to `dc_diff`; the AC values are never extended.
template <bool kDc = false>
[[gnu::always_inline]] inline bool decode_block_bits(const World& w, const BlockTables& b, BitCursor& cur,
                                                     std::int64_t& fail_extent, int* dc_diff = nullptr) {
  std::int64_t pos = cur.pos;
  std::int64_t last_lookup = cur.last_lookup;
  std::uint64_t win = cur.win;
  int avail = cur.avail;
  if (avail < 16) {
    win = window_at(w, pos);
    avail = 64 - static_cast<int>(pos & 7);
  }
  std::uint16_t e = b.dc_front[win >> 54];
  if (e == LONGER_CODE) [[unlikely]] e = b.dc[win >> 48];
  if (e == 0 || (e & 0xFF) > 11) [[unlikely]] {
    fail_extent = pos + 16;
    return false;
  }
  last_lookup = pos;
  int used = (e >> 8) + (e & 0xFF);
  if constexpr (kDc) {
    const int size = e & 0xFF;
    int value = 0;
    if (size != 0) {
      // The value's bits follow the code; past `avail` the window holds no
      // data, so a short window is loaded afresh.
      const std::uint64_t bits = (avail >= used ? win : window_at(w, pos)) << (e >> 8);
      const auto v = static_cast<std::uint32_t>(bits >> (64 - size));
      value = v >= (1u << (size - 1)) ? static_cast<int>(v) : static_cast<int>(v) - (1 << size) + 1;
    }
    *dc_diff = value;
  }
  pos += used;
  win <<= used;
  avail -= used;
  if (b.ac) {
    const std::uint16_t* const ac = b.ac;
    const std::uint16_t* const ac_front = b.ac_front;
    const std::uint16_t* const ac_action = b.ac_action;
    int k = 1;
    while (k < 64) {
      if (avail < 16) {
        win = window_at(w, pos);
        avail = 64 - static_cast<int>(pos & 7);
      }
      const std::uint16_t act = ac_action[win >> 54];
      if (!(act & ACTION_SPECIAL)) [[likely]] {
        // k + run reaching 64 fails; k + run + 1 reaching 64 ends the block.
        k += act >> 8;
        if (k > 64) [[unlikely]] {
          fail_extent = pos + 16;
          return false;
        }
        last_lookup = pos;
        used = act & 0x3F;
        pos += used;
        win <<= used;
        avail -= used;
        continue;
      }
      e = ac_front[win >> 54];
      if (e == LONGER_CODE) [[unlikely]] e = ac[win >> 48];
      if (e == 0) [[unlikely]] {
        fail_extent = pos + 16;
        return false;
      }
      last_lookup = pos;
      const int rs = e & 0xFF;
      used = e >> 8;
      if (rs == 0x00) {
        pos += used;
        win <<= used;
        avail -= used;
        break;
      }
      if (rs == 0xF0) {
        k += 16;
      } else {
        const int size = rs & 0x0F;
        k += rs >> 4;
        if (size > 10 || k >= 64) [[unlikely]] {
          fail_extent = pos + 16;
          return false;
        }
        used += size;
        ++k;
      }
      pos += used;
      win <<= used;
      avail -= used;
    }
  }
  cur = {pos, last_lookup, win, avail};
  return true;
}

// No restart markers: every lookup needs its whole 16-bit window inside
// the zero fill. Restart markers: only the consumed bits count.
template <bool kRestart>
inline bool within_limit(const World& w, const BitCursor& cur) {
  return cur.pos <= w.limit && (kRestart || cur.last_lookup + 16 <= w.limit);
}

// Decodes one MCU from bit `pos`. On success advances `pos`; on failure
// returns false with `fail_extent` the end of the bits the failing lookup
// saw, or WORLD_SPECIFIC when the failure came from the limit.
template <bool kRestart>
bool decode_mcu(const World& w, const McuPlan& plan, std::int64_t& pos_io, std::int64_t& fail_extent) {
  BitCursor cur = cursor_at(w, pos_io);
  for (const BlockTables& b : plan.blocks)
    if (!decode_block_bits(w, b, cur, fail_extent)) return false;
  if (!within_limit<kRestart>(w, cur)) [[unlikely]] {
    fail_extent = WORLD_SPECIFIC;
    return false;
  }
  pos_io = cur.pos;
  return true;
}

// Decodes the one block `b` from bit `pos`, limits included.
inline bool decode_block_in(bool restart, const World& w, const BlockTables& b, std::int64_t& pos,
                     std::int64_t& fail_extent) {
  BitCursor cur = cursor_at(w, pos);
  if (!decode_block_bits(w, b, cur, fail_extent)) return false;
  if (!(restart ? within_limit<true>(w, cur) : within_limit<false>(w, cur))) [[unlikely]] {
    fail_extent = WORLD_SPECIFIC;
    return false;
  }
  pos = cur.pos;
  return true;
}

// Decodes `count` MCUs from bit `pos`.
inline bool decode_mcus(bool restart, const World& w, const McuPlan& plan, std::int64_t count, std::int64_t& pos) {
  if (plan.blocks.empty()) return true;
  std::int64_t fail_extent = 0;
  if (restart) {
    for (std::int64_t i = 0; i < count; ++i)
      if (!decode_mcu<true>(w, plan, pos, fail_extent)) return false;
  } else {
    for (std::int64_t i = 0; i < count; ++i)
      if (!decode_mcu<false>(w, plan, pos, fail_extent)) return false;
  }
  return true;
}

inline std::int64_t ceil_bytes(std::int64_t bits) { return (bits + 7) >> 3; }

// The world of a no-restart stream of `end` destuffed bytes.
inline World no_restart_world(const std::uint8_t* buf, std::int64_t end) { return {buf, end, 8 * (end + 4)}; }
// The world of one restart interval ending before the marker at `end`.
inline World restart_world(const std::uint8_t* buf, std::int64_t end) { return {buf, end, 8 * end}; }

// A decode that ends inside the world's last byte, without zero fill.
inline bool ends_exactly(std::int64_t end_bits, std::int64_t end) {
  return end_bits > 8 * (end - 1) && end_bits <= 8 * end;
}

// ---- The verdict over a whole scan ---------------------------------------------

struct Outcome {
  bool valid = false;
  bool exact_fit = false;
};

inline bool is_restart_code(int code) { return code >= 0xD0 && code <= 0xD7; }

// Whether the scan's data ends at break `b` of a stream whose raw bytes end
// at `raw_end`: no entropy-coded byte follows before a marker that is not a
// restart marker (or before the end of the data).
bool scan_data_ends_at(const std::vector<MarkerBreak>& breaks, std::size_t b, std::int64_t raw_end);

// The whole verdict over stuffed scan bytes, with or without restart markers.
Outcome judge_tail(ByteView tail, const McuPlan& plan, std::int64_t count, int restart_interval);

}  // namespace jpeg_repair::detail
