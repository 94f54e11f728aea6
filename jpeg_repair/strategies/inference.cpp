// Inference of lost header parts from a photo's scan data.
#include "jpeg_repair/strategies/inference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <map>
#include <numeric>
#include <tuple>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"

namespace jpeg_repair::detail {

const std::vector<SamplingCandidate>& sampling_candidates() {
  static const std::vector<SamplingCandidate> candidates{
      {"4:2:0", 3, 2, 2}, {"4:2:2", 3, 2, 1}, {"4:4:4", 3, 1, 1},
      {"4:1:1", 3, 4, 1}, {"4:4:0", 3, 1, 2}, {"grey", 1, 1, 1},
  };
  return candidates;
}

HeaderParts standard_parts(const SamplingCandidate& sampling, int width, int height) {
  HeaderParts parts;
  FrameHeader frame;
  frame.frame.width = width;
  frame.frame.height = height;
  ScanHeader scan;
  for (int i = 0; i < sampling.components; ++i) {
    const auto id = static_cast<std::uint8_t>(i + 1);
    const auto table = static_cast<std::uint8_t>(i == 0 ? 0 : 1);
    frame.frame.components.push_back(FrameComponent{id, static_cast<std::uint8_t>(i == 0 ? sampling.h : 1),
                                                    static_cast<std::uint8_t>(i == 0 ? sampling.v : 1), table});
    scan.components.push_back(ScanComponent{id, table, table});
  }
  parts.frame = frame;
  parts.scan = scan;
  for (const StandardHuffmanTable& t : annex_k_huffman_tables())
    if (sampling.components > 1 || t.id == 0) parts.huffman[{t.table_class, t.id}] = dht_table_bytes(t);
  return parts;
}

bool scan_has_restart_markers(ByteView data, std::int64_t from) noexcept {
  const auto size = static_cast<std::int64_t>(data.size());
  std::int64_t pos = std::max<std::int64_t>(from, 0);
  while (pos + 1 < size) {
    const void* hit = std::memchr(data.data() + pos, 0xFF, static_cast<std::size_t>(size - pos - 1));
    if (!hit) return false;
    pos = static_cast<const std::uint8_t*>(hit) - data.data();
    const std::uint8_t code = data[static_cast<std::size_t>(pos) + 1];
    if (code >= 0xD0 && code <= 0xD7) return true;
    if (code != 0x00 && code != 0xFF) return false;
    pos += code == 0xFF ? 1 : 2;
  }
  return false;
}

std::int64_t ScanTrial::mcus() const {
  return std::accumulate(interval_mcus.begin(), interval_mcus.end(), std::int64_t{0});
}

namespace {

// The share of blocks whose means may fall outside 0..255 at the photo's
// DC step (noise in the darkest and brightest blocks), and the share of
// MCUs whose colours may.
constexpr double LUMA_OUTSIDE_SHARE = 0.001;
constexpr double CHROMA_OUTSIDE_SHARE = 0.01;
// The share of blocks that must hold the DC value of a flat white or black
// block before clipping tells the photo's levels.
constexpr double CLIPPED_SHARE = 0.005;

// The raw data of one restart interval runs to the next marker: an 0xFF
// followed by anything but a stuffed zero.
std::int64_t next_marker(ByteView data, std::int64_t from,
                         std::int64_t limit = std::numeric_limits<std::int64_t>::max()) {
  const auto size = std::min(static_cast<std::int64_t>(data.size()), limit);
  std::int64_t pos = from;
  while (pos + 1 < size) {
    const void* hit = std::memchr(data.data() + pos, 0xFF, static_cast<std::size_t>(size - pos - 1));
    if (!hit) return size;
    pos = static_cast<const std::uint8_t*>(hit) - data.data();
    if (data[static_cast<std::size_t>(pos) + 1] != 0x00) return pos;
    pos += 2;
  }
  return size;
}

}  // namespace

// One scan's components resolved once: each component's block decoder and
// its blocks per MCU, in scan order.
class TrialMcuDecoder {
 public:
  static std::optional<TrialMcuDecoder> of(const JpegLayout& layout) {
    if (!layout.scan_components || layout.scan_components->empty()) return std::nullopt;
    TrialMcuDecoder d;
    for (const ScanComponent& sc : *layout.scan_components) {
      const auto fc = layout.by_id.find(sc.selector);
      const auto dc = layout.dc_lookup.find(sc.dc_table);
      const auto ac = layout.ac_lookup.find(sc.ac_table);
      if (fc == layout.by_id.end() || dc == layout.dc_lookup.end() || ac == layout.ac_lookup.end())
        return std::nullopt;
      d.comps_.push_back({std::make_shared<BlockDecoder>(dc->second, ac->second), fc->second.h * fc->second.v});
    }
    return d;
  }
  std::size_t components() const { return comps_.size(); }

  // One MCU. The predictors carry the DC values on; with `trial`, the first
  // component's blocks and the others' DC values are appended to it.
  void decode(FastBitReader& reader, std::vector<int>& predictor, ScanTrial* trial) const {
    std::array<std::int16_t, 64> scratch{};
    for (std::size_t c = 0; c < comps_.size(); ++c) {
      for (int b = 0; b < comps_[c].blocks; ++b) {
        std::int16_t* out = scratch.data();
        if (trial && c == 0) {
          trial->luma.resize(trial->luma.size() + 64, 0);
          out = trial->luma.data() + trial->luma.size() - 64;
        } else {
          scratch.fill(0);
        }
        predictor[c] += comps_[c].decoder->decode(reader, out);
        out[0] = static_cast<std::int16_t>(predictor[c]);
        if (trial && c > 0) trial->chroma_dc[c - 1].push_back(out[0]);
      }
    }
  }

