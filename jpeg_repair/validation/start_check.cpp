// The exact start of a sequential scan: the family of starts that decode
// into the same blocks, and the evidence that a start is the scan's first
// MCU (see start_check.hpp).
//
// A candidate's decode is read in two parts. Its first MCU rows (whole
// restart intervals, when the scan has them) are decoded with their values,
// for the pictures of the family. The rest, the trunk, is the same for every
// member of a family and for every later candidate that falls into step
// with it: without restart markers only the DC predictors carried into it
// differ, by one constant per component, and after a restart marker nothing
// differs at all. So the trunk's DC values are decoded once, relative to the
// predictors at its first block, by the validators' table-driven decode,
// and kept per trunk.
#include "jpeg_repair/validation/start_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/sample_levels.hpp"
#include "jpeg_repair/strategies/tail_plan.hpp"
#include "jpeg_repair/validation/huffman_core.hpp"

namespace jpeg_repair::detail {
namespace {

// How far around a candidate its family is looked for. A start in front of
// the true one decodes the bytes before it as noise until it falls into
// step; on real photos that noise spans up to a few hundred bytes. A start
// after it lies inside the true start's first blocks.
constexpr std::int64_t WINDOW_BEFORE = 4096;
constexpr std::int64_t WINDOW_AFTER = 1024;
// MCU rows decoded with their values from the candidate: the first, where
// the family differs, and two more for the picture's own seams.
constexpr std::int64_t SURVEY_ROWS = 3;
// A share of the luma blocks that makes a plateau of clipped white, and the
// fewest blocks that do.
constexpr double MIN_PLATEAU_SHARE = 0.002;
constexpr std::int64_t MIN_PLATEAU_BLOCKS = 16;
// A white plateau: flat blocks at the top DC value, at least this many
// times as many as just below it (a tail of bright blocks thins out).
constexpr double WHITE_SPIKE = 3.0;
// Clipped white lies this close to 255 (in levels): cameras clip a level or
// two below 255 as well.
constexpr double WHITE_LEVEL_TOLERANCE = 4.0;
// Chroma of clipped white is neutral up to this many quantiser steps; more
// than twice that is a colour cast.
constexpr int WHITE_CHROMA_TOLERANCE = 1;
// Seam margins (summed over the boundaries where the pictures differ, in
// units of the picture's own seam) within this of zero do not tell two
// starts apart: a start inside the true start's first block decodes the
// tail of that block, which in a noisy texture joins its two neighbours
// (of a corner block) about as well as the block itself.
constexpr double SEAM_TIE = 1.5;
// Then the unclipped samples decide, when one start's DC levels push a
// clearly larger share of them beyond 0..255 (by more than the quantiser's
// overshoot) than the other's; measured on up to this many MCUs.
constexpr double CLIP_TOLERANCE = 2.0;
constexpr double CLIP_LEAD = 0.0005;
constexpr std::int64_t CLIP_MCUS = 16384;
// A header of another width shears the picture: each row continues the one
// above it somewhere else, so the seams between rows grow far beyond those
// between neighbours in a row. On photos the two stay within a factor of
// about three (4:2:2 blocks are twice as wide as high).
constexpr double SHEAR_RATIO = 6.0;
// The first MCU row of a true start joins the row below it like any two
// rows of the picture (measured on the test photos: 0 to 1.25 times the
// picture's own seams). A start that falls into step with the scan's decode
// a few blocks off its MCU grid begins with the noise it decoded before
// (2 to 7 times): it is the picture displaced by those blocks.
constexpr double FIRST_ROW_RATIO = 1.8;

struct Component {
  int h = 1;
  int v = 1;
  std::array<double, 64> quant{};  // natural order
  std::int64_t blocks_wide = 0;
  int dc_lo = 0;  // quantised DC of a block mean of 0 and of 255
  int dc_hi = 0;
};

struct Slot {
  int component = 0;
  int bx = 0;
  int by = 0;
  const BlockDecoder* decoder = nullptr;
};

// A decoded block of the first rows: where it starts (bit of the destuffed
// data), its place in the MCU, and its values (DC absolute for the decode it
// belongs to, AC in natural order).
struct Block {
  std::int64_t bit = 0;
  int place = 0;
  int dc = 0;
  std::array<std::int16_t, 64> ac{};  // entry 0 unused
};

using Samples = std::array<float, 64>;

void samples_of(const Block& b, const Component& comp, Samples& out) {
  std::array<double, 64> f{};
  f[0] = b.dc * comp.quant[0];
  for (std::size_t i = 1; i < 64; ++i)
    if (b.ac[i] != 0) f[i] = b.ac[i] * comp.quant[i];
  inverse_dct(f, out);
}

// Discontinuity across the boundary from block a to block b (b below a, or
// right of it), each with an offset in levels: the step between their
// facing sample lines beyond what the gradients on both sides continue,
// against the size of those gradients (a noisy texture steps about as much
// across a block boundary as inside the blocks; a block that does not
// belong there steps more, however smooth it is itself).
double seam(const Samples& a, double oa, const Samples& b, double ob, bool below) {
  // Below a level of gradient per sample, flat is flat.
  constexpr double FLOOR = 1.0;
  double jump = 0;
  double inside = 0;
  for (int t = 0; t < 8; ++t) {
    const auto at = [&](const Samples& s, int i) {
      return static_cast<double>(s[static_cast<std::size_t>(below ? i * 8 + t : t * 8 + i)]);
    };
    const double a6 = at(a, 6) + oa;
    const double a7 = at(a, 7) + oa;
    const double b0 = at(b, 0) + ob;
    const double b1 = at(b, 1) + ob;
    jump += std::abs((b0 - a7) - 0.5 * ((a7 - a6) + (b1 - b0)));
    inside += 0.5 * (std::abs(a7 - a6) + std::abs(b1 - b0));
  }
  return jump / (inside + 8.0 * FLOOR);
}

bool is_restart(int code) { return code >= 0xD0 && code <= 0xD7; }

// The destuffed form of data[begin, end): FF 00 becomes FF; a marker (an
// 0xFF followed by anything else) is dropped with its code, and the bytes
// after it are destuffed on as the next stream (a restart interval begins
// there).
struct Stream {
  std::int64_t begin = 0;
  Bytes clean;
  struct Break {
    std::int64_t raw = 0;    // offset of the marker's 0xFF
    std::int64_t clean = 0;  // where the data after it begins
  };
  std::vector<Break> breaks;
  std::vector<std::int64_t> left_out;  // raw offsets of dropped bytes, ascending

