// DC levels of recovered scan data.
#include "jpeg_repair/strategies/tail_dc_levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace jpeg_repair::detail {
namespace {

double knob(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : fallback;
}

bool ac_zero(const std::int16_t* block) {
  int any = 0;
  for (int i = 1; i < 64; ++i) any |= block[i];
  return any == 0;
}

// Per MCU of the span: each component's mean DC value (quantised units);
// for the luminance, the DC values of its flat blocks (no AC at all).
struct McuDc {
  std::array<std::vector<float>, 3> mean;
  std::vector<int> flat_dcs;                 // of every flat luminance block
  std::vector<std::uint8_t> flat_at_top;     // per MCU: its flat luminance blocks at the top DC
  std::array<int, 3> max_dc{};
  std::array<int, 3> min_dc{};
  int blocks_y = 0;                          // luminance blocks per MCU
};

McuDc mcu_dc(const CoefficientImage& image, McuSpan span) {
  McuDc out;
  const std::int64_t per_line = mcus_per_line(image);
  const std::size_t count = image.components.size();
  const std::size_t n = static_cast<std::size_t>(span.end - span.first);
  out.max_dc.fill(std::numeric_limits<int>::min());
  out.min_dc.fill(std::numeric_limits<int>::max());
  for (std::size_t c = 0; c < count; ++c) out.mean[c].resize(n);
  out.flat_at_top.resize(n);
  const CoefficientComponent& lum = image.components[0];
  out.blocks_y = lum.h * lum.v;
  for (std::size_t c = 0; c < count; ++c) {
    const CoefficientComponent& comp = image.components[c];
    for (std::int64_t m = span.first; m < span.end; ++m) {
      const std::int64_t row = m / per_line;
      const std::int64_t col = m % per_line;
      int sum = 0;
      for (int by = 0; by < comp.v; ++by) {
        for (int bx = 0; bx < comp.h; ++bx) {
          const std::int16_t* b = comp.block(row * comp.v + by, col * comp.h + bx);
          sum += b[0];
          out.max_dc[c] = std::max<int>(out.max_dc[c], b[0]);
          out.min_dc[c] = std::min<int>(out.min_dc[c], b[0]);
          if (c == 0 && ac_zero(b)) out.flat_dcs.push_back(b[0]);
        }
      }
      out.mean[c][static_cast<std::size_t>(m - span.first)] =
          static_cast<float>(sum) / static_cast<float>(comp.h * comp.v);
    }
  }
  for (std::int64_t m = span.first; m < span.end; ++m) {
    const std::int64_t row = m / per_line;
    const std::int64_t col = m % per_line;
    int k = 0;
    for (int by = 0; by < lum.v; ++by)
      for (int bx = 0; bx < lum.h; ++bx) {
        const std::int16_t* b = lum.block(row * lum.v + by, col * lum.h + bx);
        k += b[0] == out.max_dc[0] && ac_zero(b);
      }
    out.flat_at_top[static_cast<std::size_t>(m - span.first)] = static_cast<std::uint8_t>(k);
  }
  return out;
}

double median(std::vector<float> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

DcLevels estimate_dc_levels(const CoefficientImage& image, McuSpan span) {
  DcLevels out;
  const std::size_t count = image.components.size();
  if (span.first >= span.end || (count != 1 && count != 3)) return out;
  const McuDc dc = mcu_dc(image, span);
  const std::size_t n = static_cast<std::size_t>(span.end - span.first);
  std::array<double, 3> q0{};
  for (std::size_t c = 0; c < count; ++c) q0[c] = image.components[c].quant[0];
  // Block means from 0 to 255: DC from -1024 to 1016 before quantising.
  std::array<int, 3> hard_lo{};
  std::array<int, 3> hard_hi{};
  for (std::size_t c = 0; c < count; ++c) {
    hard_lo[c] = static_cast<int>(std::ceil(-1024.0 / q0[c] - 0.5)) - dc.min_dc[c];
    hard_hi[c] = static_cast<int>(std::floor(1016.0 / q0[c] + 0.5)) - dc.max_dc[c];
  }
  // Measured with the luminance DC roughly in place, so that the levels
  // fall inside the histograms' range.
  std::array<int, 3> provisional{(hard_lo[0] + hard_hi[0]) / 2, 0, 0};
  if (count == 3) {
    // chroma: centre of block box
    provisional[1] = (hard_lo[1] + hard_hi[1]) / 2;
    provisional[2] = (hard_lo[2] + hard_hi[2]) / 2;
  }
  const SampleLevels levels = unclipped_sample_levels(
      image, span, static_cast<std::int64_t>(knob("KMAX", 4096)), provisional);
  const double frac = knob("KFRAC", 1e-3);
  const double t = knob("KT", 0.3);
  const double pile_min = knob("KPILE", 3);
  const double spike = knob("KSPIKE", 2.0);
  // Clipped highlights: flat luminance blocks piled up at the span's top
  // DC value, far more than just below it.
  const int top_band = static_cast<int>(std::lround(8.0 / q0[0]));
  const int next_band = std::max(1, static_cast<int>(std::lround(16.0 / q0[0])));
  std::size_t at_top = 0, flat_top = 0, flat_next = 0;
  for (const int f : dc.flat_dcs) {
    at_top += f == dc.max_dc[0];
    if (f >= dc.max_dc[0] - top_band) ++flat_top;
    else if (f >= dc.max_dc[0] - top_band - next_band) ++flat_next;
  }
  const bool clipped = static_cast<double>(at_top) >= pile_min &&
                       static_cast<double>(flat_top) >= spike * static_cast<double>(flat_next);
  // Y from the levels: offsets (in levels) keeping [y_lo, y_hi] within [0, 255]
  const double p0 = provisional[0] * q0[0] / 8.0;
  const double y_lo = levels.plane[0].quantile(frac) - p0;
  const double y_hi = levels.plane[0].quantile(1 - frac) - p0;
  const double dy_min = -y_lo;
  const double dy_max = 255.0 - y_hi;
  double dy = dy_min + t * (dy_max - dy_min);
  if (clipped) dy = hard_hi[0] * q0[0] / 8.0;
  out.steps[0] = static_cast<int>(std::lround(dy * 8.0 / q0[0]));
  out.cue = clipped ? DcCue::clipped_white : DcCue::bounds;
  if (count == 3) {
    std::vector<float> cb_pile, cr_pile;
    for (std::size_t i = 0; i < n; ++i) {
      if (dc.flat_at_top[i] == dc.blocks_y) {
        cb_pile.push_back(dc.mean[1][i]);
        cr_pile.push_back(dc.mean[2][i]);
      }
    }
    if (cb_pile.empty()) {
      for (std::size_t i = 0; i < n; ++i)
        if (dc.flat_at_top[i] > 0) {
          cb_pile.push_back(dc.mean[1][i]);
          cr_pile.push_back(dc.mean[2][i]);
        }
    }
    std::vector<std::pair<float, std::size_t>> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {dc.mean[0][i], i};
    std::sort(order.begin(), order.end());
    const std::size_t k = std::max<std::size_t>(1, n / static_cast<std::size_t>(knob("KPATCH", 100)));
    std::vector<float> cb_bright, cr_bright, cb_dark, cr_dark;
    for (std::size_t j = 0; j < k; ++j) {
      cb_dark.push_back(dc.mean[1][order[j].second]);
      cr_dark.push_back(dc.mean[2][order[j].second]);
      cb_bright.push_back(dc.mean[1][order[n - 1 - j].second]);
      cr_bright.push_back(dc.mean[2][order[n - 1 - j].second]);
    }
    double mcb = 0, mcr = 0;
    for (std::size_t i = 0; i < n; ++i) {
      mcb += dc.mean[1][i];
      mcr += dc.mean[2][i];
    }
    mcb /= static_cast<double>(n);
    mcr /= static_cast<double>(n);
    const std::string r = std::getenv("KRULE") ? std::getenv("KRULE") : "dark";
    double cb = 0, cr = 0;
    if (clipped && !cb_pile.empty()) {
      cb = median(cb_pile);
      cr = median(cr_pile);
    } else if (r == "bright") {
      cb = median(cb_bright);
      cr = median(cr_bright);
    } else if (r == "dark") {
      cb = median(cb_dark);
      cr = median(cr_dark);
    } else if (r == "both") {
      cb = (median(cb_dark) + median(cb_bright)) / 2;
      cr = (median(cr_dark) + median(cr_bright)) / 2;
    } else if (r == "grey") {
      cb = mcb;
      cr = mcr;
    }
    out.steps[1] = static_cast<int>(std::lround(-cb));
    out.steps[2] = static_cast<int>(std::lround(-cr));
    const int rgbmode = static_cast<int>(knob("KRGB", 0));
    if (!clipped && rgbmode > 0) {
      const double dcb = (out.steps[1] - provisional[1]) * q0[1] / 8.0;
      const double dcr = (out.steps[2] - provisional[2]) * q0[2] / 8.0;
      const std::array<double, 3> chroma{1.402 * dcr, -0.344136 * dcb - 0.714136 * dcr, 1.772 * dcb};
      const double margin = knob("KMARGIN", 4);
      const double rfrac = knob("KRFRAC", frac);
      double lo = -1e9, hi = 1e9;
      for (int x = 0; x < 3; ++x) {
        const double l = levels.rgb[x].quantile(rfrac) + chroma[x] - p0;
        const double h = levels.rgb[x].quantile(1 - rfrac) + chroma[x] - p0;
        lo = std::max(lo, -margin - l);
        hi = std::min(hi, 255.0 + margin - h);
      }
      if (std::getenv("KDEBUG")) std::fprintf(stderr, "rgb box [%.1f %.1f] y box [%.1f %.1f]\n", lo, hi, dy_min, dy_max);
      if (lo <= hi) {
        if (rgbmode == 1) {
          const double a = std::max(lo, dy_min), b = std::min(hi, dy_max);
          if (a <= b) dy = a + t * (b - a);
          else dy = lo + t * (hi - lo);
        } else if (rgbmode == 2) {
          dy = std::clamp(dy, lo, hi);
        } else if (rgbmode == 3) {
          dy = lo + t * (hi - lo);
        }
        out.steps[0] = static_cast<int>(std::lround(dy * 8.0 / q0[0]));
      }
    }
    if (std::getenv("KDEBUG")) {
      std::fprintf(stderr, "at_top %zu top %zu next %zu maxdc %d hard Y [%d %d] ylev [%.1f %.1f] clipped %d\n",
                   at_top, flat_top, flat_next, dc.max_dc[0], hard_lo[0], hard_hi[0], y_lo, y_hi, clipped);
    }
  }
  return out;
}

void apply_dc_levels(CoefficientImage& image, McuSpan span, const std::array<int, 3>& steps) {
  const std::int64_t per_line = mcus_per_line(image);
  for (std::size_t c = 0; c < image.components.size(); ++c) {
    if (steps[c] == 0) continue;
    CoefficientComponent& comp = image.components[c];
    for (std::int64_t m = span.first; m < span.end; ++m) {
      const std::int64_t row = m / per_line;
      const std::int64_t col = m % per_line;
      for (int by = 0; by < comp.v; ++by)
        for (int bx = 0; bx < comp.h; ++bx) {
          std::int16_t* b = comp.block(row * comp.v + by, col * comp.h + bx);
          b[0] = static_cast<std::int16_t>(b[0] + steps[c]);
        }
    }
  }
}

}  // namespace jpeg_repair::detail