 private:
  struct Component {
    std::shared_ptr<BlockDecoder> decoder;
    int blocks = 0;
  };
  std::vector<Component> comps_;
};

struct SamplingTrials::Decoders {
  std::vector<std::optional<TrialMcuDecoder>> of;  // one per trial, absent where its layout has no decoder
};

namespace {

// The trial decode over the data up to `span` bytes from the start: a decode
// capped at a few MCUs needs only the first stretch of the data, not the
// whole rest of the scan destuffed. `cut` is set when the decode ran into
// that limit rather than into the data's end.
ScanTrial trial_decode_within(ByteView data, std::int64_t start, const TrialMcuDecoder& decoder,
                              int restart_interval, std::int64_t max_mcus, bool keep, std::int64_t span,
                              bool& cut) {
  ScanTrial trial;
  cut = false;
  std::int64_t count = 0;  // MCUs of the interval being decoded
  try {
    trial.chroma_dc.resize(decoder.components() - 1);
    const auto size = static_cast<std::int64_t>(data.size());
    std::int64_t pos = std::max<std::int64_t>(start, 0);
    const std::int64_t limit = span > size - pos ? size : pos + span;
    std::int64_t decoded = 0;
    for (int interval = 0;; ++interval) {
      const std::int64_t marker = next_marker(data, pos, limit);
      const bool at_limit = marker >= limit && limit < size;
      const Bytes clean = destuff_no_restart(
          data.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(marker - pos)));
      const std::uint64_t bits = 8 * static_cast<std::uint64_t>(clean.size());
      FastBitReader reader(clean);
      std::vector<int> predictor(decoder.components(), 0);
      count = 0;
      trial.end = pos;
      for (;;) {
        if (decoded >= max_mcus) {
          trial.interval_mcus.push_back(count);
          return trial;
        }
        if (restart_interval > 0 && count == restart_interval) break;
        if (bits - std::min(bits, reader.bits_consumed()) < 8) break;
        if (keep && interval == 0) trial.first_interval_bits.push_back(reader.bits_consumed());
        try {
          decoder.decode(reader, predictor, keep ? &trial : nullptr);
        } catch (const HuffmanDecodeError&) {
          // Near the end of the stretch it may only have run out of it.
          cut = at_limit && reader.bits_consumed() + 8 * 1024 >= bits;
          throw;
        }
        if (reader.bits_consumed() > bits) break;  // the MCU needed bits past its data
        ++count;
        ++decoded;
      }
      if (at_limit) {
        cut = true;
        trial.interval_mcus.push_back(count);
        return trial;
      }
      if (keep && interval == 0) trial.first_interval_bits.push_back(reader.bits_consumed());
      trial.interval_mcus.push_back(count);
      count = 0;
      // The interval must end where its data does, with only the padding
      // of its last byte left.
      if (reader.bits_consumed() > bits || bits - reader.bits_consumed() >= 8) return trial;
      trial.end = marker;
      if (marker + 1 >= size) return trial;  // the data ends without an EOI
      const std::uint8_t code = data[static_cast<std::size_t>(marker) + 1];
      if (code == 0xD9) {
        trial.complete = true;
        return trial;
      }
      // Restart markers come numbered in sequence, each after a full interval.
      if (code < 0xD0 || code > 0xD7 || restart_interval == 0) return trial;
      if (code != 0xD0 + interval % 8) return trial;
      if (restart_interval > 0 && trial.interval_mcus.back() != restart_interval) return trial;
      pos = marker + 2;
    }
  } catch (const HuffmanDecodeError&) {
    trial.interval_mcus.push_back(count);
  } catch (...) {
    trial.interval_mcus.push_back(count);
    cut = false;
  }
  return trial;
}

}  // namespace

namespace {

ScanTrial trial_decode_with(ByteView data, std::int64_t start, const TrialMcuDecoder& decoder,
                            int restart_interval, std::int64_t max_mcus, bool keep) noexcept {
  try {
    // A capped decode looks at a first stretch of the data and at more only
    // when it runs out of it; a whole decode at everything at once.
    constexpr std::int64_t FIRST_STRETCH = 64 * 1024;
    std::int64_t span = max_mcus < std::numeric_limits<std::int64_t>::max() ? FIRST_STRETCH
                                                                             : std::numeric_limits<std::int64_t>::max();
    for (;;) {
      bool cut = false;
      ScanTrial trial = trial_decode_within(data, start, decoder, restart_interval, max_mcus, keep, span, cut);
      if (!cut || span == std::numeric_limits<std::int64_t>::max()) return trial;
      span = span > std::numeric_limits<std::int64_t>::max() / 16 ? std::numeric_limits<std::int64_t>::max() : span * 16;
    }
  } catch (...) {
    return {};
  }
}

}  // namespace

ScanTrial trial_decode(ByteView data, std::int64_t start, const JpegLayout& layout,
                       int restart_interval, std::int64_t max_mcus, bool keep) noexcept {
  try {
    const auto decoder = TrialMcuDecoder::of(layout);
    if (!decoder) return {};
    return trial_decode_with(data, start, *decoder, restart_interval, max_mcus, keep);
  } catch (...) {
    return {};
  }
}

// ===== The first MCU among starts that decode alike ==========================