  void build(ByteView data, std::int64_t b) {
    begin = b;
    const auto e = static_cast<std::int64_t>(data.size());
    clean.reserve(static_cast<std::size_t>(e - b));
    const std::uint8_t* const p = data.data();
    std::int64_t i = b;
    while (i < e) {
      const void* hit = std::memchr(p + i, 0xFF, static_cast<std::size_t>(e - i));
      const std::int64_t j = hit ? static_cast<const std::uint8_t*>(hit) - p : e;
      clean.insert(clean.end(), p + i, p + j);
      if (j >= e) break;
      if (j + 1 < e && p[j + 1] == 0x00) {
        clean.push_back(0xFF);
        left_out.push_back(j + 1);
      } else {
        left_out.push_back(j);
        if (j + 1 < e) left_out.push_back(j + 1);
        breaks.push_back({j, static_cast<std::int64_t>(clean.size())});
      }
      i = j + 2;
    }
  }
  bool dropped(std::int64_t raw) const { return std::binary_search(left_out.begin(), left_out.end(), raw); }
  std::int64_t clean_of(std::int64_t raw) const {
    return raw - begin -
           static_cast<std::int64_t>(std::lower_bound(left_out.begin(), left_out.end(), raw) - left_out.begin());
  }
  // The first break at or after raw offset `raw`.
  std::size_t break_from(std::int64_t raw) const {
    return static_cast<std::size_t>(
        std::lower_bound(breaks.begin(), breaks.end(), raw,
                         [](const Break& br, std::int64_t r) { return br.raw < r; }) -
        breaks.begin());
  }
  std::int64_t end_of(std::size_t brk) const {
    return brk < breaks.size() ? breaks[brk].clean : static_cast<std::int64_t>(clean.size());
  }
};

}  // namespace

struct StartCheck::Impl {
  ByteView data;
  const JpegLayout* layout = nullptr;
  bool usable = false;
  std::vector<Component> components;
  std::vector<Slot> slots;
  std::vector<std::unique_ptr<BlockDecoder>> decoders;
  std::optional<McuPlan> plan;  // the same tables, for the trunk's DC decode
  std::int64_t per_line = 0;
  std::int64_t total_mcus = 0;
  std::int64_t restart_interval = 0;
  std::int64_t bpm = 0;
  std::int64_t interval_blocks = 0;  // blocks of one restart interval (all, without)
  std::int64_t head_blocks = 0;      // blocks decoded with values
  Stream stream;                     // the whole data, destuffed once

  // The trunk's DC values, relative to the predictors at its first block
  // (absolute after a restart marker), by where it begins.
  std::map<std::int64_t, std::vector<std::int32_t>> trunks;

  Impl(const JpegLayout& l, ByteView d) : data(d), layout(&l) {
    if (!l.scan_components || l.total_mcus <= 0 || l.mcus_per_line <= 0) return;
    const auto& scan = *l.scan_components;
    if (scan.empty() || scan.size() != l.components.size()) return;
    for (const FrameComponent& fc : l.components) {
      const auto q = l.dqt.find(fc.tq);
      if (q == l.dqt.end() || q->second.size() < 64 || fc.h < 1 || fc.v < 1) return;
      Component comp;
      comp.h = fc.h;
      comp.v = fc.v;
      for (std::size_t z = 0; z < 64; ++z) {
        if (q->second[z] == 0) return;
        comp.quant[static_cast<std::size_t>(ZIGZAG[z])] = q->second[z];
      }
      comp.blocks_wide = l.mcus_per_line * fc.h;
      // A block mean m gives a DC coefficient of 8 (m - 128), from -1024 to
      // 1016, rounded to a multiple of the quantiser step.
      const int q0 = static_cast<int>(comp.quant[0]);
      comp.dc_lo = -((1024 + q0 / 2) / q0);
      comp.dc_hi = (1016 + q0 / 2) / q0;
      components.push_back(comp);
    }
    for (const ScanComponent& sc : scan) {
      int index = -1;
      for (std::size_t i = 0; i < l.components.size(); ++i)
        if (l.components[i].id == sc.selector) index = static_cast<int>(i);
      if (index < 0) return;
      const auto dc = l.dc_lookup.find(sc.dc_table);
      const auto ac = l.ac_lookup.find(sc.ac_table);
      if (dc == l.dc_lookup.end() || ac == l.ac_lookup.end()) return;
      decoders.push_back(std::make_unique<BlockDecoder>(dc->second, ac->second));
      const FrameComponent& fc = l.components[static_cast<std::size_t>(index)];
      for (int by = 0; by < fc.v; ++by)
        for (int bx = 0; bx < fc.h; ++bx) slots.push_back({index, bx, by, decoders.back().get()});
    }
    plan = build_plan(scan, l.by_id, l.dc_lookup, l.ac_lookup, false);
    if (!plan || plan->blocks.size() != slots.size()) return;
    per_line = l.mcus_per_line;
    total_mcus = l.total_mcus;
    restart_interval = l.restart_interval;
    bpm = static_cast<std::int64_t>(slots.size());
    interval_blocks = (restart_interval > 0 ? std::min<std::int64_t>(restart_interval, total_mcus) : total_mcus) * bpm;
    // The first rows, in whole restart intervals.
    std::int64_t head_mcus = std::min(total_mcus, SURVEY_ROWS * per_line);
    if (restart_interval > 0)
      head_mcus = std::min(total_mcus, (head_mcus + restart_interval - 1) / restart_interval * restart_interval);
    head_blocks = head_mcus * bpm;
    stream.build(data, 0);
    usable = true;
  }

