// The exact start of a sequential scan: the family of starts that decode
// into the same blocks, and the evidence that a start is the scan's first
// MCU (see start_check.hpp).
#include "jpeg_repair/validation/start_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>

#include "jpeg_repair/pixel_decoder.hpp"

namespace jpeg_repair::detail {
namespace {

// How far around a candidate its family is looked for. A start in front of
// the true one decodes the bytes before it as noise until it falls into
// step; on real photos that noise spans up to a few hundred bytes. A start
// after it lies inside the true start's first blocks.
constexpr std::int64_t WINDOW_BEFORE = 4096;
constexpr std::int64_t WINDOW_AFTER = 1024;
// MCU rows decoded into samples from the candidate: the first, where the
// family differs, and two more for the picture's own seams.
constexpr std::int64_t SURVEY_ROWS = 3;
// Samples within this many levels of 0 or 255 are counted per level, for
// the clipping evidence of DC offsets of up to this size.
constexpr int EXTREME_BAND = 48;
constexpr int HIST_LO = -EXTREME_BAND - 64;
constexpr int HIST_HI = 255 + EXTREME_BAND + 64;
// Samples may overshoot 0..255 by this much through quantisation alone
// before they count as clipped.
constexpr double CLIP_TOLERANCE = 2.0;
// The encoder's clip level of bright areas, as the unclipped samples show
// it: 255 within rounding and the quantiser's error.
constexpr int PLATEAU_LO = 253;
constexpr int PLATEAU_HI = 256;

struct Component {
  int h = 1;
  int v = 1;
  std::array<double, 64> quant{};  // natural order
  std::int64_t blocks_wide = 0;
  int dc_lo = 0;  // quantised DC of a block mean of 0 and of 255
  int dc_hi = 0;
  std::int64_t samples = 0;  // in the whole picture
  int dc_min = 0;             // over the candidate's whole decode
  int dc_max = 0;
  std::vector<std::int64_t> histogram;  // samples near the extremes, by level
};

struct Slot {
  int component = 0;
  int bx = 0;
  int by = 0;
  const BlockDecoder* decoder = nullptr;
};

// A decoded block of the first rows: where it starts (bit of the destuffed
// data), its place in the MCU, its DC difference and its AC values.
struct Block {
  std::int64_t bit = 0;
  int place = 0;
  int dc_diff = 0;
  int dc = 0;  // absolute, with the predictor of the decode it belongs to
  std::array<std::int16_t, 64> ac{};  // natural order, entry 0 unused
};

using Samples = std::array<float, 64>;

void samples_of(const Block& b, const Component& comp, Samples& out) {
  std::array<double, 64> f{};
  f[0] = b.dc * comp.quant[0];
  for (int i = 1; i < 64; ++i)
    if (b.ac[static_cast<std::size_t>(i)] != 0)
      f[static_cast<std::size_t>(i)] = b.ac[static_cast<std::size_t>(i)] * comp.quant[static_cast<std::size_t>(i)];
  inverse_dct(f, out);
}

// Discontinuity across the boundary from block a to block b (b below a, or
// right of it): the step between their facing sample lines beyond what the
// gradients on both sides continue, averaged along the boundary.
double seam(const Samples& a, double oa, const Samples& b, double ob, bool below) {
  double sum = 0;
  for (int t = 0; t < 8; ++t) {
    const auto at = [&](const Samples& s, int i) {
      return below ? static_cast<double>(s[static_cast<std::size_t>(i * 8 + t)])
                   : static_cast<double>(s[static_cast<std::size_t>(t * 8 + i)]);
    };
    const double a6 = at(a, 6) + oa;
    const double a7 = at(a, 7) + oa;
    const double b0 = at(b, 0) + ob;
    const double b1 = at(b, 1) + ob;
    sum += std::abs((b0 - a7) - 0.5 * ((a7 - a6) + (b1 - b0)));
  }
  return sum / 8.0;
}

// The destuffed form of data[begin, end): FF 00 becomes FF; a marker (an
// 0xFF followed by anything else) is dropped with its code, and the bytes
// after it are destuffed on as the next stream.
struct Destuffed {
  std::int64_t begin = 0;
  Bytes clean;
  struct Break {
    std::int64_t raw = 0;    // offset of the marker's 0xFF
    std::int64_t clean = 0;  // where the data after it begins
    int code = -1;
  };
  std::vector<Break> breaks;
  std::vector<std::int64_t> clean_of;  // for data[begin, begin + window): -1 on the 00 of a pair