std::optional<std::int64_t> first_mcu_start(ByteView data, const JpegLayout& layout, int restart_interval,
                                            const ScanTrial& reference, std::int64_t reference_start,
                                            std::int64_t from, std::int64_t to, std::int64_t mcus_per_line,
                                            std::int64_t total_mcus, const StopFlag& stop_flag) {
  try {
    const auto decoder = TrialMcuDecoder::of(layout);
    if (!decoder || reference.first_interval_bits.empty() || mcus_per_line <= 0) return std::nullopt;
    const int per_mcu = static_cast<int>(reference.luma.size() / 64 / static_cast<std::size_t>(std::max<std::int64_t>(reference.mcus(), 1)));
    const auto& c0 = layout.components[0];
    const int h = c0.h, v = c0.v;
    if (per_mcu != h * v || reference_start < from) return std::nullopt;
    // A start lies after the last 0xFF in front of the reference's start
    // that is not a stuffed one (a restart-like pair among the random bytes
    // before the scan included).
    for (std::int64_t p = reference_start - 1; p >= from; --p) {
      if (data[static_cast<std::size_t>(p)] == 0xFF && data[static_cast<std::size_t>(p) + 1] != 0x00) {
        from = p + 1;
        break;
      }
    }
    // One destuffed buffer for the first interval of every start: their bit
    // positions can then be compared.
    const std::int64_t marker = next_marker(data, from);
    const Bytes clean = destuff_no_restart(
        data.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(marker - from)));
    std::vector<std::int64_t> clean_at(static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(to, marker) - from) + 1), -1);
    for (std::int64_t raw = from, c = 0; raw <= std::min(to, marker) && c <= static_cast<std::int64_t>(clean.size());) {
      clean_at[static_cast<std::size_t>(raw - from)] = c;
      const bool stuffed = data[static_cast<std::size_t>(raw)] == 0xFF;
      raw += stuffed ? 2 : 1;
      ++c;
    }
    const std::int64_t ref_clean = clean_at[static_cast<std::size_t>(reference_start - from)];
    if (ref_clean < 0) return std::nullopt;
    std::vector<std::uint64_t> ref_bits;
    for (std::uint64_t b : reference.first_interval_bits) ref_bits.push_back(b + 8 * static_cast<std::uint64_t>(ref_clean));
    const std::int64_t ref_first = reference.interval_mcus.front();
    const std::int64_t ref_mcus = reference.mcus();
    auto ref_luma_dc = [&](std::int64_t mcu, int block) {
      return static_cast<int>(reference.luma[static_cast<std::size_t>((mcu * per_mcu + block) * 64)]);
    };
    // Where image MCU `m` of a start lies in the reference decode.
    struct Member {
      std::int64_t start = 0;
      std::int64_t own = 0;   // MCUs decoded before falling into step (the whole first interval with restarts)
      std::int64_t joins = 0; // the reference MCU it falls into step with
      int offset = 0;         // luminance DC offset against the reference from there on
      std::int64_t decoded = -1;  // with restarts: MCUs decoded before the join (-1: no join)
      std::vector<int> dc;    // own first-component DC values, MCU by MCU
    };
    std::vector<Member> members;
    const std::int64_t limit = restart_interval > 0 ? restart_interval : 64;
    for (std::int64_t s = from; s < std::min(to, marker); ++s) {
      if (stop_flag && stop_flag()) return std::nullopt;
      const std::int64_t c = clean_at[static_cast<std::size_t>(s - from)];
      if (c < 0) continue;
      Member m;
      m.start = s;
      FastBitReader reader(ByteView(clean).subspan(static_cast<std::size_t>(c)));
      const std::uint64_t base = 8 * static_cast<std::uint64_t>(c);
      const std::uint64_t bits = 8 * static_cast<std::uint64_t>(clean.size());
      std::vector<int> predictor(decoder->components(), 0);
      ScanTrial own;
      own.chroma_dc.resize(decoder->components() - 1);
      bool member = false;
      try {
        for (std::int64_t k = 0; k < limit; ++k) {
          if (restart_interval == 0 && base + reader.bits_consumed() + 8 > bits) break;
          decoder->decode(reader, predictor, &own);
          ++m.own;
          const std::uint64_t at = base + reader.bits_consumed();
          if (at > bits) break;
          if (restart_interval > 0) {
            if (m.own == restart_interval) {
              member = bits - at < 8;  // a whole first interval
              continue;
            }
            // Fallen into step with the reference's first interval: the rest
            // of it are the reference's MCUs (their DC values one offset
            // away), so they need no decoding again for every start.
            const auto hit = std::lower_bound(ref_bits.begin(), ref_bits.end(), at);
            if (hit != ref_bits.end() && *hit == at) {
              m.joins = hit - ref_bits.begin();
              m.decoded = m.own;
              m.own += ref_first - m.joins;
              member = m.own == restart_interval;
              m.offset = predictor[0] - (m.joins == 0 ? 0 : ref_luma_dc(m.joins - 1, per_mcu - 1));
              break;
            }
            continue;
          }
          const auto hit = std::lower_bound(ref_bits.begin(), ref_bits.end(), at);
          if (hit != ref_bits.end() && *hit == at) {
            m.joins = hit - ref_bits.begin();
            member = m.own + ref_mcus - m.joins == total_mcus;
            if (member && m.joins < ref_mcus) {
              const int last = per_mcu - 1;
              m.offset = predictor[0] - (m.joins == 0 ? 0 : ref_luma_dc(m.joins - 1, last));

            }
            break;
          }
        }
      } catch (const HuffmanDecodeError&) {
        member = false;
      }
      if (!member) continue;
      const std::int64_t decoded = m.decoded < 0 ? m.own : m.decoded;
      for (std::int64_t k = 0; k < decoded; ++k)
        for (int b = 0; b < per_mcu; ++b) m.dc.push_back(own.luma[static_cast<std::size_t>((k * per_mcu + b) * 64)]);
      // The first row's MCUs past the join, from the reference.
      for (std::int64_t k = decoded; k < std::min(m.own, mcus_per_line); ++k)
        for (int b = 0; b < per_mcu; ++b) m.dc.push_back(ref_luma_dc(m.joins + k - decoded, b) + m.offset);
      members.push_back(std::move(m));
    }
    if (members.empty()) return std::nullopt;
    std::optional<std::int64_t> best;
    if (restart_interval > 0) {
      // Each start's first interval is decoded from its own restart (the
      // predictors begin at 0 there, so its DC values are absolute), and the
      // rest of the picture is the same for all of them. The true start's
      // first MCUs are the top of the picture and continue into the MCU row
      // below; a start read out of step puts garbage there.
      double best_cost = std::numeric_limits<double>::infinity();
      for (const Member& m : members) {
        double cost = 0;
        std::int64_t pairs = 0;
        for (std::int64_t i = 0; i < std::min(m.own, mcus_per_line); ++i) {
          const std::int64_t below = i + mcus_per_line - m.own + ref_first;
          if (below < 0 || below >= ref_mcus) continue;
          for (int bx = 0; bx < h; ++bx, ++pairs)
            cost += std::abs(m.dc[static_cast<std::size_t>(i * per_mcu + (v - 1) * h + bx)] - ref_luma_dc(below, bx));
        }
        cost = pairs ? cost / static_cast<double>(pairs) : std::numeric_limits<double>::infinity();
        if (cost < best_cost) {
          best_cost = cost;
          best = m.start;
        }
      }
      return best;
    }
    // Without restarts the starts of one family differ, after their first
    // MCUs, by one DC offset per component over the whole picture; the true
    // start's DC values are the picture's own levels (its predictors begin at
    // 0). At the photo's DC step the block means of those levels lie inside
    // 0..255, so a start whose offset pushes them out is not the photo's
    // (the largest step that fits wins). Of starts that fit at the same
    // step: where the photo is clipped white or black, many of its blocks
    // hold exactly the DC value of a flat white or black block; elsewhere
    // the photo's darkest and brightest blocks lie about as far below the
    // middle of the range as above it, while a wrong offset shifts both.
    std::vector<int> levels;
    std::map<int, std::int64_t> count_of;
    for (std::int64_t b = 0; b < ref_mcus * per_mcu; ++b) {
      const int dc = reference.luma[static_cast<std::size_t>(b * 64)];
      levels.push_back(dc);
      ++count_of[dc];
    }
    std::sort(levels.begin(), levels.end());
    const auto quantile = [&](double f) {
      return levels[static_cast<std::size_t>(f * static_cast<double>(levels.size() - 1))];
    };
    const int low = quantile(LUMA_OUTSIDE_SHARE), high = quantile(1.0 - LUMA_OUTSIDE_SHARE);
    struct Fit {
      const Member* member;
      int step;
      std::int64_t clipped;
      double off_centre;
    };
    std::vector<Fit> fits;
    for (const Member& m : members) {
      int step = 0;
      for (int q = 255; q >= 1 && step == 0; --q) {
        const double slack = q / 16.0 + 1.0;
        if (128.0 + (high + m.offset) * q / 8.0 <= 255.0 + slack && 128.0 + (low + m.offset) * q / 8.0 >= -slack)
          step = q;
      }
      if (step == 0) continue;
      const auto at = [&](double level) {
        const auto it = count_of.find(static_cast<int>(std::lround(level / step)) - m.offset);
        return it == count_of.end() ? std::int64_t{0} : it->second;
      };
      fits.push_back({&m, step, at(1016.0) + at(-1024.0), std::abs((low + high) / 2.0 + m.offset)});
    }
    if (fits.empty()) return std::nullopt;
    const int step = std::max_element(fits.begin(), fits.end(), [](const Fit& a, const Fit& b) { return a.step < b.step; })->step;
    // Clipping counts when it covers a visible part of the picture.
    const auto clipped_enough = static_cast<std::int64_t>(CLIPPED_SHARE * static_cast<double>(levels.size()));
    const Fit* chosen = nullptr;
    for (const Fit& f : fits) {
      if (f.step != step) continue;
      if (!chosen) {
        chosen = &f;
        continue;
      }
      const bool clip = std::max(f.clipped, chosen->clipped) >= clipped_enough;
      if (clip ? f.clipped > chosen->clipped : f.off_centre < chosen->off_centre) chosen = &f;
    }
    best = chosen->member->start;
    return best;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ===== Pixels of decoded blocks ============================================