  const Slot& slot(std::int64_t k) const { return slots[static_cast<std::size_t>(k % bpm)]; }
  const Component& component_of(std::int64_t k) const {
    return components[static_cast<std::size_t>(slot(k).component)];
  }

  // Grid position of block k of the decode order.
  struct Place {
    int component;
    std::int64_t row;
    std::int64_t col;
  };
  Place place_of(std::int64_t k) const {
    const std::int64_t mcu = k / bpm;
    const Slot& s = slot(k);
    const Component& c = components[static_cast<std::size_t>(s.component)];
    return {s.component, (mcu / per_line) * c.v + s.by, (mcu % per_line) * c.h + s.bx};
  }
  // Index of the block at (component, row, col) among the first `limit`, or -1.
  std::int64_t block_at(int c, std::int64_t row, std::int64_t col, std::int64_t limit) const {
    const Component& comp = components[static_cast<std::size_t>(c)];
    if (row < 0 || col < 0 || col >= comp.blocks_wide) return -1;
    const std::int64_t mcu = (row / comp.v) * per_line + col / comp.h;
    for (std::int64_t p = 0; p < bpm; ++p) {
      const Slot& s = slots[static_cast<std::size_t>(p)];
      if (s.component == c && s.bx == col % comp.h && s.by == row % comp.v) {
        const std::int64_t k = mcu * bpm + p;
        return k < limit ? k : -1;
      }
    }
    return -1;
  }

  // Decodes up to `count` blocks from global bit `bit` of `clean`, whose
  // stream ends at clean index `end`; the DC predictors start at zero.
  // `before(block)` sees where each block starts (its bit and place) and
  // may end the decode by returning false; `after(block)` gets it decoded.
  // A decode failure ends it quietly. Returns the blocks decoded.
  template <class Before, class After>
  std::int64_t decode_blocks(const Bytes& clean, std::int64_t end, std::int64_t bit, std::int64_t first_place,
                             std::int64_t count, Before&& before, After&& after) const {
    const std::int64_t byte = bit / 8;
    if (byte >= end) return 0;
    FastBitReader reader(ByteView(clean).subspan(static_cast<std::size_t>(byte),
                                                 static_cast<std::size_t>(end - byte)));
    std::int64_t k = 0;
    try {
      if (bit % 8 != 0) {
        reader.peek(static_cast<int>(bit % 8));
        reader.consume(static_cast<int>(bit % 8));
      }
      std::vector<int> predictor(components.size(), 0);
      Block b;
      for (; k < count; ++k) {
        b.bit = 8 * byte + static_cast<std::int64_t>(reader.bits_consumed());
        b.place = static_cast<int>((first_place + k) % bpm);
        if (!before(b)) return k;
        const Slot& s = slots[static_cast<std::size_t>(b.place)];
        b.ac.fill(0);
        predictor[static_cast<std::size_t>(s.component)] += s.decoder->decode(reader, b.ac.data());
        b.dc = predictor[static_cast<std::size_t>(s.component)];
        after(b);
      }
    } catch (const HuffmanDecodeError&) {
    }
    return k;
  }

  // ---- one candidate ----------------------------------------------------------

  struct Run {
    std::int64_t shift = 0;
    const Stream* s = nullptr;
    // The data destuffed from the candidate on, when the whole data's
    // destuffing pairs the candidate's first byte with the one before it
    // (a 0xFF of the damage in front of a scan), and its trunk.
    std::unique_ptr<Stream> own;
    std::map<std::int64_t, std::vector<std::int32_t>> own_trunks;
    std::size_t first_break = 0;     // the marker that ends the first interval
    std::int64_t first_end = 0;      // where the first interval's data ends
    std::vector<Block> head;         // the first blocks, with values
    std::vector<Samples> samples;    // of `head`, on demand
    std::vector<char> have_samples;
    std::vector<double> typical;     // the picture's own seam, per component
    // Every block's DC, absolute, in decode order (head, then trunk).
    std::vector<std::int32_t> dc;
    // The decode's coefficient picture, for the sample levels (made when
    // first asked for; only the first restart interval with intervals).
    std::optional<TailPlan> picture;
    bool picture_tried = false;
    std::map<std::vector<int>, double> clipped;  // by DC offset
    bool verdict_only = false;  // stop at the first member that beats the candidate
  };

  const Samples& head_samples(Run& r, std::int64_t k) const {
    const auto i = static_cast<std::size_t>(k);
    if (!r.have_samples[i]) {
      samples_of(r.head[i], component_of(k), r.samples[i]);
      r.have_samples[i] = 1;
    }
    return r.samples[i];
  }

  bool prepare(Run& r, std::int64_t shift) {
    r.shift = shift;
    const auto n = static_cast<std::int64_t>(data.size());
    if (shift < 0 || shift >= n) return false;
    r.s = &stream;
    if (stream.dropped(shift)) {
      r.own = std::make_unique<Stream>();
      r.own->build(data, shift);
      r.s = r.own.get();
    }
    r.first_break = r.s->break_from(shift);
    r.first_end = r.s->end_of(r.first_break);
    return true;
  }