  void build(ByteView data, std::int64_t b, std::int64_t e, std::int64_t window) {
    begin = b;
    clean.clear();
    clean.reserve(static_cast<std::size_t>(e - b));
    clean_of.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, window)), -1);
    const std::uint8_t* const p = data.data();
    std::int64_t i = b;
    while (i < e) {
      if (i - b < window) clean_of[static_cast<std::size_t>(i - b)] = static_cast<std::int64_t>(clean.size());
      const std::uint8_t byte = p[i];
      if (byte != 0xFF) {
        // Runs without 0xFF are copied whole when no index is wanted.
        if (i - b >= window) {
          const void* hit = std::memchr(p + i, 0xFF, static_cast<std::size_t>(e - i));
          const std::int64_t j = hit ? static_cast<const std::uint8_t*>(hit) - p : e;
          clean.insert(clean.end(), p + i, p + j);
          i = j;
          continue;
        }
        clean.push_back(byte);
        ++i;
        continue;
      }
      if (i + 1 < e && p[i + 1] == 0x00) {
        clean.push_back(0xFF);
        i += 2;
        continue;
      }
      breaks.push_back({i, static_cast<std::int64_t>(clean.size()) , i + 1 < e ? p[i + 1] : -1});
      i += 2;
    }
  }
  // The first break at or after raw offset `raw`.
  std::size_t break_from(std::int64_t raw) const {
    return static_cast<std::size_t>(
        std::lower_bound(breaks.begin(), breaks.end(), raw,
                         [](const Break& br, std::int64_t r) { return br.raw < r; }) -
        breaks.begin());
  }
};

bool is_restart(int code) { return code >= 0xD0 && code <= 0xD7; }

}  // namespace