namespace {

// Spatial samples of one luminance block, level shift not applied.
std::array<float, 64> block_samples(const std::int16_t* natural, const QuantValues& quant) {
  std::array<double, 64> f{};
  for (std::size_t i = 0; i < 64; ++i) f[i] = static_cast<double>(natural[i]) * quant[i];
  std::array<float, 64> samples{};
  inverse_dct(f, samples);
  return samples;
}

// Edges of each block: top row, bottom row, left column, right column.
struct BlockEdges {
  std::array<float, 8> top, bottom, left, right;
  float interior = 0;  // mean step between the middle columns and rows
};

std::vector<BlockEdges> block_edges(const ScanTrial& trial, std::int64_t blocks, const QuantValues& quant) {
  std::vector<BlockEdges> edges(static_cast<std::size_t>(blocks));
  for (std::int64_t b = 0; b < blocks; ++b) {
    const auto s = block_samples(trial.luma.data() + b * 64, quant);
    BlockEdges& e = edges[static_cast<std::size_t>(b)];
    float inner = 0;
    for (int i = 0; i < 8; ++i) {
      e.top[static_cast<std::size_t>(i)] = s[static_cast<std::size_t>(i)];
      e.bottom[static_cast<std::size_t>(i)] = s[static_cast<std::size_t>(56 + i)];
      e.left[static_cast<std::size_t>(i)] = s[static_cast<std::size_t>(8 * i)];
      e.right[static_cast<std::size_t>(i)] = s[static_cast<std::size_t>(8 * i + 7)];
      inner += std::abs(s[static_cast<std::size_t>(8 * i + 3)] - s[static_cast<std::size_t>(8 * i + 4)]) +
               std::abs(s[static_cast<std::size_t>(24 + i)] - s[static_cast<std::size_t>(32 + i)]);
    }
    e.interior = inner / 16;
  }
  return edges;
}

float edge_step(const std::array<float, 8>& a, const std::array<float, 8>& b) {
  float sum = 0;
  for (std::size_t i = 0; i < 8; ++i) sum += std::abs(a[i] - b[i]);
  return sum / 8;
}

// Blocks of the first component in one MCU: index of (bx, by).
int block_in_mcu(int bx, int by, int h) { return by * h + bx; }

}  // namespace