  // The candidate's first blocks, decoded with their values, interval by
  // interval.
  void decode_head(Run& r) const {
    r.head.clear();
    r.head.reserve(static_cast<std::size_t>(head_blocks));
    std::int64_t bit = 8 * r.s->clean_of(r.shift);
    std::int64_t end = r.first_end;
    std::size_t next_break = r.first_break;
    while (static_cast<std::int64_t>(r.head.size()) < head_blocks) {
      const std::int64_t count = std::min(interval_blocks, head_blocks - static_cast<std::int64_t>(r.head.size()));
      const std::int64_t got = decode_blocks(
          r.s->clean, end, bit, 0, count, [](const Block&) { return true; },
          [&](const Block& b) { r.head.push_back(b); });
      if (got < count || next_break >= r.s->breaks.size()) break;
      bit = 8 * r.s->breaks[next_break].clean;
      ++next_break;
      end = r.s->end_of(next_break);
    }
    r.samples.assign(r.head.size(), Samples{});
    r.have_samples.assign(r.head.size(), 0);
  }

  // The DC values of the trunk: the blocks after the head, to the scan's end.
  const std::vector<std::int32_t>& trunk(Run& r) {
    const std::int64_t total_blocks = total_mcus * bpm;
    // Where the trunk begins: after the head's last block, in the same
    // stream without restart markers, or at the marker after the head.
    std::int64_t bit = 0;
    std::int64_t end = 0;
    std::size_t next_break = 0;
    std::int64_t key = 0;
    if (restart_interval > 0) {
      next_break = r.first_break + static_cast<std::size_t>(head_blocks / interval_blocks) - 1;
      if (next_break >= r.s->breaks.size()) return empty_trunk;
      bit = 8 * r.s->breaks[next_break].clean;
      ++next_break;
      end = r.s->end_of(next_break);
      key = -1 - r.s->breaks[next_break - 1].raw;
    } else {
      if (r.head.empty()) return empty_trunk;
      // The head's last block ends where the trunk's first begins: decode it
      // once more to find its end.
      const Block& last = r.head.back();
      std::int64_t fail = 0;
      const World w = no_restart_world(r.s->clean.data(), r.first_end);
      BitCursor cur = cursor_at(w, last.bit);
      if (!decode_block_bits(w, plan->blocks[static_cast<std::size_t>(last.place)], cur, fail)) return empty_trunk;
      bit = cur.pos;
      end = r.first_end;
      key = bit;
    }
    auto& cache = r.own ? r.own_trunks : trunks;
    auto [it, fresh] = cache.try_emplace(key);
    if (!fresh) return it->second;
    std::vector<std::int32_t>& out = it->second;
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, total_blocks - head_blocks)));
    std::int64_t done = head_blocks;
    while (done < total_blocks) {
      const World w = restart_interval > 0 ? restart_world(r.s->clean.data(), end)
                                           : no_restart_world(r.s->clean.data(), end);
      const std::int64_t stop = restart_interval > 0 ? std::min(total_blocks, done + interval_blocks) : total_blocks;
      BitCursor cur = cursor_at(w, bit);
      std::array<std::int32_t, 4> predictor{};
      std::int64_t fail = 0;
      for (; done < stop; ++done) {
        int diff = 0;
        const auto place = static_cast<std::size_t>(done % bpm);
        if (!decode_block_bits<true>(w, plan->blocks[place], cur, fail, &diff)) return out;
        auto& p = predictor[static_cast<std::size_t>(slots[place].component) & 3];
        p += diff;
        out.push_back(p);
      }
      if (restart_interval == 0 || next_break >= r.s->breaks.size()) break;
      bit = 8 * r.s->breaks[next_break].clean;
      ++next_break;
      end = r.s->end_of(next_break);
    }
    return out;
  }
  const std::vector<std::int32_t> empty_trunk;

  // Every block's DC of the candidate's decode, absolute.
  void whole_dc(Run& r) {
    const std::vector<std::int32_t>& t = trunk(r);
    r.dc.clear();
    r.dc.reserve(r.head.size() + t.size());
    std::vector<int> carried(components.size(), 0);
    for (const Block& b : r.head) {
      r.dc.push_back(b.dc);
      carried[static_cast<std::size_t>(slots[static_cast<std::size_t>(b.place)].component)] = b.dc;
    }
    // Without restart markers the trunk goes on from the head's predictors.
    if (restart_interval > 0) std::fill(carried.begin(), carried.end(), 0);
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto k = static_cast<std::int64_t>(r.head.size() + i);
      r.dc.push_back(t[i] + carried[static_cast<std::size_t>(slot(k).component)]);
    }
  }

  // ---- the DC levels ----------------------------------------------------------

  // Per component, the range of DC values; how many blocks of the first
  // component sit at each value.
  struct Levels {
    std::vector<int> lo, hi;
    std::vector<std::int64_t> blocks;
    std::vector<std::int64_t> luma;  // by DC value, from lo[0]
    std::int64_t luma_at(int v) const {
      const std::int64_t i = static_cast<std::int64_t>(v) - lo[0];
      return i >= 0 && i < static_cast<std::int64_t>(luma.size()) ? luma[static_cast<std::size_t>(i)] : 0;
    }
  };
  Levels levels(const std::vector<std::int32_t>& dc) const {
    Levels lv;
    lv.lo.assign(components.size(), std::numeric_limits<int>::max());
    lv.hi.assign(components.size(), std::numeric_limits<int>::min());
    lv.blocks.assign(components.size(), 0);
    for (std::size_t k = 0; k < dc.size(); ++k) {
      const auto c = static_cast<std::size_t>(slot(static_cast<std::int64_t>(k)).component);
      lv.lo[c] = std::min(lv.lo[c], dc[k]);
      lv.hi[c] = std::max(lv.hi[c], dc[k]);
      ++lv.blocks[c];
    }
    if (lv.blocks[0] == 0) return lv;
    lv.luma.assign(static_cast<std::size_t>(lv.hi[0] - lv.lo[0] + 1), 0);
    for (std::size_t k = 0; k < dc.size(); ++k)
      if (slot(static_cast<std::int64_t>(k)).component == 0) ++lv.luma[static_cast<std::size_t>(dc[k] - lv.lo[0])];
    return lv;
  }

  // Blocks whose mean lies beyond 0..255; with `first_only`, 1 at the first.
  std::int64_t out_of_range(const std::vector<std::int32_t>& dc, bool first_only) const {
    std::int64_t out = 0;
    for (std::size_t k = 0; k < dc.size(); ++k) {
      const Component& comp = component_of(static_cast<std::int64_t>(k));
      if (dc[k] < comp.dc_lo || dc[k] > comp.dc_hi) {
        ++out;
        if (first_only) break;
      }
    }
    return out;
  }

  double min_plateau(std::int64_t luma_blocks) const {
    return std::max(MIN_PLATEAU_SHARE, static_cast<double>(MIN_PLATEAU_BLOCKS) /
                                           static_cast<double>(std::max<std::int64_t>(1, luma_blocks)));
  }

  // Share of luma blocks at the clip level of white (within a step) after an
  // offset of `steps`.
  double dc_plateau(const Levels& lv, int steps) const {
    const int top = components[0].dc_hi;
    std::int64_t on = 0;
    for (int v = top - 1; v <= top; ++v) on += lv.luma_at(v - steps);
    return lv.blocks[0] > 0 ? static_cast<double>(on) / static_cast<double>(lv.blocks[0]) : 0;
  }

  // The white plateau of the candidate's decode (see StartEvidence).
  void white_test(const Run& r, const Levels& lv, StartEvidence& ev) const {
    if (lv.blocks[0] == 0) return;
    const int top_dc = lv.hi[0];
    const std::int64_t top = lv.luma_at(top_dc) + lv.luma_at(top_dc - 1);
    const std::int64_t below = lv.luma_at(top_dc - 2) + lv.luma_at(top_dc - 3);
    if (static_cast<double>(top) < min_plateau(lv.blocks[0]) * static_cast<double>(lv.blocks[0]) ||
        static_cast<double>(top) < WHITE_SPIKE * static_cast<double>(below))
      return;
    ev.white_blocks = top;
    ev.white_below_steps = std::max(0, components[0].dc_hi - 1 - top_dc);
    if (components.size() != 3) return;
    // MCUs white throughout: every luma block at the plateau.
    std::array<std::vector<int>, 2> chroma;
    const std::int64_t mcus = static_cast<std::int64_t>(r.dc.size()) / bpm;
    for (std::int64_t m = 0; m < mcus; ++m) {
      bool white = true;
      std::array<int, 2> c{};
      for (std::int64_t p = 0; p < bpm; ++p) {
        const std::int64_t k = m * bpm + p;
        const int comp = slots[static_cast<std::size_t>(p)].component;
        const int v = r.dc[static_cast<std::size_t>(k)];
        if (comp == 0 && v < top_dc - 1) {
          white = false;
          break;
        }
        if (comp > 0) c[static_cast<std::size_t>(comp - 1)] = v;
      }
      if (!white) continue;
      chroma[0].push_back(c[0]);
      chroma[1].push_back(c[1]);
    }
    ev.white_mcus = static_cast<std::int64_t>(chroma[0].size());
    if (ev.white_mcus < MIN_PLATEAU_BLOCKS) return;
    for (std::size_t c = 0; c < 2; ++c) {
      const auto mid = chroma[c].begin() + static_cast<std::ptrdiff_t>(chroma[c].size() / 2);
      std::nth_element(chroma[c].begin(), mid, chroma[c].end());
      ev.white_chroma[c] = *mid;
    }
  }

  static bool white_chroma_known(const StartEvidence& ev) { return ev.white_mcus >= MIN_PLATEAU_BLOCKS; }

  // ---- the pictures of the first rows -----------------------------------------

  // The picture's own seams: every boundary between blocks of the second
  // and later MCU rows of the head, per component.
  void typical_seams(Run& r, StartEvidence& ev) const {
    const auto limit = static_cast<std::int64_t>(r.head.size());
    r.typical.assign(components.size(), 0.5);
    double vertical = 0, horizontal = 0;
    std::int64_t nv = 0, nh = 0;
    for (std::size_t c = 0; c < components.size(); ++c) {
      const Component& comp = components[c];
      double sum = 0;
      std::int64_t count = 0;
      const std::int64_t rows = (limit / bpm / per_line) * comp.v;
      for (std::int64_t row = comp.v; row < rows; ++row) {
        for (std::int64_t col = 0; col < comp.blocks_wide; ++col) {
          const std::int64_t k = block_at(static_cast<int>(c), row, col, limit);
          if (k < 0) continue;
          for (const bool below : {false, true}) {
            const std::int64_t o = block_at(static_cast<int>(c), row + (below ? 1 : 0), col + (below ? 0 : 1), limit);
            if (o < 0) continue;
            const double s = seam(head_samples(r, k), 0, head_samples(r, o), 0, below);
            sum += s;
            ++count;
            if (c == 0 && below) {
              vertical += s;
              ++nv;
            } else if (c == 0) {
              horizontal += s;
              ++nh;
            }
          }
        }
      }
      if (count > 0) r.typical[c] = std::max(0.5, sum / static_cast<double>(count));
    }
    ev.typical_seam = r.typical[0];
    ev.vertical_seam_ratio =
        nv > 0 && nh > 0 ? (vertical / static_cast<double>(nv)) / std::max(0.5, horizontal / static_cast<double>(nh)) : 1.0;
    // The first MCUs of the first row against the row below them.
    const Component& luma = components[0];
    double first = 0;
    std::int64_t nf = 0;
    for (std::int64_t col = 0; col < std::min<std::int64_t>(luma.blocks_wide, 8 * luma.h); ++col) {
      const std::int64_t k = block_at(0, luma.v - 1, col, limit);
      const std::int64_t down = block_at(0, luma.v, col, limit);
      if (k < 0 || down < 0) continue;
      first += seam(head_samples(r, k), 0, head_samples(r, down), 0, true);
      ++nf;
    }
    ev.first_row_seam_ratio = nf > 0 ? (first / static_cast<double>(nf)) / r.typical[0] : 1.0;
  }

  // ---- the family -------------------------------------------------------------

  // The starts around the candidate that fall into step with its decode in
  // the same place of an MCU after decoding as many blocks as it did: from
  // there on they decode the same picture.
  void find_members(Run& r, const Levels& lv, StartEvidence& ev) {
    const std::int64_t horizon = std::min<std::int64_t>(static_cast<std::int64_t>(r.head.size()), interval_blocks);
    std::vector<std::int64_t> bits;
    bits.reserve(static_cast<std::size_t>(horizon));
    for (std::int64_t k = 0; k < horizon; ++k) bits.push_back(r.head[static_cast<std::size_t>(k)].bit);
    // No marker lies inside the entropy-coded bytes a member decodes.
    std::int64_t lo = std::max<std::int64_t>(0, r.shift - WINDOW_BEFORE);
    const std::size_t before = r.s->break_from(r.shift);
    if (before > 0) lo = std::max(lo, r.s->breaks[before - 1].raw + 2);
    lo = std::max(lo, r.s->begin);
    const std::int64_t hi = std::min<std::int64_t>(
        r.shift + WINDOW_AFTER + 1,
        r.first_break < r.s->breaks.size() ? r.s->breaks[r.first_break].raw : static_cast<std::int64_t>(data.size()));
    std::vector<Block> blocks;
    for (std::int64_t x = lo; x < hi; ++x) {
      if (x == r.shift || r.s->dropped(x)) continue;
      blocks.clear();
      std::int64_t merged = -1;
      decode_blocks(
          r.s->clean, r.first_end, 8 * r.s->clean_of(x), 0, horizon,
          [&](const Block& b) {
            const auto it = std::lower_bound(bits.begin(), bits.end(), b.bit);
            if (it == bits.end() || *it != b.bit) return true;
            const auto k = static_cast<std::int64_t>(it - bits.begin());
            if (k % bpm != b.place) return true;
            merged = k;
            return false;
          },
          [&](const Block& b) { blocks.push_back(b); });
      // Aligned: as many blocks before the meeting point as the candidate.
      if (merged <= 0 || static_cast<std::int64_t>(blocks.size()) != merged) continue;
      ev.members.push_back(compare(r, lv, ev, x, merged, blocks));
      if (r.verdict_only && ev.members.back().better_than_candidate) return;
    }
  }

  FamilyMember compare(Run& r, const Levels& lv, const StartEvidence& ev, std::int64_t x, std::int64_t j,
                       const std::vector<Block>& own) {
    FamilyMember m;
    m.shift = x;
    m.merge_block = j;
    // DC offsets from the merge on: the member's predictor minus the
    // candidate's, per component.
    m.dc_offset.assign(components.size(), 0);
    std::vector<int> cand(components.size(), 0);
    for (std::int64_t k = 0; k < j; ++k) {
      const auto c = static_cast<std::size_t>(slot(k).component);
      cand[c] = r.head[static_cast<std::size_t>(k)].dc;
      m.dc_offset[c] = own[static_cast<std::size_t>(k)].dc;
    }
    for (std::size_t c = 0; c < components.size(); ++c) m.dc_offset[c] -= cand[c];
    std::vector<double> level(components.size(), 0);
    for (std::size_t c = 0; c < components.size(); ++c)
      level[c] = m.dc_offset[c] * components[c].quant[0] / 8.0;

    // The member's DC levels: its own first blocks, then the candidate's
    // with the offset, to the end of the first restart interval (or of the
    // scan).
    for (std::int64_t k = 0; k < j; ++k) {
      const Component& comp = component_of(k);
      const int v = own[static_cast<std::size_t>(k)].dc;
      if (v < comp.dc_lo || v > comp.dc_hi) m.dc_out_of_range = true;
    }
    if (restart_interval > 0) {
      for (std::int64_t k = j; k < interval_blocks && k < static_cast<std::int64_t>(r.dc.size()); ++k) {
        const Component& comp = component_of(k);
        const int v = r.dc[static_cast<std::size_t>(k)] + m.dc_offset[static_cast<std::size_t>(slot(k).component)];
        if (v < comp.dc_lo || v > comp.dc_hi) m.dc_out_of_range = true;
      }
    } else {
      for (std::size_t c = 0; c < components.size(); ++c)
        if (lv.lo[c] + m.dc_offset[c] < components[c].dc_lo || lv.hi[c] + m.dc_offset[c] > components[c].dc_hi)
          m.dc_out_of_range = true;
      m.dc_plateau_candidate = dc_plateau(lv, 0);
      m.dc_plateau_member = dc_plateau(lv, m.dc_offset[0]);
      if (white_chroma_known(ev) && components.size() == 3) {
        m.white_chroma_candidate = std::abs(ev.white_chroma[0]) + std::abs(ev.white_chroma[1]);
        m.white_chroma_member =
            std::abs(ev.white_chroma[0] + m.dc_offset[1]) + std::abs(ev.white_chroma[1] + m.dc_offset[2]);
      }
    }

    // Seams where the two pictures differ: around the member's own blocks,
    // and where its offset stops (the end of the first restart interval).
    const auto head = static_cast<std::int64_t>(r.head.size());
    const auto offset_end = std::min(interval_blocks, head);
    const auto version = [&](std::int64_t k) -> std::int64_t {
      if (k < j) return -1;  // the member's own block
      if (k < offset_end) return m.dc_offset[static_cast<std::size_t>(slot(k).component)];
      return 0;
    };
    std::vector<Samples> own_samples(static_cast<std::size_t>(j));
    for (std::int64_t k = 0; k < j; ++k)
      samples_of(own[static_cast<std::size_t>(k)], component_of(k), own_samples[static_cast<std::size_t>(k)]);
    const auto member_samples = [&](std::int64_t k, double& offset) -> const Samples& {
      if (k < j) {
        offset = 0;
        return own_samples[static_cast<std::size_t>(k)];
      }
      offset = k < offset_end ? level[static_cast<std::size_t>(slot(k).component)] : 0;
      return head_samples(r, k);
    };
    double diff = 0;
    std::int64_t count = 0;
    const auto consider = [&](std::int64_t a, std::int64_t b, bool below) {
      if (a < 0 || b < 0) return;
      const std::int64_t va = version(a);
      const std::int64_t vb = version(b);
      if (va != -1 && vb != -1 && va == vb) return;  // the same in both pictures
      double oa = 0, ob = 0;
      const Samples& ma = member_samples(a, oa);
      const Samples& mb = member_samples(b, ob);
      const double sm = seam(ma, oa, mb, ob, below);
      const double sc = seam(head_samples(r, a), 0, head_samples(r, b), 0, below);
      diff += (sm - sc) / r.typical[static_cast<std::size_t>(slot(a).component)];
      ++count;
    };
    // Every boundary of the blocks that differ: the member's own, and with
    // restart intervals the rest of the first interval and the row below.
    const std::int64_t walked =
        std::min(head, std::max(j, restart_interval > 0 ? offset_end + per_line * bpm : j));
    for (std::int64_t k = 0; k < walked; ++k) {
      const Place p = place_of(k);
      consider(k, block_at(p.component, p.row, p.col + 1, head), false);
      consider(k, block_at(p.component, p.row + 1, p.col, head), true);
      // A neighbour left of or above k that is not walked itself.
      const std::int64_t left = block_at(p.component, p.row, p.col - 1, head);
      const std::int64_t up = block_at(p.component, p.row - 1, p.col, head);
      if (left >= walked) consider(left, k, false);
      if (up >= walked) consider(up, k, true);
    }
    m.boundaries = count;
    m.seam_margin = diff;
    m.better_than_candidate = member_wins(r, m, lv);
    return m;
  }

  // The MCUs whose levels an offset of a member moves: all of them, or those
  // of the first restart interval.
  McuSpan offset_span() const {
    return {0, restart_interval > 0 ? std::min(restart_interval, total_mcus) : total_mcus};
  }

  // Share of the unclipped samples of the offset span beyond 0..255 with the
  // candidate's DC levels moved by `steps`; -1 when it cannot be measured.
  double clipped_share(Run& r, const std::vector<int>& steps) const {
    if (!r.picture_tried) {
      r.picture_tried = true;
      try {
        r.picture = make_tail_plan(*layout);
        if (r.picture) {
          const McuSpan span = offset_span();
          const std::int64_t bit = 8 * r.s->clean_of(r.shift);
          DecodedStretch decoded;
          decode_stretch(*r.picture, data, 0, ByteView(r.s->clean).subspan(0, static_cast<std::size_t>(r.first_end)),
                         static_cast<std::uint64_t>(bit), 0, span.end - span.first, decoded);
          place_stretch(*r.picture, decoded, 0, 0, decoded.mcus());
        }
      } catch (const std::exception&) {
        r.picture.reset();
      }
    }
    if (!r.picture) return -1;
    if (const auto known = r.clipped.find(steps); known != r.clipped.end()) return known->second;
    std::array<int, 3> dc_steps{};
    for (std::size_t c = 0; c < steps.size() && c < 3; ++c) dc_steps[c] = steps[c];
    const SampleLevels levels = unclipped_sample_levels(r.picture->image, offset_span(), CLIP_MCUS, dc_steps);
    double out = 0;
    double all = 0;
    for (int c = 0; c < levels.planes; ++c) {
      const LevelHistogram& h = levels.plane[static_cast<std::size_t>(c)];
      out += static_cast<double>(h.count_below(-CLIP_TOLERANCE) + h.count_above(255.0 + CLIP_TOLERANCE));
      all += static_cast<double>(h.total());
    }
    const double share = all > 0 ? out / all : -1;
    r.clipped.emplace(steps, share);
    return share;
  }

  // Of the candidate and one member of its family, which is the start. A
  // pair that nothing tells apart counts against the candidate (and from
  // the member's side against the member): neither is a start to report.
  bool member_wins(Run& r, FamilyMember& m, const Levels& lv) const {
    if (m.dc_out_of_range) return false;
    // Blocks clipped to white: with the true DC levels a share of them sits
    // at the top of the range; an offset moves them off it.
    const double least = min_plateau(lv.blocks[0]);
    const bool plateau_for_candidate =
        m.dc_plateau_candidate >= least && m.dc_plateau_candidate > 2 * m.dc_plateau_member;
    const bool plateau_for_member = m.dc_plateau_member >= least && m.dc_plateau_member > 2 * m.dc_plateau_candidate;
    // Clipped white is neutral: an offset of the chroma tints it.
    const bool chroma_known = m.white_chroma_candidate >= 0;
    const bool chroma_for_candidate = chroma_known && m.white_chroma_candidate <= 2 * WHITE_CHROMA_TOLERANCE &&
                                      m.white_chroma_member > 2 * WHITE_CHROMA_TOLERANCE;
    const bool chroma_for_member = chroma_known && m.white_chroma_member <= 2 * WHITE_CHROMA_TOLERANCE &&
                                   m.white_chroma_candidate > 2 * WHITE_CHROMA_TOLERANCE;
    const bool for_candidate = plateau_for_candidate || chroma_for_candidate;
    const bool for_member = plateau_for_member || chroma_for_member;
    if (for_candidate != for_member) return for_member;
    // The picture: the start's first blocks continue it.
    if (m.seam_margin > SEAM_TIE) return false;
    if (m.seam_margin < -SEAM_TIE) return true;
    // Too close to call by the seams: the offset's clipping of the samples.
    m.clip_candidate = clipped_share(r, std::vector<int>(components.size(), 0));
    m.clip_member = clipped_share(r, m.dc_offset);
    if (m.clip_candidate >= 0 && m.clip_member >= 0) {
      if (m.clip_member > 2 * m.clip_candidate + CLIP_LEAD) return false;
      if (m.clip_candidate > 2 * m.clip_member + CLIP_LEAD) return true;
    }
    m.undecided = true;
    return true;
  }

  // ---- the verdict --------------------------------------------------------------

  StartEvidence evidence(std::int64_t shift, bool verdict_only = false, bool first_rows_only = false) {
    StartEvidence ev;
    if (!usable) return ev;
    Run r;
    r.verdict_only = verdict_only;
    if (shift < 0 || shift >= static_cast<std::int64_t>(data.size())) return ev;
    ev.after_restart_marker = restart_interval > 0 && shift >= 2 &&
                              data[static_cast<std::size_t>(shift - 2)] == 0xFF &&
                              is_restart(data[static_cast<std::size_t>(shift - 1)]);
    // The second byte of a stuffed pair or of a marker inside scan data: the
    // scan's first byte follows its SOS segment, which ends with no 0xFF.
    // After a 0xFF that no scan data holds (one followed by a byte that is
    // neither 0x00, a restart code nor the EOI's) the candidate follows
    // damage, and its own destuffing begins with it.
    if (stream.dropped(shift) && shift >= 1) {
      const std::uint8_t before = data[static_cast<std::size_t>(shift - 1)];
      const std::uint8_t first = data[static_cast<std::size_t>(shift)];
      ev.inside_byte_pair = before != 0xFF || first == 0x00 || is_restart(first) || first == 0xD9;
    }
    if (ev.inside_byte_pair) {
      ev.verdict = StartVerdict::inside_scan;
      return ev;
    }
    if (!prepare(r, shift)) return ev;
    decode_head(r);
    if (static_cast<std::int64_t>(r.head.size()) < std::min(head_blocks, 2 * per_line * bpm)) return ev;
    // The first rows alone place many starts inside the scan, before the
    // trunk's decode: a first row that does not join the rows below, rows
    // sheared against each other, block means beyond 0..255.
    typical_seams(r, ev);
    if (verdict_only) {
      const bool head_out = std::any_of(r.head.begin(), r.head.end(), [&](const Block& b) {
        const Component& comp = components[static_cast<std::size_t>(slots[static_cast<std::size_t>(b.place)].component)];
        return b.dc < comp.dc_lo || b.dc > comp.dc_hi;
      });
      if (head_out || ev.first_row_seam_ratio > FIRST_ROW_RATIO || ev.vertical_seam_ratio > SHEAR_RATIO) {
        ev.verdict = StartVerdict::inside_scan;
        return ev;
      }
    }
    if (first_rows_only) return ev;
    whole_dc(r);
    ev.dc_out_of_range_blocks = out_of_range(r.dc, verdict_only);
    // DC levels beyond the samples' range already place the start inside
    // the scan; the rest of the evidence is for reports.
    if (verdict_only && ev.dc_out_of_range_blocks > 0) {
      ev.verdict = StartVerdict::inside_scan;
      return ev;
    }
    const Levels lv = levels(r.dc);
    white_test(r, lv, ev);
    // A start the levels and the first rows already place inside the scan
    // needs no family.
    if (verdict_only && decide(ev) == StartVerdict::inside_scan) {
      ev.verdict = StartVerdict::inside_scan;
      return ev;
    }
    find_members(r, lv, ev);
    ev.verdict = decide(ev);
    return ev;
  }

  StartVerdict decide(const StartEvidence& ev) const {
    if (ev.after_restart_marker || ev.dc_out_of_range_blocks > 0) return StartVerdict::inside_scan;
    if (ev.white_below_steps * components[0].quant[0] / 8.0 > WHITE_LEVEL_TOLERANCE) return StartVerdict::inside_scan;
    if (white_chroma_known(ev) && (std::abs(ev.white_chroma[0]) > 2 * WHITE_CHROMA_TOLERANCE ||
                                   std::abs(ev.white_chroma[1]) > 2 * WHITE_CHROMA_TOLERANCE))
      return StartVerdict::inside_scan;
    if (ev.vertical_seam_ratio > SHEAR_RATIO) return StartVerdict::inside_scan;
    if (ev.first_row_seam_ratio > FIRST_ROW_RATIO) return StartVerdict::inside_scan;
    for (const FamilyMember& m : ev.members)
      if (m.better_than_candidate) return m.undecided ? StartVerdict::ambiguous : StartVerdict::family_member;
    return StartVerdict::exact_start;
  }
};

