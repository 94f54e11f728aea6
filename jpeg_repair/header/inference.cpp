// Inference of lost header parts from a photo's scan data.
#include "jpeg_repair/header/inference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/validation.hpp"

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

// The raw data of one restart interval runs to the next marker: an 0xFF
// followed by anything but a stuffed zero.
std::int64_t next_marker(ByteView data, std::int64_t from) {
  const auto size = static_cast<std::int64_t>(data.size());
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

struct TrialComponent {
  std::unique_ptr<BlockDecoder> decoder;
  int blocks = 0;
};

}  // namespace

ScanTrial trial_decode(ByteView data, std::int64_t start, const JpegLayout& layout,
                       int restart_interval, std::int64_t max_mcus, bool keep) noexcept {
  ScanTrial trial;
  std::int64_t count = 0;  // MCUs of the interval being decoded
  try {
    if (!layout.scan_components || layout.scan_components->empty()) return trial;
    std::vector<TrialComponent> comps;
    for (const ScanComponent& sc : *layout.scan_components) {
      const auto fc = layout.by_id.find(sc.selector);
      const auto dc = layout.dc_lookup.find(sc.dc_table);
      const auto ac = layout.ac_lookup.find(sc.ac_table);
      if (fc == layout.by_id.end() || dc == layout.dc_lookup.end() || ac == layout.ac_lookup.end()) return trial;
      comps.push_back({std::make_unique<BlockDecoder>(dc->second, ac->second), fc->second.h * fc->second.v});
    }
    trial.chroma_dc.resize(comps.size() - 1);
    const auto size = static_cast<std::int64_t>(data.size());
    std::int64_t pos = std::max<std::int64_t>(start, 0);
    std::int64_t decoded = 0;
    std::array<std::int16_t, 64> scratch{};
    for (int interval = 0;; ++interval) {
      const std::int64_t marker = next_marker(data, pos);
      const Bytes clean = destuff_no_restart(
          data.subspan(static_cast<std::size_t>(pos), static_cast<std::size_t>(marker - pos)));
      const std::uint64_t bits = 8 * static_cast<std::uint64_t>(clean.size());
      FastBitReader reader(clean);
      std::vector<int> predictor(comps.size(), 0);
      count = 0;
      trial.end = pos;
      for (;;) {
        if (decoded >= max_mcus) {
          trial.interval_mcus.push_back(count);
          return trial;
        }
        if (restart_interval > 0 && count == restart_interval) break;
        if (bits - std::min(bits, reader.bits_consumed()) < 8) break;
        for (std::size_t c = 0; c < comps.size(); ++c) {
          for (int b = 0; b < comps[c].blocks; ++b) {
            std::int16_t* out = scratch.data();
            if (keep && c == 0) {
              trial.luma.resize(trial.luma.size() + 64, 0);
              out = trial.luma.data() + trial.luma.size() - 64;
            } else {
              scratch.fill(0);
            }
            predictor[c] += comps[c].decoder->decode(reader, out);
            out[0] = static_cast<std::int16_t>(predictor[c]);
            if (keep && c > 0) trial.chroma_dc[c - 1].push_back(out[0]);
          }
        }
        if (reader.bits_consumed() > bits) break;  // the MCU needed bits past its data
        ++count;
        ++decoded;
      }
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
  }
  return trial;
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
constexpr double LUMA_OUTSIDE_SHARE = 0.001;
constexpr double CHROMA_OUTSIDE_SHARE = 0.01;

int largest_luma_dc_step(const ScanTrial& trial) {
  const std::int64_t blocks = static_cast<std::int64_t>(trial.luma.size() / 64);
  if (blocks == 0) return 0;
  int low = 0, high = 0;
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
  (void)low;
  (void)high;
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

// A frame for a sampling whose components are named by the scan header.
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

std::optional<JpegLayout> layout_of(const HeaderParts& parts) {
  return JpegLayout::try_build(assemble_header(parts));
}

// Between two samplings that code an MCU alike (4:2:0 and 4:1:1, 4:2:2 and
// 4:4:0) only the places of the first component's blocks differ: the one
// whose neighbouring blocks continue each other better is the photo's.
double arrangement_cost(const ScanTrial& trial, const SamplingCandidate& s, const QuantValues& quant) {
  return boundary_roughness(trial, s.h, s.v, std::nullopt, quant);
}

}  // namespace

std::optional<InferredHeader> infer_missing_parts(ByteView data, const HeaderParts& known,
                                                  std::int64_t start, const StopFlag& stop_flag) {
  try {
    if (!known.scan) return std::nullopt;
    InferredHeader result;
    result.shift = start;
    HeaderParts parts = known;
    InferenceReport& report = result.report;
    const ScanHeader& scan = *parts.scan;
    // Sequential scans of one or three components only.
    if (scan.ss != 0 || scan.se != 63 || scan.ah != 0 || scan.al != 0) return std::nullopt;
    if (parts.frame && parts.frame->progressive()) return std::nullopt;

    // Huffman tables: the standard ones where the scan's own are lost.
    bool standard_tables = false;
    for (const auto& key : missing_parts(parts).huffman) {
      parts.huffman[key] = standard_table_for(key.first, key.second);
      standard_tables = true;
    }

    // Restart interval: the markers in the data say whether there is one.
    const bool markers = scan_has_restart_markers(data, start);
    int restart = parts.restart_interval.value_or(markers ? -1 : 0);
    if (restart > 0 && !markers) restart = 0;

    // Frame: the samplings that decode the whole scan.
    const bool frame_known = parts.frame && !missing_parts(parts).frame;
    std::optional<ScanTrial> trial;
    SamplingCandidate sampling{"", static_cast<int>(scan.components.size()), 1, 1};
    if (frame_known) {
      const auto layout = layout_of(parts);
      if (!layout) return std::nullopt;
      trial = trial_decode(data, start, *layout, restart, std::numeric_limits<std::int64_t>::max(), true);
      if (!trial->complete) return std::nullopt;
      sampling.h = layout->components[0].h;
      sampling.v = layout->components[0].v;
    } else {
      std::vector<std::pair<SamplingCandidate, ScanTrial>> fits;
      for (const SamplingCandidate& s : sampling_candidates()) {
        if (stop_flag && stop_flag()) return std::nullopt;
        if (s.components != static_cast<int>(scan.components.size())) continue;
        HeaderParts trial_parts = parts;
        trial_parts.frame = frame_for(s, scan, 8 * s.h, 8 * s.v);
        const auto layout = layout_of(trial_parts);
        if (!layout) continue;
        // Most wrong samplings fail within a few MCUs; the rest decode whole.
        const ScanTrial screen = trial_decode(data, start, *layout, restart, 4096, false);
        if (!screen.complete && screen.mcus() < 4096) continue;
        ScanTrial t = trial_decode(data, start, *layout, restart, std::numeric_limits<std::int64_t>::max(), true);
        if (t.complete) fits.emplace_back(s, std::move(t));
      }
      if (fits.empty()) return std::nullopt;
      const QuantValues provisional = ijg_scaled_quant(annex_k_luminance_quant(), 90);
      std::size_t chosen = 0;
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < fits.size(); ++i) {
        // Samplings that code the MCU differently cannot both decode the
        // scan; among those that do, the block arrangement decides.
        const double cost = arrangement_cost(fits[i].second, fits[i].first, provisional);
        if (cost < best) {
          best = cost;
          chosen = i;
        }
      }
      sampling = fits[chosen].first;
      trial = std::move(fits[chosen].second);
      report.sampling = std::string(sampling.name);
      report.estimated.push_back("sampling " + report.sampling.value());
    }
    if (standard_tables) report.estimated.insert(report.estimated.begin(), "Huffman tables (the standard ones)");

    // Restart interval from the intervals between the markers: all but the
    // last hold the same number of MCUs.
    if (restart < 0) {
      const auto& counts = trial->interval_mcus;
      if (counts.size() < 2) return std::nullopt;
      const std::int64_t interval = counts.front();
      for (std::size_t i = 0; i + 1 < counts.size(); ++i)
        if (counts[i] != interval) return std::nullopt;
      if (counts.back() > interval || interval <= 0 || interval > 65535) return std::nullopt;
      restart = static_cast<int>(interval);
      report.restart_interval = restart;
      report.estimated.push_back("restart interval " + plain(restart));
    }
    parts.restart_interval = restart;

    // Quantisation tables: the luminance step from the range of the block
    // means, the quality from the smoothness of the block boundaries among
    // the qualities with that step; the chrominance step from the colours.
    const bool colour = scan.components.size() == 3;
    const int per_mcu = sampling.h * sampling.v;
    const std::int64_t mcus = trial->mcus();
    std::optional<std::int64_t> mcus_per_line;
    if (frame_known) mcus_per_line = JpegLayout(assemble_header(parts)).mcus_per_line;
    const auto missing_quant = missing_parts(parts).quant;
    int luma_quality = 90;
    QuantValues luma_quant{};
    const int luma_id = parts.frame && frame_known ? parts.frame->frame.components[0].tq : 0;
    const bool luma_lost = !frame_known || std::find(missing_quant.begin(), missing_quant.end(), luma_id) != missing_quant.end();
    if (luma_lost) {
      const int step = largest_luma_dc_step(*trial);
      if (step == 0) return std::nullopt;
      std::vector<int> qualities = qualities_with_dc_step(annex_k_luminance_quant(), step);
      if (qualities.empty()) return std::nullopt;
      luma_quality = qualities.front();
      luma_quant = ijg_scaled_quant(annex_k_luminance_quant(), luma_quality);
      if (!frame_known) {
        // The width first, with a table of the right step.
        mcus_per_line = estimate_mcus_per_line(*trial, sampling.h, sampling.v, luma_quant);
      }
      double best = std::numeric_limits<double>::infinity();
      for (int q : qualities) {
        const QuantValues table = ijg_scaled_quant(annex_k_luminance_quant(), q);
        const double cost = boundary_roughness(*trial, sampling.h, sampling.v, mcus_per_line, table);
        if (cost < best) {
          best = cost;
          luma_quality = q;
          luma_quant = table;
        }
      }
    } else {
      const auto& stored = parts.quant.at(luma_id);
      for (int z = 0; z < 64; ++z)
        luma_quant[static_cast<std::size_t>(ZIGZAG[static_cast<std::size_t>(z)])] =
            (stored[0] >> 4) == 0 ? stored[static_cast<std::size_t>(1 + z)]
                                  : static_cast<std::uint16_t>(stored[static_cast<std::size_t>(1 + 2 * z)] << 8 | stored[static_cast<std::size_t>(2 + 2 * z)]);
      if (!frame_known) mcus_per_line = estimate_mcus_per_line(*trial, sampling.h, sampling.v, luma_quant);
    }

    if (!frame_known) {
      if (!mcus_per_line || *mcus_per_line <= 0 || mcus % *mcus_per_line != 0) return std::nullopt;
      const std::int64_t width = *mcus_per_line * 8 * sampling.h;
      const std::int64_t height = mcus / *mcus_per_line * 8 * sampling.v;
      if (width > 65535 || height > 65535) return std::nullopt;
      parts.frame = frame_for(sampling, scan, static_cast<int>(width), static_cast<int>(height));
      report.width = static_cast<int>(width);
      report.height = static_cast<int>(height);
      report.estimated.insert(report.estimated.end() - (report.restart_interval ? 1 : 0),
                              "size " + plain(width) + " x " + plain(height));
    }

    const auto quant_ids = missing_parts(parts).quant;
    if (!quant_ids.empty()) {
      const FrameComponent& first = parts.frame->frame.components[0];
      int chroma_quality = luma_quality;
      if (colour) {
        const int step = largest_chroma_dc_step(*trial, per_mcu, luma_quant[0]);
        std::vector<int> qualities = step ? qualities_with_dc_step(annex_k_chrominance_quant(), step) : std::vector<int>{};
        if (qualities.empty()) return std::nullopt;
        chroma_quality = *std::min_element(qualities.begin(), qualities.end(), [&](int a, int b) {
          return std::abs(a - luma_quality) < std::abs(b - luma_quality);
        });
        report.chroma_quality = chroma_quality;
      }
      for (int id : quant_ids) {
        const bool luma = id == first.tq;
        parts.quant[id] = dqt_table_bytes(id, luma ? ijg_scaled_quant(annex_k_luminance_quant(), luma_quality)
                                                   : ijg_scaled_quant(annex_k_chrominance_quant(), chroma_quality));
        if (luma) report.quality = luma_quality;
      }
      std::string what = "quantization tables (quality " + plain(report.quality.value_or(luma_quality));
      if (colour) what += ", colour quality " + plain(chroma_quality);
      report.estimated.push_back(what + ")");
    }
    if (!missing_parts(parts).none()) return std::nullopt;
    result.parts = std::move(parts);
    return result;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace jpeg_repair::detail