std::optional<std::int64_t> estimate_mcus_per_line(const ScanTrial& trial, int h, int v,
                                                   const QuantValues& luma_quant) {
  const int per_mcu = h * v;
  const std::int64_t mcus = static_cast<std::int64_t>(trial.luma.size() / 64) / per_mcu;
  if (mcus < 4) return std::nullopt;
  // Enough MCUs to judge any width by many rows, not the whole picture.
  constexpr std::int64_t BUDGET_MCUS = 1 << 17;
  const std::int64_t used = std::min(mcus, BUDGET_MCUS);
  const auto edges = block_edges(trial, used * per_mcu, luma_quant);
  auto bottom_block = [&](std::int64_t mcu, int bx) {
    return edges[static_cast<std::size_t>(mcu * per_mcu + block_in_mcu(bx, v - 1, h))];
  };
  auto top_block = [&](std::int64_t mcu, int bx) {
    return edges[static_cast<std::size_t>(mcu * per_mcu + block_in_mcu(bx, 0, h))];
  };
  // A frame side is at most 65,535 pixels; the picture at least two MCU rows.
  const std::int64_t widest = std::min<std::int64_t>(65535 / (8 * h), mcus / 2);
  // First pass: the mean of each block's bottom and top rows, compared over
  // a sample of MCU pairs, for every width.
  std::vector<float> bottom_mean(static_cast<std::size_t>(used * h)), top_mean(static_cast<std::size_t>(used * h));
  for (std::int64_t m = 0; m < used; ++m) {
    for (int bx = 0; bx < h; ++bx) {
      float b = 0, t = 0;
      for (int i = 0; i < 8; ++i) {
        b += bottom_block(m, bx).bottom[static_cast<std::size_t>(i)];
        t += top_block(m, bx).top[static_cast<std::size_t>(i)];
      }
      bottom_mean[static_cast<std::size_t>(m * h + bx)] = b / 8;
      top_mean[static_cast<std::size_t>(m * h + bx)] = t / 8;
    }
  }
  constexpr std::int64_t SAMPLE_PAIRS = 20000;
  std::vector<std::pair<float, std::int64_t>> coarse;
  for (std::int64_t w = 1; w <= widest; ++w) {
    const std::int64_t pairs = std::min(used - w, SAMPLE_PAIRS);
    if (pairs <= 0) break;
    double sum = 0;
    for (std::int64_t m = 0; m < pairs; ++m)
      for (int bx = 0; bx < h; ++bx)
        sum += std::abs(bottom_mean[static_cast<std::size_t>(m * h + bx)] - top_mean[static_cast<std::size_t>((m + w) * h + bx)]);
    coarse.emplace_back(static_cast<float>(sum / static_cast<double>(pairs * h)), w);
  }
  if (coarse.empty()) return std::nullopt;
  const std::size_t keep = std::min<std::size_t>(24, coarse.size());
  std::partial_sort(coarse.begin(), coarse.begin() + static_cast<std::ptrdiff_t>(keep), coarse.end());
  // Second pass: the whole bottom and top rows over every MCU row used.
  std::optional<std::int64_t> best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < keep; ++i) {
    const std::int64_t w = coarse[i].second;
    double sum = 0;
    std::int64_t count = 0;
    for (std::int64_t m = 0; m + w < used; ++m)
      for (int bx = 0; bx < h; ++bx, ++count) sum += edge_step(bottom_block(m, bx).bottom, top_block(m + w, bx).top);
    const double cost = sum / static_cast<double>(std::max<std::int64_t>(count, 1));
    if (cost < best_cost) {
      best_cost = cost;
      best = w;
    }
  }
  return best;
}

// ===== Quantisation ========================================================

