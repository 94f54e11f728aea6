// Sample levels of a picture held as quantised DCT coefficients, as the
// inverse DCT gives them before they are rounded and clipped to 8 bits.
//
// An encoder's samples lie in 0..255, so the unclipped samples of genuine
// blocks stay inside that range but for quantisation overshoot of a few
// levels, while a DC offset per component (the DC predictors of a decode
// that did not begin at the scan's first MCU) moves every sample of that
// component by one constant and pushes many of them outside. This is the
// one home of that measurement: tail recovery bounds the DC levels it
// estimates with it, and the exact-start check asks it whether a decode's
// levels are absolute.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "jpeg_repair/codec.hpp"

namespace jpeg_repair::detail {

// The MCUs [first, end) of a picture, in raster order.
struct McuSpan {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// Distribution of one channel's unclipped levels (0..255 scale, level
// shift included), in bins of 1/4 level from -256 to 512; levels beyond
// count in the end bins. Small enough to stay in a core's cache while the
// samples of a picture go in one by one.
class LevelHistogram {
 public:
  static constexpr float LOW = -256.0f;
  static constexpr float HIGH = 512.0f;
  static constexpr int BINS_PER_LEVEL = 4;
  static constexpr int BINS = static_cast<int>((HIGH - LOW) * BINS_PER_LEVEL);

  LevelHistogram();
  void add(float level) {
    const float bin = std::clamp((level - LOW) * BINS_PER_LEVEL, 0.0f, static_cast<float>(BINS - 1));
    ++counts_[static_cast<std::size_t>(bin)];
  }
  void merge(const LevelHistogram& other);
  std::int64_t total() const;
  // The level below which a `fraction` of the samples lie (interpolated
  // within the bin); 0 for an empty histogram.
  double quantile(double fraction) const;
  // Samples below `level`, and above it.
  std::int64_t count_below(double level) const;
  std::int64_t count_above(double level) const;

 private:
  std::vector<std::uint32_t> counts_;
};

struct SampleLevels {
  int planes = 0;  // 1 (grey) or 3 (YCbCr)
  // Samples of each component at its own resolution: Y (or grey), Cb, Cr.
  std::array<LevelHistogram, 3> plane;
  // R, G and B of every pixel inside the picture, chroma enlarged by
  // repetition (BT.601 / JFIF conversion); empty for grey.
  std::array<LevelHistogram, 3> rgb;
  std::int64_t mcus_measured = 0;
};

// The levels of the MCUs of `span` (rows of MCUs left out evenly when there
// are more than `max_mcus`, so that about that many are measured; 0: all),
// each component's DC moved by `dc_steps` quantiser steps first.
SampleLevels unclipped_sample_levels(const CoefficientImage& image, McuSpan span,
                                     std::int64_t max_mcus = 0,
                                     std::array<int, 3> dc_steps = {0, 0, 0});

// Adds `part` to `into` (of the same picture).
void merge_levels(SampleLevels& into, const SampleLevels& part);

// A component's MCUs per line, from its block grid.
std::int64_t mcus_per_line(const CoefficientImage& image);

}  // namespace jpeg_repair::detail