StartCheck::StartCheck(const JpegLayout& layout, ByteView data)
    : impl_(std::make_unique<Impl>(layout, data)) {}

StartCheck::~StartCheck() {
  if (pending_.valid()) pending_.wait();
}

void StartCheck::begin(std::int64_t shift) noexcept {
  if (pending_.valid() || !impl_->usable) return;
  try {
    pending_ = std::async(std::launch::async, [this, shift]() noexcept {
      try {
        return impl_->evidence(shift, true);
      } catch (...) {
        return StartEvidence{};
      }
    });
    pending_shift_ = shift;
  } catch (...) {
    // No second thread: judge() works it out when asked.
  }
}

bool StartCheck::first_rows_refuse(std::int64_t shift) noexcept {
  try {
    return impl_->evidence(shift, true, true).verdict == StartVerdict::inside_scan;
  } catch (...) {
    return false;
  }
}

StartVerdict StartCheck::judge(std::int64_t shift) noexcept {
  if (pending_.valid()) {
    const StartEvidence early = pending_.get();
    if (pending_shift_ == shift) return early.verdict;
  }
  try {
    return impl_->evidence(shift, true).verdict;
  } catch (...) {
    return StartVerdict::not_judged;
  }
}

StartEvidence StartCheck::evidence(std::int64_t shift) noexcept {
  if (pending_.valid()) {
    StartEvidence early = pending_.get();
    if (pending_shift_ == shift) return early;
  }
  try {
    return impl_->evidence(shift);
  } catch (...) {
    return {};
  }
}

}  // namespace jpeg_repair::detail