namespace {

// The qualities whose scaled table has `step` as its first (DC) entry.
std::vector<int> qualities_with_dc_step(const QuantValues& base, int step) {
  std::vector<int> out;
  for (int q = 1; q <= 100; ++q)
    if (ijg_scaled_quant(base, q)[0] == step) out.push_back(q);
  return out;
}

// A block's mean is (DC * step) / 8 + 128, and the mean of 8-bit samples
// lies inside 0..255 (up to the rounding of the DC value, step / 16). The
// largest step that keeps all but a tiny share of blocks inside is the
// photo's step: a photo's brightest or darkest blocks reach most of the way
// to the ends of the range, and the steps of high qualities are small
// integers far apart. Returns 0 when no step fits.

int largest_luma_dc_step(const ScanTrial& trial) {
  const std::int64_t blocks = static_cast<std::int64_t>(trial.luma.size() / 64);
  if (blocks == 0) return 0;
  std::vector<std::int16_t> dc(static_cast<std::size_t>(blocks));
  for (std::int64_t b = 0; b < blocks; ++b) dc[static_cast<std::size_t>(b)] = trial.luma[static_cast<std::size_t>(b * 64)];
  int found = 0;
  for (int step = 1; step <= 255; ++step) {
    std::int64_t outside = 0;
    const double slack = step / 16.0 + 1.0;
    for (std::int16_t d : dc) {
      const double mean = 128.0 + d * step / 8.0;
      if (mean > 255.0 + slack || mean < -slack) ++outside;
    }
    if (static_cast<double>(outside) <= LUMA_OUTSIDE_SHARE * static_cast<double>(blocks)) found = step;
    else if (found) break;
  }
  return found;
}

// The same for the chrominance DC step, judged by the colour each MCU's
// block means give: red, green and blue must stay inside 0..255.
int largest_chroma_dc_step(const ScanTrial& trial, int luma_blocks_per_mcu, int luma_step) {
  if (trial.chroma_dc.size() < 2) return 0;
  const std::int64_t mcus = static_cast<std::int64_t>(trial.chroma_dc[0].size());
  if (mcus == 0) return 0;
  std::vector<double> luma(static_cast<std::size_t>(mcus));
  for (std::int64_t m = 0; m < mcus; ++m) {
    double sum = 0;
    for (int b = 0; b < luma_blocks_per_mcu; ++b) sum += trial.luma[static_cast<std::size_t>((m * luma_blocks_per_mcu + b) * 64)];
    luma[static_cast<std::size_t>(m)] = 128.0 + sum / luma_blocks_per_mcu * luma_step / 8.0;
  }
  int found = 0;
  for (int step = 1; step <= 255; ++step) {
    std::int64_t outside = 0;
    const double slack = 3.0 + step / 8.0;
    for (std::int64_t m = 0; m < mcus; ++m) {
      const double y = luma[static_cast<std::size_t>(m)];
      const double cb = trial.chroma_dc[0][static_cast<std::size_t>(m)] * step / 8.0;
      const double cr = trial.chroma_dc[1][static_cast<std::size_t>(m)] * step / 8.0;
      const double r = y + 1.402 * cr;
      const double g = y - 0.344136 * cb - 0.714136 * cr;
      const double b = y + 1.772 * cb;
      if (std::max({r, g, b}) > 255.0 + slack || std::min({r, g, b}) < -slack) ++outside;
    }
    if (static_cast<double>(outside) <= CHROMA_OUTSIDE_SHARE * static_cast<double>(mcus)) found = step;
    else if (found) break;
  }
  return found;
}

// How much the block boundaries of the first component step, against the
// steps inside the blocks, with `quant`: side by side within each MCU row
// of blocks and, when the width is known, one block row above the next.
double boundary_roughness(const ScanTrial& trial, int h, int v, std::optional<std::int64_t> mcus_per_line,
                          const QuantValues& quant) {
  const int per_mcu = h * v;
  const std::int64_t mcus = std::min<std::int64_t>(static_cast<std::int64_t>(trial.luma.size() / 64) / per_mcu, 1 << 14);
  const auto edges = block_edges(trial, mcus * per_mcu, quant);
  auto at = [&](std::int64_t m, int bx, int by) -> const BlockEdges& {
    return edges[static_cast<std::size_t>(m * per_mcu + block_in_mcu(bx, by, h))];
  };
  double boundary = 0, inside = 0;
  std::int64_t pairs = 0;
  for (std::int64_t m = 0; m + 1 < mcus; ++m) {
    for (int by = 0; by < v; ++by) {
      for (int bx = 0; bx < h; ++bx) {
        const BlockEdges& e = at(m, bx, by);
        const BlockEdges& right = bx + 1 < h ? at(m, bx + 1, by) : at(m + 1, 0, by);
        if (bx + 1 < h || !mcus_per_line || (m + 1) % *mcus_per_line != 0) {
          boundary += edge_step(e.right, right.left);
          inside += e.interior;
          ++pairs;
        }
        if (by + 1 < v) {
          boundary += edge_step(e.bottom, at(m, bx, by + 1).top);
          inside += e.interior;
          ++pairs;
        } else if (mcus_per_line && m + *mcus_per_line < mcus) {
          boundary += edge_step(e.bottom, at(m + *mcus_per_line, bx, 0).top);
          inside += e.interior;
          ++pairs;
        }
      }
    }
  }
  if (pairs == 0 || inside <= 0) return std::numeric_limits<double>::infinity();
  return boundary / inside;
}

}  // namespace

// ===== Putting it together =================================================

namespace {

std::string plain(std::int64_t value) { return std::to_string(value); }

// The Annex K table standing in for a lost (class, id): luminance for id 0,
// chrominance for the others.
Bytes standard_table_for(int table_class, int id) {
  for (const StandardHuffmanTable& t : annex_k_huffman_tables())
    if (t.table_class == table_class && t.id == (id == 0 ? 0 : 1)) {
      StandardHuffmanTable copy = t;
      copy.id = id;
      return dht_table_bytes(copy);
    }
  return {};
}

std::optional<JpegLayout> layout_of(const HeaderParts& parts) {
  return JpegLayout::try_build(assemble_header(parts));
}

QuantValues natural_values(const Bytes& table) {
  QuantValues out{};
  const bool wide = (table[0] >> 4) != 0;
  for (std::size_t z = 0; z < 64; ++z) {
    const std::uint16_t v = wide ? static_cast<std::uint16_t>(table[1 + 2 * z] << 8 | table[2 + 2 * z]) : table[1 + z];
    out[static_cast<std::size_t>(ZIGZAG[z])] = v;
  }
  return out;
}

}  // namespace

