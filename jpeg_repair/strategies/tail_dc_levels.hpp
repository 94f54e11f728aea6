// DC levels of recovered scan data whose DC predictors were lost: a decode
// that begins inside a scan without a restart marker carries one unknown
// constant into every DC value of each component. The constants are
// estimated from the data: the recovered samples must stay inside 0..255
// (the unclipped levels bound them), and within those bounds photographs'
// own regularities choose.
#pragma once

#include <array>
#include <cstdint>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/sample_levels.hpp"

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

// The constants for the MCUs of `span`, whose DC values are all off by the
// same constant per component.
DcLevels estimate_dc_levels(const CoefficientImage& image, McuSpan span);

// Adds the constants to the DC value of every block of the span's MCUs.
void apply_dc_levels(CoefficientImage& image, McuSpan span, const std::array<int, 3>& steps);

}  // namespace jpeg_repair::detail
