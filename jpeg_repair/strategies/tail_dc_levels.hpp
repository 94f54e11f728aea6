// DC levels of recovered scan data whose DC predictors were lost: a decode
// that begins inside a scan without a restart marker carries one unknown
// constant into every DC value of each component. The constants are
// estimated from the data: the recovered samples must stay inside 0..255
// (the unclipped levels bound them), and within those bounds photographs'
// own regularities choose.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/sample_levels.hpp"
#include "jpeg_repair/strategies/tail_placement.hpp"

namespace jpeg_repair::detail {

// What fixed the levels, for the result note and the reports.
enum class DcCue {
  clipped_white,  // highlights clipped at white: luminance and chroma from them
  bounds,         // the unclipped levels' bounds and the photographs' prior
};

struct DcLevels {
  std::array<int, 3> steps{};  // quantiser steps to add to each component's DC values
  DcCue cue = DcCue::bounds;
};

// The constants for the MCUs of `spans`, whose DC values are all off by
// the same constant per component.
DcLevels estimate_dc_levels(const CoefficientImage& image, const std::vector<McuSpan>& spans);
inline DcLevels estimate_dc_levels(const CoefficientImage& image, McuSpan span) {
  return estimate_dc_levels(image, std::vector<McuSpan>{span});
}

// Adds the constants to the DC value of every block of the span's MCUs.
void apply_dc_levels(CoefficientImage& image, McuSpan span, const std::array<int, 3>& steps);

// The DC levels of every placed stretch whose predictors were lost. The
// seams with its placed neighbours give the constant between their levels
// (the median step across them); stretches joined by seams to one whose
// levels are exact take theirs from it, and a group joined by seams that
// holds none gets one estimate over all its MCUs, as does a stretch
// without seams. Writes the levels into the plan's picture.
void settle_dc_levels(TailPlan& plan, const Placement& placement);

}  // namespace jpeg_repair::detail
