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

}  // namespace jpeg_repair::detail