struct StartCheck::Impl {
  ByteView data;
  const JpegLayout* layout = nullptr;
  bool usable = false;
  std::vector<Component> components;
  std::vector<Slot> slots;
  std::vector<std::unique_ptr<BlockDecoder>> decoders;
  std::int64_t per_line = 0;
  std::int64_t total_mcus = 0;
  std::int64_t restart_interval = 0;
  std::int64_t bpm = 0;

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
      for (int z = 0; z < 64; ++z) {
        const std::uint16_t step = q->second[static_cast<std::size_t>(z)];
        if (step == 0) return;
        comp.quant[static_cast<std::size_t>(ZIGZAG[static_cast<std::size_t>(z)])] = step;
      }
      comp.blocks_wide = l.mcus_per_line * fc.h;
      // A block mean m gives a DC coefficient of 8 (m - 128), from -1024 to
      // 1016, rounded to a multiple of the quantiser step.
      const int q0 = static_cast<int>(comp.quant[0]);
      comp.dc_lo = -((1024 + q0 / 2) / q0);
      comp.dc_hi = (1016 + q0 / 2) / q0;
      comp.samples = l.total_mcus * fc.h * fc.v * 64;
      components.push_back(std::move(comp));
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
    per_line = l.mcus_per_line;
    total_mcus = l.total_mcus;
    restart_interval = l.restart_interval;
    bpm = static_cast<std::int64_t>(slots.size());
    usable = bpm > 0;
  }

  // Grid position of block k of the decode order.
  struct Place {
    int component;
    std::int64_t row;
    std::int64_t col;
  };
  Place place_of(std::int64_t k) const {
    const std::int64_t mcu = k / bpm;
    const Slot& s = slots[static_cast<std::size_t>(k % bpm)];
    const Component& c = components[static_cast<std::size_t>(s.component)];
    return {s.component, (mcu / per_line) * c.v + s.by, (mcu % per_line) * c.h + s.bx};
  }

  // Decodes up to `count` blocks from global bit `bit` of `clean`, whose
  // stream ends at clean index `end`; the DC predictors start at zero.
  // `before(block)` sees where each block starts (its bit and place) and
  // may end the decode by returning false; `after(block)` gets it decoded.
  // A decode failure ends it quietly. Returns the blocks decoded.
  template <class Before, class After>
  std::int64_t decode_blocks(const Bytes& clean, std::int64_t end, std::int64_t bit, std::int64_t count,
                             Before&& before, After&& after) const {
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
        b.place = static_cast<int>(k % bpm);
        if (!before(b)) return k;
        const Slot& s = slots[static_cast<std::size_t>(b.place)];
        b.ac.fill(0);
        b.dc_diff = s.decoder->decode(reader, b.ac.data());
        predictor[static_cast<std::size_t>(s.component)] += b.dc_diff;
        b.dc = predictor[static_cast<std::size_t>(s.component)];
        after(b);
      }
    } catch (const HuffmanDecodeError&) {
    }
    return k;
  }

  // ---- one candidate ----
  struct Run {
    std::int64_t shift = 0;
    Destuffed d;
    std::int64_t first_end = 0;   // clean index where the first interval's data ends
    std::size_t first_break = 0;  // the marker that ends it
    std::vector<Block> head;      // the candidate's first blocks
    std::int64_t head_blocks = 0; // how many the picture of the first rows holds
    std::int64_t interval_blocks = 0;  // blocks of the first restart interval (all without)
    std::vector<Samples> samples;      // of `head`, computed on demand
    std::vector<char> have_samples;
    std::vector<double> typical;       // per component
    std::int64_t dc_out = 0;
  };

  const Samples& head_samples(Run& r, std::int64_t k) const {
    if (!r.have_samples[static_cast<std::size_t>(k)]) {
      samples_of(r.head[static_cast<std::size_t>(k)],
                 components[static_cast<std::size_t>(slots[static_cast<std::size_t>(k % bpm)].component)],
                 r.samples[static_cast<std::size_t>(k)]);
      r.have_samples[static_cast<std::size_t>(k)] = 1;
    }
    return r.samples[static_cast<std::size_t>(k)];
  }

  // Index in `head` of the block at (component, row, col), or -1.
  std::int64_t block_at(const Run& r, int c, std::int64_t row, std::int64_t col) const {
    const Component& comp = components[static_cast<std::size_t>(c)];
    if (row < 0 || col < 0 || col >= comp.blocks_wide) return -1;
    const std::int64_t mcu = (row / comp.v) * per_line + col / comp.h;
    const int by = static_cast<int>(row % comp.v);
    const int bx = static_cast<int>(col % comp.h);
    for (std::int64_t p = 0; p < bpm; ++p) {
      const Slot& s = slots[static_cast<std::size_t>(p)];
      if (s.component == c && s.bx == bx && s.by == by) {
        const std::int64_t k = mcu * bpm + p;
        return k < r.head_blocks ? k : -1;
      }
    }
    return -1;
  }

  bool prepare(Run& r, std::int64_t shift) {
    r.shift = shift;
    const auto n = static_cast<std::int64_t>(data.size());
    if (shift < 0 || shift >= n) return false;
    // The family lives in the stretch of data that a decode from the
    // candidate crosses before its first marker: no marker can lie inside
    // an entropy-coded stretch that a member decodes.
    std::int64_t lo = std::max<std::int64_t>(0, shift - WINDOW_BEFORE);
    for (std::int64_t i = shift - 1; i > lo; --i) {
      if (data[static_cast<std::size_t>(i - 1)] == 0xFF && data[static_cast<std::size_t>(i)] != 0x00) {
        lo = i + 1;
        break;
      }
    }
    const std::int64_t window = std::min(n, shift + WINDOW_AFTER + 1) - lo;
    r.d.build(data, lo, n, window);
    const auto c0 = r.d.clean_of[static_cast<std::size_t>(shift - lo)];
    if (c0 < 0) return false;  // on the 00 of a stuffed pair: not judged here
    r.first_break = r.d.break_from(shift);
    r.first_end = r.first_break < r.d.breaks.size() ? r.d.breaks[r.first_break].clean
                                                    : static_cast<std::int64_t>(r.d.clean.size());
    if (r.first_break < r.d.breaks.size() && r.d.breaks[r.first_break].raw < shift) return false;
    r.interval_blocks = (restart_interval > 0 ? std::min(restart_interval, total_mcus) : total_mcus) * bpm;
    const std::int64_t rows =
        SURVEY_ROWS + (restart_interval > 0 ? (restart_interval - 1) / per_line : 0);
    r.head_blocks = std::min(total_mcus, rows * per_line) * bpm;
    return true;
  }

  // The whole decode from the candidate: its first blocks into `head`, and
  // over every block the DC range and the samples near the extremes.
  void survey(Run& r) {
    r.head.clear();
    r.head.reserve(static_cast<std::size_t>(r.head_blocks));
    for (Component& c : components) {
      c.histogram.assign(static_cast<std::size_t>(HIST_HI - HIST_LO), 0);
      c.dc_min = std::numeric_limits<int>::max();
      c.dc_max = std::numeric_limits<int>::min();
    }
    r.dc_out = 0;
    const std::int64_t total_blocks = total_mcus * bpm;
    std::int64_t done = 0;
    std::size_t next_break = r.first_break;
    std::int64_t start_bit = 8 * r.d.clean_of[static_cast<std::size_t>(r.shift - r.d.begin)];
    std::int64_t end = r.first_end;
    while (done < total_blocks) {
      const std::int64_t count = std::min(r.interval_blocks, total_blocks - done);
      const std::int64_t decoded = decode_blocks(
          r.d.clean, end, start_bit, count, [](const Block&) { return true; },
          [&](const Block& b) {
            Component& comp = components[static_cast<std::size_t>(slots[static_cast<std::size_t>(b.place)].component)];
            if (b.dc < comp.dc_lo || b.dc > comp.dc_hi) ++r.dc_out;
            comp.dc_min = std::min(comp.dc_min, b.dc);
            comp.dc_max = std::max(comp.dc_max, b.dc);
            if (std::getenv("NO_EXT") == nullptr) note_extremes(b, comp);
            if (done < r.head_blocks) r.head.push_back(b);
            ++done;
          });
      if (decoded < count) break;  // cannot happen after a verdict of the judge
      // The next interval begins after the marker that ended this one.
      if (next_break >= r.d.breaks.size()) break;
      start_bit = 8 * r.d.breaks[next_break].clean;
      ++next_break;
      end = next_break < r.d.breaks.size() ? r.d.breaks[next_break].clean
                                           : static_cast<std::int64_t>(r.d.clean.size());
    }
    r.head_blocks = static_cast<std::int64_t>(r.head.size());
    r.samples.assign(r.head.size(), Samples{});
    r.have_samples.assign(r.head.size(), 0);
  }

  // Counts, per level, the unclipped samples of a block that may come
  // within EXTREME_BAND of 0 or 255; other blocks cannot reach the range's
  // ends with any offset that the counts are asked about.
  static void note_extremes(const Block& b, Component& comp) {
    double spread = 0;
    for (int i = 1; i < 64; ++i)
      if (b.ac[static_cast<std::size_t>(i)] != 0)
        spread += std::abs(b.ac[static_cast<std::size_t>(i)] * comp.quant[static_cast<std::size_t>(i)]);
    // Every basis function of the 8x8 IDCT lies within +-1/4.
    spread *= 0.25;
    const double mean = 128.0 + b.dc * comp.quant[0] / 8.0;
    if (mean + spread < 255 - EXTREME_BAND && mean - spread > EXTREME_BAND) return;
    Samples s;
    samples_of(b, comp, s);
    for (const float v : s) {
      const int level = static_cast<int>(std::lround(v + 128.0f));
      if (level >= HIST_LO && level < HIST_HI) ++comp.histogram[static_cast<std::size_t>(level - HIST_LO)];
    }
  }

  // Share of all samples that an offset (levels, per component) pushes
  // beyond 0..255 by more than the quantiser's overshoot.
  double clipped(const std::vector<double>& offset) const {
    double out = 0;
    double all = 0;
    for (std::size_t c = 0; c < components.size(); ++c) {
      const Component& comp = components[c];
      all += static_cast<double>(comp.samples);
      const int o = static_cast<int>(std::lround(offset[c]));
      for (int i = 0; i < HIST_HI - HIST_LO; ++i) {
        const double v = i + HIST_LO + o;
        if (v < -CLIP_TOLERANCE || v > 255 + CLIP_TOLERANCE)
          out += static_cast<double>(comp.histogram[static_cast<std::size_t>(i)]);
      }
    }
    return all > 0 ? out / all : 0;
  }

  // Share of the first component's samples that sit on the encoder's clip
  // level of bright areas with an offset.
  double plateau(double offset) const {
    const Component& comp = components[0];
    const int o = static_cast<int>(std::lround(offset));
    double on = 0;
    for (int level = PLATEAU_LO; level <= PLATEAU_HI; ++level) {
      const int i = level - o - HIST_LO;
      if (i >= 0 && i < HIST_HI - HIST_LO) on += static_cast<double>(comp.histogram[static_cast<std::size_t>(i)]);
    }
    return comp.samples > 0 ? on / static_cast<double>(comp.samples) : 0;
  }

  // The picture's own seams: every boundary between blocks of the second
  // and later MCU rows of the first rows decoded, per component.
  void typical_seams(Run& r, StartEvidence& ev) {
    r.typical.assign(components.size(), 0);
    double vertical = 0, horizontal = 0;
    std::int64_t nv = 0, nh = 0;
    for (std::size_t c = 0; c < components.size(); ++c) {
      const Component& comp = components[c];
      double sum = 0;
      std::int64_t count = 0;
      const std::int64_t rows = (r.head_blocks / bpm / per_line) * comp.v;
      for (std::int64_t row = comp.v; row < rows; ++row) {
        for (std::int64_t col = 0; col < comp.blocks_wide; ++col) {
          const std::int64_t k = block_at(r, static_cast<int>(c), row, col);
          if (k < 0) continue;
          const std::int64_t right = block_at(r, static_cast<int>(c), row, col + 1);
          const std::int64_t down = block_at(r, static_cast<int>(c), row + 1, col);
          if (right >= 0) {
            const double s = seam(head_samples(r, k), 0, head_samples(r, right), 0, false);
            sum += s;
            ++count;
            if (c == 0) { horizontal += s; ++nh; }
          }
          if (down >= 0) {
            const double s = seam(head_samples(r, k), 0, head_samples(r, down), 0, true);
            sum += s;
            ++count;
            if (c == 0) { vertical += s; ++nv; }
          }
        }
      }
      r.typical[c] = std::max(0.5, count > 0 ? sum / static_cast<double>(count) : 0.5);
    }
    ev.typical_seam = r.typical[0];
    ev.vertical_seam_ratio = (nv > 0 && nh > 0) ? (vertical / nv) / std::max(0.5, horizontal / nh) : 1.0;
    // The first MCUs of the first row against the row below them.
    const Component& luma = components[0];
    double first = 0;
    std::int64_t nf = 0;
    const std::int64_t cols = std::min<std::int64_t>(luma.blocks_wide, 8 * luma.h);
    for (std::int64_t col = 0; col < cols; ++col) {
      const std::int64_t k = block_at(r, 0, luma.v - 1, col);
      const std::int64_t down = block_at(r, 0, luma.v, col);
      if (k < 0 || down < 0) continue;
      first += seam(head_samples(r, k), 0, head_samples(r, down), 0, true);
      ++nf;
    }
    ev.first_row_seam_ratio = nf > 0 ? (first / nf) / r.typical[0] : 1.0;
  }

  // The starts around the candidate that fall into step with its decode in
  // the same place of an MCU after decoding as many blocks as it did: they
  // decode the same picture from there on.
  void find_members(Run& r, StartEvidence& ev) {
    // Block starts of the candidate's first blocks, ascending.
    std::vector<std::int64_t> bits;
    bits.reserve(r.head.size());
    const std::int64_t horizon = std::min(r.head_blocks, r.interval_blocks);
    for (std::int64_t k = 0; k < horizon; ++k) bits.push_back(r.head[static_cast<std::size_t>(k)].bit);
    const std::int64_t lo = r.d.begin;
    const std::int64_t hi = std::min<std::int64_t>(
        r.shift + WINDOW_AFTER + 1,
        r.first_break < r.d.breaks.size() ? r.d.breaks[r.first_break].raw : static_cast<std::int64_t>(data.size()));
    std::vector<Block> blocks;
    for (std::int64_t x = lo; x < hi; ++x) {
      if (x == r.shift) continue;
      const std::int64_t cx = r.d.clean_of[static_cast<std::size_t>(x - lo)];
      if (cx < 0) continue;
      blocks.clear();
      std::int64_t merged = -1;
      decode_blocks(
          r.d.clean, r.first_end, 8 * cx, horizon,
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
      ev.members.push_back(compare(r, x, merged, blocks));
    }
  }

  FamilyMember compare(Run& r, std::int64_t x, std::int64_t j, const std::vector<Block>& own) {
    FamilyMember m;
    m.shift = x;
    m.merge_block = j;
    // DC offsets from the merge on: the member's predictor minus the
    // candidate's, per component.
    m.dc_offset.assign(components.size(), 0);
    std::vector<int> cand(components.size(), 0);
    for (std::int64_t k = 0; k < j; ++k) {
      const auto c = static_cast<std::size_t>(slots[static_cast<std::size_t>(k % bpm)].component);
      cand[c] = r.head[static_cast<std::size_t>(k)].dc;
      m.dc_offset[c] = own[static_cast<std::size_t>(k)].dc;
    }
    for (std::size_t c = 0; c < components.size(); ++c) m.dc_offset[c] -= cand[c];
    std::vector<double> level(components.size(), 0);
    for (std::size_t c = 0; c < components.size(); ++c)
      level[c] = m.dc_offset[c] * components[c].quant[0] / 8.0;

    // The member's DC levels: its own first blocks, then the candidate's
    // with the offset (for the rest of the first interval only, when the
    // scan has restart intervals).
    for (std::int64_t k = 0; k < j; ++k) {
      const Block& b = own[static_cast<std::size_t>(k)];
      const Component& comp = components[static_cast<std::size_t>(slots[static_cast<std::size_t>(b.place)].component)];
      if (b.dc < comp.dc_lo || b.dc > comp.dc_hi) m.dc_out_of_range = true;
    }
    const std::int64_t offset_end = std::min<std::int64_t>(r.interval_blocks, r.head_blocks);
    for (std::int64_t k = j; k < offset_end; ++k) {
      const Block& b = r.head[static_cast<std::size_t>(k)];
      const auto c = static_cast<std::size_t>(slots[static_cast<std::size_t>(b.place)].component);
      const int dc = b.dc + m.dc_offset[c];
      if (dc < components[c].dc_lo || dc > components[c].dc_hi) m.dc_out_of_range = true;
    }
    if (restart_interval == 0) {
      // The offset holds for the whole rest of the scan.
      for (std::size_t c = 0; c < components.size(); ++c)
        if (components[c].dc_min + m.dc_offset[c] < components[c].dc_lo ||
            components[c].dc_max + m.dc_offset[c] > components[c].dc_hi)
          m.dc_out_of_range = true;
      m.clip_candidate = clipped(std::vector<double>(components.size(), 0));
      m.clip_member = clipped(level);
      m.plateau_candidate = plateau(0);
      m.plateau_member = plateau(level[0]);
    }

    // Seams where the two pictures differ: around the member's own blocks,
    // and where its offset stops (the end of the first restart interval).
    const auto version = [&](std::int64_t k) -> std::int64_t {
      if (k < j) return -1;  // the member's own block
      if (k < r.interval_blocks) return m.dc_offset[static_cast<std::size_t>(slots[static_cast<std::size_t>(k % bpm)].component)];
      return 0;
    };
    std::vector<Samples> own_samples(static_cast<std::size_t>(j));
    for (std::int64_t k = 0; k < j; ++k) {
      const Block& b = own[static_cast<std::size_t>(k)];
      samples_of(b, components[static_cast<std::size_t>(slots[static_cast<std::size_t>(b.place)].component)],
                 own_samples[static_cast<std::size_t>(k)]);
    }
    const auto member_samples = [&](std::int64_t k, double& offset) -> const Samples& {
      const auto c = static_cast<std::size_t>(slots[static_cast<std::size_t>(k % bpm)].component);
      if (k < j) {
        offset = 0;
        return own_samples[static_cast<std::size_t>(k)];
      }
      offset = k < r.interval_blocks ? level[c] : 0;
      return head_samples(r, k);
    };
    double diff = 0;
    std::int64_t count = 0;
    const auto consider = [&](std::int64_t a, std::int64_t b, bool below) {
      if (a < 0 || b < 0) return;
      const std::int64_t va = version(a);
      const std::int64_t vb = version(b);
      if (va != -1 && vb != -1 && va == vb) return;  // the same in both pictures
      const auto c = static_cast<std::size_t>(slots[static_cast<std::size_t>(a % bpm)].component);
      double oa = 0, ob = 0;
      const Samples& ma = member_samples(a, oa);
      const Samples& mb = member_samples(b, ob);
      const double sm = seam(ma, oa, mb, ob, below);
      const double sc = seam(head_samples(r, a), 0, head_samples(r, b), 0, below);
      diff += (sm - sc) / r.typical[c];
      ++count;
    };
    // Boundaries of every block whose version differs from a neighbour's:
    // the member's own blocks, and the blocks of the first interval next to
    // later ones.
    const std::int64_t last = std::min<std::int64_t>(r.head_blocks, restart_interval > 0 ? r.interval_blocks + per_line * bpm : j);
    for (std::int64_t k = 0; k < std::max(j, last); ++k) {
      if (k >= r.head_blocks) break;
      const Place p = place_of(k);
      const std::int64_t right = block_at(r, p.component, p.row, p.col + 1);
      const std::int64_t down = block_at(r, p.component, p.row + 1, p.col);
      const std::int64_t left = block_at(r, p.component, p.row, p.col - 1);
      const std::int64_t up = block_at(r, p.component, p.row - 1, p.col);
      consider(k, right, false);
      consider(k, down, true);
      // Neighbours before k in decode order were seen from their side
      // unless they lie outside the range walked here.
      if (left >= 0 && left >= std::max(j, last)) consider(left, k, false);
      if (up >= 0 && up >= std::max(j, last)) consider(up, k, true);
    }
    m.boundaries = count;
    m.seam_margin = count > 0 ? diff / static_cast<double>(count) : 0;
    m.better_than_candidate = member_wins(m);
    return m;
  }

  // Of the candidate and one member of its family, which is the start.
  bool member_wins(const FamilyMember& m) const {
    if (m.dc_out_of_range) return false;
    // The levels: an offset that clips the picture, or that moves its clip
    // level of bright areas off 255, is no start's.
    const double clip_lead = m.clip_member - m.clip_candidate;
    const bool clip_says_candidate = clip_lead > 1e-4 && m.clip_member > 1.5 * m.clip_candidate;
    const bool clip_says_member = -clip_lead > 1e-4 && m.clip_candidate > 1.5 * m.clip_member;
    const bool plateau_says_candidate =
        m.plateau_candidate > 1e-3 && m.plateau_candidate > 2 * m.plateau_member;
    const bool plateau_says_member = m.plateau_member > 1e-3 && m.plateau_member > 2 * m.plateau_candidate;
    const bool for_candidate = clip_says_candidate || plateau_says_candidate;
    const bool for_member = clip_says_member || plateau_says_member;
    if (for_candidate != for_member) return for_member;
    return m.seam_margin < 0;
  }

  StartEvidence evidence(std::int64_t shift) {
    StartEvidence ev;
    if (!usable) return ev;
    Run r;
    if (!prepare(r, shift)) return ev;
    ev.after_restart_marker = restart_interval > 0 && shift >= 2 &&
                              data[static_cast<std::size_t>(shift - 2)] == 0xFF &&
                              is_restart(data[static_cast<std::size_t>(shift - 1)]);
    survey(r);
    ev.dc_out_of_range_blocks = r.dc_out;
    if (r.head_blocks < std::min(total_mcus, 2 * per_line) * bpm) return ev;
    typical_seams(r, ev);
    find_members(r, ev);
    ev.verdict = decide(ev);
    return ev;
  }

  static StartVerdict decide(const StartEvidence& ev) {
    if (ev.after_restart_marker || ev.dc_out_of_range_blocks > 0) return StartVerdict::inside_scan;
    for (const FamilyMember& m : ev.members)
      if (m.better_than_candidate) return StartVerdict::family_member;
    return StartVerdict::exact_start;
  }
};

StartCheck::StartCheck(ByteView, const JpegLayout& layout, ByteView data)
    : impl_(std::make_unique<Impl>(layout, data)) {}

StartCheck::~StartCheck() = default;

StartVerdict StartCheck::judge(std::int64_t shift) noexcept { return evidence(shift).verdict; }

StartEvidence StartCheck::evidence(std::int64_t shift) noexcept {
  try {
    return impl_->evidence(shift);
  } catch (...) {
    return {};
  }
}

}  // namespace jpeg_repair::detail