FrameHeader frame_for(const SamplingCandidate& sampling, const ScanHeader& scan, int width, int height) {
  FrameHeader frame;
  frame.frame.width = width;
  frame.frame.height = height;
  for (std::size_t i = 0; i < scan.components.size(); ++i)
    frame.frame.components.push_back(FrameComponent{scan.components[i].selector,
                                                    static_cast<std::uint8_t>(i == 0 ? sampling.h : 1),
                                                    static_cast<std::uint8_t>(i == 0 ? sampling.v : 1),
                                                    static_cast<std::uint8_t>(i == 0 ? 0 : 1)});
  return frame;
}

bool fill_standard_huffman_tables(HeaderParts& parts) {
  bool filled = false;
  for (const auto& key : missing_parts(parts).huffman) {
    parts.huffman[key] = standard_table_for(key.first, key.second);
    filled = true;
  }
  return filled;
}

SamplingTrials::SamplingTrials(const HeaderParts& parts) {
  if (!parts.scan) return;
  for (const SamplingCandidate& s : sampling_candidates()) {
    if (s.components != static_cast<int>(parts.scan->components.size())) continue;
    HeaderParts trial_parts = parts;
    trial_parts.frame = frame_for(s, *parts.scan, 8 * s.h, 8 * s.v);
    if (auto layout = layout_of(trial_parts)) trials.push_back({s, std::move(*layout)});
  }
  // A trial decode from one start mostly fails within a few MCUs, so the
  // block decoders' tables would cost more than the decode: build them once.
  auto built = std::make_shared<Decoders>();
  for (const auto& trial : trials) built->of.push_back(TrialMcuDecoder::of(trial.second));
  decoders = std::move(built);
}

std::optional<SamplingFit> fit_sampling(ByteView data, std::int64_t start, const HeaderParts& parts,
                                        int restart_interval, const StopFlag& stop_flag) {
  return fit_sampling(data, start, SamplingTrials(parts), restart_interval, stop_flag);
}

std::optional<SamplingFit> fit_sampling(ByteView data, std::int64_t start, const SamplingTrials& samplings,
                                        int restart_interval, const StopFlag& stop_flag) {
  std::vector<SamplingFit> fits;
  for (std::size_t i = 0; i < samplings.trials.size(); ++i) {
    if (stop_flag && stop_flag()) return std::nullopt;
    const std::optional<TrialMcuDecoder>& decoder = samplings.decoders->of[i];
    if (!decoder) continue;
    // Most wrong samplings fail within a few MCUs; the rest decode whole.
    const ScanTrial screen = trial_decode_with(data, start, *decoder, restart_interval, 4096, false);
    if (!screen.complete && screen.mcus() < 4096) continue;
    ScanTrial t = trial_decode_with(data, start, *decoder, restart_interval, std::numeric_limits<std::int64_t>::max(), true);
    if (t.complete) fits.push_back({samplings.trials[i].first, std::move(t)});
  }
  if (fits.empty()) return std::nullopt;
  // Samplings that code an MCU differently cannot both decode the scan; of
  // those that code it alike (4:2:0 and 4:1:1, 4:2:2 and 4:4:0) only the
  // places of the first component's blocks differ, and the one whose
  // neighbouring blocks continue each other better is the photo's.
  const QuantValues provisional = ijg_scaled_quant(annex_k_luminance_quant(), 90);
  std::size_t chosen = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < fits.size(); ++i) {
    const double cost = boundary_roughness(fits[i].trial, fits[i].sampling.h, fits[i].sampling.v, std::nullopt, provisional);
    if (cost < best) {
      best = cost;
      chosen = i;
    }
  }
  return std::move(fits[chosen]);
}

std::optional<int> restart_interval_of(const ScanTrial& trial, bool first_is_whole) {
  const auto& counts = trial.interval_mcus;
  if (counts.size() < 2) return std::nullopt;
  const std::size_t first = first_is_whole ? 0 : 1;
  if (counts.size() < first + 2) return std::nullopt;
  const std::int64_t interval = counts[first];
  for (std::size_t i = first; i + 1 < counts.size(); ++i)
    if (counts[i] != interval) return std::nullopt;
  if (counts.back() > interval || interval <= 0 || interval > 65535) return std::nullopt;
  return static_cast<int>(interval);
}

std::optional<QualityEstimate> estimate_quality(const ScanTrial& trial, const SamplingCandidate& sampling,
                                                std::optional<std::int64_t> mcus_per_line, bool colour) {
  QualityEstimate estimate;
  const int step = largest_luma_dc_step(trial);
  const std::vector<int> qualities = step ? qualities_with_dc_step(annex_k_luminance_quant(), step) : std::vector<int>{};
  if (qualities.empty()) return std::nullopt;
  double best = std::numeric_limits<double>::infinity();
  for (int q : qualities) {
    const double cost = boundary_roughness(trial, sampling.h, sampling.v, mcus_per_line,
                                           ijg_scaled_quant(annex_k_luminance_quant(), q));
    if (cost < best) {
      best = cost;
      estimate.luma = q;
    }
  }
  if (!colour) return estimate;
  const int chroma_step = largest_chroma_dc_step(trial, sampling.h * sampling.v, step);
  const std::vector<int> chroma = chroma_step ? qualities_with_dc_step(annex_k_chrominance_quant(), chroma_step) : std::vector<int>{};
  if (chroma.empty()) return std::nullopt;
  estimate.chroma = *std::min_element(chroma.begin(), chroma.end(), [&](int a, int b) {
    return std::abs(a - estimate.luma) < std::abs(b - estimate.luma);
  });
  return estimate;
}

void set_estimated_quant(HeaderParts& parts, const QualityEstimate& quality, InferenceReport& report) {
  const auto ids = missing_parts(parts).quant;
  if (ids.empty() || !parts.frame) return;
  const int luma_id = parts.frame->frame.components[0].tq;
  const bool colour = parts.frame->frame.components.size() > 1;
  for (int id : ids) {
    const bool luma = id == luma_id;
    parts.quant[id] = dqt_table_bytes(id, luma ? ijg_scaled_quant(annex_k_luminance_quant(), quality.luma)
                                               : ijg_scaled_quant(annex_k_chrominance_quant(), quality.chroma));
  }
  report.quality = quality.luma;
  if (colour) report.chroma_quality = quality.chroma;
  report.estimated.push_back("quantization tables (quality " + plain(quality.luma) +
                             (colour ? ", colour quality " + plain(quality.chroma) : std::string()) + ")");
}

std::optional<InferredHeader> infer_missing_parts(ByteView data, const HeaderParts& known,
                                                  std::int64_t start, const StopFlag& stop_flag) {
  try {
    if (!known.scan) return std::nullopt;
    InferredHeader result;
    result.shift = start;
    HeaderParts parts = known;
    InferenceReport& report = result.report;
    const ScanHeader& scan = *parts.scan;
    // Sequential scans only: a progressive scan is a band of coefficients.
    if (scan.ss != 0 || scan.se != 63 || scan.ah != 0 || scan.al != 0) return std::nullopt;
    if (parts.frame && parts.frame->progressive()) return std::nullopt;
    const bool colour = scan.components.size() == 3;
    if (!colour && scan.components.size() != 1) return std::nullopt;

    if (fill_standard_huffman_tables(parts)) report.estimated.push_back("Huffman tables (the standard ones)");

    // Restart interval: the markers in the data say whether there is one.
    const bool markers = scan_has_restart_markers(data, start);
    int restart = markers ? parts.restart_interval.value_or(-1) : 0;

    // Frame: the sampling that decodes the whole scan.
    const bool frame_known = parts.frame && !missing_parts(parts).frame;
    std::optional<SamplingFit> fit;
    if (frame_known) {
      const auto layout = layout_of(parts);
      if (!layout) return std::nullopt;
      fit = SamplingFit{{"", static_cast<int>(scan.components.size()), layout->components[0].h, layout->components[0].v},
                        trial_decode(data, start, *layout, restart, std::numeric_limits<std::int64_t>::max(), true)};
      if (!fit->trial.complete) return std::nullopt;
    } else {
      fit = fit_sampling(data, start, parts, restart, stop_flag);
      if (!fit) return std::nullopt;
      report.sampling = std::string(fit->sampling.name);
      report.estimated.push_back("sampling " + *report.sampling);
    }

    // Restart interval from the intervals between the markers: the scan's
    // start is known, so every interval but the last is whole.
    std::string restart_note;
    if (restart < 0) {
      const auto interval = restart_interval_of(fit->trial, true);
      if (!interval) return std::nullopt;
      restart = *interval;
      report.restart_interval = restart;
      restart_note = "restart interval " + plain(restart);
    }
    parts.restart_interval = restart;

    if (!frame_known) {
      // The width from the continuity of the MCU rows, with a table of the
      // photo's DC step; the height from the MCUs of the whole scan.
      const int step = largest_luma_dc_step(fit->trial);
      const auto q = qualities_with_dc_step(annex_k_luminance_quant(), std::max(step, 1));
      const QuantValues table = parts.quant.contains(0) ? natural_values(parts.quant.at(0))
                                : ijg_scaled_quant(annex_k_luminance_quant(), q.empty() ? 90 : q.front());
      const auto mcus_per_line = estimate_mcus_per_line(fit->trial, fit->sampling.h, fit->sampling.v, table);
      const std::int64_t mcus = fit->trial.mcus();
      if (!mcus_per_line || *mcus_per_line <= 0 || mcus % *mcus_per_line != 0) return std::nullopt;
      const std::int64_t width = *mcus_per_line * 8 * fit->sampling.h;
      const std::int64_t height = mcus / *mcus_per_line * 8 * fit->sampling.v;
      if (width > 65535 || height > 65535) return std::nullopt;
      parts.frame = frame_for(fit->sampling, scan, static_cast<int>(width), static_cast<int>(height));
      report.width = static_cast<int>(width);
      report.height = static_cast<int>(height);
      report.estimated.push_back("size " + plain(width) + " x " + plain(height));
    }
    if (!restart_note.empty()) report.estimated.push_back(restart_note);

    if (!missing_parts(parts).quant.empty()) {
      const auto layout = layout_of(parts);
      if (!layout) return std::nullopt;
      const auto quality = estimate_quality(fit->trial, fit->sampling, layout->mcus_per_line, colour);
      if (!quality) return std::nullopt;
      set_estimated_quant(parts, *quality, report);
    }
    if (!missing_parts(parts).none()) return std::nullopt;
    result.parts = std::move(parts);
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace jpeg_repair::detail
