// DC levels of recovered scan data whose DC predictors were lost.
//
// Three kinds of evidence, measured on real camera photos (the lower 70 %,
// halves, the bottom fifth and a middle band of eleven colour JPEGs and
// three RAW previews, each with random DC offsets):
//  - A block's mean is its DC value, and it lies in 0..255 whatever the
//    quantisation did: a hard box for every component.
//  - Clipped highlights: wherever the sensor or the tone curve clipped,
//    blocks are perfectly flat (no AC at all) at white, and there are far
//    more of them at the brightest DC value than just below it. Found in 8
//    of the 14 photos; they pin the luminance within a level and, being
//    white, the chroma too (the two chroma planes of such MCUs are then
//    neutral within a level on every one of them).
//  - Without them the unclipped samples bound the offsets: the luminance
//    samples (0.1 % ignored at either end) and each RGB channel (1 %
//    ignored: some cameras encode colours outside the RGB cube) must stay
//    within 0..255 but for a few levels of quantisation overshoot. Within
//    those bounds real photos sit lower rather than higher (their
//    shadows reach black more often than their highlights reach white):
//    the luminance is put 30 % of the way up its free range. The darkest
//    1 % of the MCUs are taken as neutral for the chroma: shadows lose their
//    colour in camera pipelines, while the average colour (grey world) and
//    the brightest MCUs (lamps, sunsets) are far more often tinted.
#include "jpeg_repair/strategies/tail_dc_levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "jpeg_repair/strategies/tail_seams.hpp"

namespace jpeg_repair::detail {
namespace {

// Flat luminance blocks at the top DC value that mark clipped highlights,
// and how many times more of them there must be than in the two levels
// just below the top level.
constexpr std::int64_t CLIP_MIN_BLOCKS = 3;
constexpr double CLIP_SPIKE = 2.0;
// Fractions of samples ignored at either end of a bound.
constexpr double LUMA_TAIL = 1e-3;
constexpr double RGB_TAIL = 1e-2;
// Levels by which genuine samples overshoot 0..255 after quantisation.
constexpr double OVERSHOOT = 4.0;
// Where the luminance goes within its free range, from the bottom.
constexpr double LUMA_PRIOR = 0.3;
// The darkest 1 / DARK_SHARE of the MCUs stand for neutral shadows.
constexpr std::size_t DARK_SHARE = 100;
// MCUs whose samples are measured (spread over the span).
constexpr std::int64_t MEASURED_MCUS = 4096;

bool ac_zero(const std::int16_t* block) {
  int any = 0;
  for (int i = 1; i < 64; ++i) any |= block[i];
  return any == 0;
}

// What the DC values of the span's blocks show.
struct SpanDc {
  std::array<std::vector<float>, 3> mcu_mean;  // per MCU, each component's mean DC value
  std::vector<int> flat_dcs;                   // DC values of the flat luminance blocks
  std::vector<std::uint8_t> flat_at_top;       // per MCU: its flat luminance blocks at max_dc[0]
  std::array<int, 3> max_dc{};
  std::array<int, 3> min_dc{};
  int blocks_y = 0;  // luminance blocks per MCU
};

// Calls fn(i, block) for every block of the span's MCUs, i the MCU's
// position in the span.
template <class Component, class Fn>
void for_blocks(Component& comp, std::int64_t per_line, McuSpan span, Fn&& fn) {
  std::int64_t row = span.first / per_line;
  std::int64_t col = span.first % per_line;
  for (std::int64_t m = span.first; m < span.end; ++m) {
    for (int by = 0; by < comp.v; ++by)
      for (int bx = 0; bx < comp.h; ++bx)
        fn(static_cast<std::size_t>(m - span.first), comp.block(row * comp.v + by, col * comp.h + bx));
    if (++col == per_line) {
      col = 0;
      ++row;
    }
  }
}

SpanDc span_dc(const CoefficientImage& image, const std::vector<McuSpan>& spans) {
  SpanDc out;
  const std::int64_t per_line = mcus_per_line(image);
  std::size_t n = 0;
  for (const McuSpan& span : spans) n += static_cast<std::size_t>(span.end - span.first);
  out.max_dc.fill(std::numeric_limits<int>::min());
  out.min_dc.fill(std::numeric_limits<int>::max());
  for (std::size_t c = 0; c < image.components.size(); ++c) {
    const CoefficientComponent& comp = image.components[c];
    std::vector<float>& mean = out.mcu_mean[c];
    mean.assign(n, 0.0f);
    const float share = 1.0f / static_cast<float>(comp.h * comp.v);
    std::size_t at = 0;
    for (const McuSpan& span : spans) {
      for_blocks(comp, per_line, span, [&](std::size_t i, const std::int16_t* b) {
        mean[at + i] += share * b[0];
        out.max_dc[c] = std::max<int>(out.max_dc[c], b[0]);
        out.min_dc[c] = std::min<int>(out.min_dc[c], b[0]);
        if (c == 0 && ac_zero(b)) out.flat_dcs.push_back(b[0]);
      });
      at += static_cast<std::size_t>(span.end - span.first);
    }
  }
  const CoefficientComponent& lum = image.components[0];
  out.blocks_y = lum.h * lum.v;
  out.flat_at_top.assign(n, 0);
  std::size_t at = 0;
  for (const McuSpan& span : spans) {
    for_blocks(lum, per_line, span, [&](std::size_t i, const std::int16_t* b) {
      if (b[0] == out.max_dc[0] && ac_zero(b)) ++out.flat_at_top[at + i];
    });
    at += static_cast<std::size_t>(span.end - span.first);
  }
  return out;
}

double median(std::vector<float> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Clipped highlights: at least CLIP_MIN_BLOCKS flat luminance blocks at the
// top DC value, and those within a level of it CLIP_SPIKE times as many as
// the flat blocks of the two levels below.
bool highlights_clip(const SpanDc& dc, double q0) {
  const int top_band = static_cast<int>(std::lround(8.0 / q0));
  const int next_band = std::max(1, static_cast<int>(std::lround(16.0 / q0)));
  std::int64_t at_top = 0;
  std::int64_t near_top = 0;
  std::int64_t below = 0;
  for (const int f : dc.flat_dcs) {
    at_top += f == dc.max_dc[0];
    if (f >= dc.max_dc[0] - top_band) {
      ++near_top;
    } else if (f >= dc.max_dc[0] - top_band - next_band) {
      ++below;
    }
  }
  return at_top >= CLIP_MIN_BLOCKS &&
         static_cast<double>(near_top) >= CLIP_SPIKE * static_cast<double>(below);
}

}  // namespace

DcLevels estimate_dc_levels(const CoefficientImage& image, const std::vector<McuSpan>& all_spans) {
  DcLevels out;
  const std::size_t count = image.components.size();
  std::vector<McuSpan> spans;
  std::int64_t total = 0;
  for (const McuSpan& span : all_spans) {
    if (span.first >= span.end) continue;
    spans.push_back(span);
    total += span.end - span.first;
  }
  if (spans.empty() || (count != 1 && count != 3) || mcus_per_line(image) <= 0) return out;
  const SpanDc dc = span_dc(image, spans);
  const std::size_t n = static_cast<std::size_t>(total);
  std::array<double, 3> q0{1, 1, 1};
  for (std::size_t c = 0; c < count; ++c) q0[c] = image.components[c].quant[0];
  const auto steps_of = [&](std::size_t c, double levels) {
    return static_cast<int>(std::lround(levels * 8.0 / q0[c]));
  };
  const auto levels_of = [&](std::size_t c, int steps) { return steps * q0[c] / 8.0; };

  // The hard box: block means from 0 to 255, DC values from -1024 to 1016
  // before quantising (half a step of rounding either way).
  std::array<int, 3> hard_lo{};
  std::array<int, 3> hard_hi{};
  for (std::size_t c = 0; c < count; ++c) {
    hard_lo[c] = static_cast<int>(std::ceil(-1024.0 / q0[c] - 0.5)) - dc.min_dc[c];
    hard_hi[c] = static_cast<int>(std::floor(1016.0 / q0[c] + 0.5)) - dc.max_dc[c];
  }
  const auto clamp_hard = [&](std::size_t c, int steps) {
    return hard_lo[c] <= hard_hi[c] ? std::clamp(steps, hard_lo[c], hard_hi[c])
                                    : (hard_lo[c] + hard_hi[c]) / 2;
  };

  const bool clipped = highlights_clip(dc, q0[0]);
  out.cue = clipped ? DcCue::clipped_white : DcCue::bounds;

  // Chroma: the MCUs that show white (all their luminance blocks flat at
  // the clip, or failing that some), or else the darkest ones, are neutral.
  if (count == 3) {
    std::vector<std::size_t> neutral;
    if (clipped) {
      for (std::size_t i = 0; i < n; ++i)
        if (dc.flat_at_top[i] == dc.blocks_y) neutral.push_back(i);
      if (neutral.empty())
        for (std::size_t i = 0; i < n; ++i)
          if (dc.flat_at_top[i] > 0) neutral.push_back(i);
    } else {
      std::vector<std::pair<float, std::size_t>> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = {dc.mcu_mean[0][i], i};
      const std::size_t k = std::max<std::size_t>(1, n / DARK_SHARE);
      std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end());
      for (std::size_t j = 0; j < k; ++j) neutral.push_back(order[j].second);
    }
    for (std::size_t c = 1; c < 3; ++c) {
      std::vector<float> values;
      values.reserve(neutral.size());
      for (const std::size_t i : neutral) values.push_back(dc.mcu_mean[c][i]);
      out.steps[c] = clamp_hard(c, static_cast<int>(std::lround(-median(std::move(values)))));
    }
  }

  if (clipped) {
    out.steps[0] = hard_hi[0];  // the clip at white
    return out;
  }

  // Luminance from the samples. They are measured with every component
  // moved to the middle of its hard box, which keeps them within the
  // histograms' range; `shift` turns measured levels into those at the
  // estimate, but for the luminance that is still to be chosen.
  std::array<int, 3> provisional{};
  for (std::size_t c = 0; c < count; ++c) provisional[c] = clamp_hard(c, (hard_lo[c] + hard_hi[c]) / 2);
  // The measured MCUs shared out between the spans by their size.
  SampleLevels levels;
  for (const McuSpan& span : spans) {
    const std::int64_t share =
        std::max<std::int64_t>(1, MEASURED_MCUS * (span.end - span.first) / total);
    merge_levels(levels, unclipped_sample_levels(image, span, share, provisional));
  }
  const double base = levels_of(0, provisional[0]);
  // Offsets of the luminance (in levels, from no offset at all) that keep
  // its samples within 0..255.
  double lo = -(levels.plane[0].quantile(LUMA_TAIL) - base) - OVERSHOOT;
  double hi = 255.0 - (levels.plane[0].quantile(1.0 - LUMA_TAIL) - base) + OVERSHOOT;
  if (count == 3) {
    const double cb = levels_of(1, out.steps[1] - provisional[1]);
    const double cr = levels_of(2, out.steps[2] - provisional[2]);
    const std::array<double, 3> chroma{1.402 * cr, -0.344136 * cb - 0.714136 * cr, 1.772 * cb};
    double rgb_lo = -std::numeric_limits<double>::infinity();
    double rgb_hi = std::numeric_limits<double>::infinity();
    for (std::size_t x = 0; x < 3; ++x) {
      rgb_lo = std::max(rgb_lo, -(levels.rgb[x].quantile(RGB_TAIL) + chroma[x] - base) - OVERSHOOT);
      rgb_hi = std::min(rgb_hi, 255.0 - (levels.rgb[x].quantile(1.0 - RGB_TAIL) + chroma[x] - base) +
                                    OVERSHOOT);
    }
    // Both bounds where they agree; the RGB ones alone where they do not
    // (out-of-gamut colours widen the luminance's own range less).
    if (rgb_lo <= rgb_hi) {
      if (std::max(lo, rgb_lo) <= std::min(hi, rgb_hi)) {
        lo = std::max(lo, rgb_lo);
        hi = std::min(hi, rgb_hi);
      } else {
        lo = rgb_lo;
        hi = rgb_hi;
      }
    }
  }
  const double luma = lo <= hi ? lo + LUMA_PRIOR * (hi - lo) : (lo + hi) / 2;
  out.steps[0] = clamp_hard(0, steps_of(0, luma));
  return out;
}

void apply_dc_levels(CoefficientImage& image, McuSpan span, const std::array<int, 3>& steps) {
  const std::int64_t per_line = mcus_per_line(image);
  if (per_line <= 0) return;
  for (std::size_t c = 0; c < image.components.size(); ++c) {
    if (steps[c] == 0) continue;
    const auto step = static_cast<std::int16_t>(steps[c]);
    for_blocks(image.components[c], per_line, span,
               [step](std::size_t, std::int16_t* b) { b[0] = static_cast<std::int16_t>(b[0] + step); });
  }
}

namespace {

// Sample columns a seam must have to carry the constant across it.
constexpr std::int64_t MIN_SEAM_COLUMNS = 16;

// A seam between two placed stretches: the lower one's levels minus the
// upper one's, per component, and over how many sample columns.
struct StretchSeam {
  std::size_t upper = 0;
  std::size_t lower = 0;
  std::array<double, 3> offset{};
  std::int64_t columns = 0;
};

std::vector<StretchSeam> stretch_seams(const TailPlan& plan, const Placement& placement) {
  const std::int64_t per_line = plan.mcus_per_line;
  const std::size_t count = plan.image.components.size();
  std::vector<std::int32_t> owner(static_cast<std::size_t>(plan.total_mcus), -1);
  for (std::size_t i = 0; i < placement.stretches.size(); ++i)
    for (std::int64_t m = placement.stretches[i].begin_mcu; m < placement.stretches[i].end_mcu; ++m)
      owner[static_cast<std::size_t>(m)] = static_cast<std::int32_t>(i);
  EdgeCache edges(plan);
  const McuSource picture{&plan, nullptr, 0, &placement.recovered};
  // Rows that meet; and, where the row between was lost, rows two apart.
  std::array<std::map<std::pair<std::size_t, std::size_t>, std::array<std::vector<float>, 3>>, 2>
      diffs;
  std::vector<float> d;
  const auto add = [&](std::int64_t above, std::int64_t below, std::size_t kind) {
    if (above < 0 || below >= plan.total_mcus) return;
    const std::int32_t u = owner[static_cast<std::size_t>(above)];
    const std::int32_t l = owner[static_cast<std::size_t>(below)];
    if (u < 0 || l < 0 || u == l) return;
    auto& entry = diffs[kind][{static_cast<std::size_t>(u), static_cast<std::size_t>(l)}];
    for (std::size_t c = 0; c < count; ++c) {
      seam_differences(edges, picture, above, picture, below, c, d, kind == 0);
      entry[c].insert(entry[c].end(), d.begin(), d.end());
    }
  };
  for (const PlacedStretch& p : placement.stretches) {
    for (std::int64_t m = p.begin_mcu; m < std::min(p.end_mcu, p.begin_mcu + per_line); ++m) {
      if (m - per_line >= 0 && owner[static_cast<std::size_t>(m - per_line)] >= 0)
        add(m - per_line, m, 0);
      else
        add(m - 2 * per_line, m, 1);
    }
  }
  std::vector<StretchSeam> seams;
  for (std::size_t kind = 0; kind < 2; ++kind) {
    for (auto& [key, per_component] : diffs[kind]) {
      StretchSeam seam{key.first, key.second, {}, 0};
      for (std::size_t c = 0; c < count; ++c) {
        const std::optional<SeamFit> fit = fit_seam(per_component[c]);
        if (!fit) break;
        seam.offset[c] = fit->offset;
        if (c == 0) seam.columns = fit->columns;
      }
      if (seam.columns < MIN_SEAM_COLUMNS) continue;
      // Rows two apart only where the rows that meet say too little, and
      // they weigh a quarter.
      if (kind == 1) {
        const auto direct = std::find_if(seams.begin(), seams.end(), [&](const StretchSeam& o) {
          return o.upper == seam.upper && o.lower == seam.lower;
        });
        if (direct != seams.end()) continue;
        seam.columns /= 4;
      }
      seams.push_back(seam);
    }
  }
  return seams;
}

}  // namespace

void settle_dc_levels(TailPlan& plan, const Placement& placement) {
  const std::size_t n = placement.stretches.size();
  const std::size_t count = plan.image.components.size();
  std::array<double, 3> q0{1, 1, 1};
  for (std::size_t c = 0; c < count; ++c) q0[c] = plan.image.components[c].quant[0];
  const std::vector<StretchSeam> seams = stretch_seams(plan, placement);
  // Levels (in levels, not steps) to add to each stretch, known for those
  // exact and spread along the seams, the longest first.
  std::vector<std::optional<std::array<double, 3>>> shift(n);
  std::vector<int> group(n, -1);
  int groups = 0;
  const auto spread = [&](int g) {
    for (bool grown = true; grown;) {
      grown = false;
      const StretchSeam* best = nullptr;
      for (const StretchSeam& s : seams) {
        if (shift[s.upper].has_value() == shift[s.lower].has_value()) continue;
        if (!best || s.columns > best->columns) best = &s;
      }
      if (!best) break;
      // Continuity: lower + shift_lower meets upper + shift_upper.
      if (shift[best->upper]) {
        std::array<double, 3> v{};
        for (std::size_t c = 0; c < 3; ++c) v[c] = (*shift[best->upper])[c] - best->offset[c];
        shift[best->lower] = v;
        group[best->lower] = g;
      } else {
        std::array<double, 3> v{};
        for (std::size_t c = 0; c < 3; ++c) v[c] = (*shift[best->lower])[c] + best->offset[c];
        shift[best->upper] = v;
        group[best->upper] = g;
      }
      grown = true;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!placement.stretches[i].dc_exact) continue;
    shift[i] = std::array<double, 3>{};
    group[i] = 0;
  }
  if (std::any_of(group.begin(), group.end(), [](int g) { return g == 0; })) {
    groups = 1;
    spread(0);
  }
  // What is left: groups without exact levels, each rooted at its largest
  // stretch, then estimated as a whole.
  for (;;) {
    std::optional<std::size_t> root;
    for (std::size_t i = 0; i < n; ++i) {
      if (shift[i]) continue;
      const auto size = [&](std::size_t k) {
        return placement.stretches[k].end_mcu - placement.stretches[k].begin_mcu;
      };
      if (!root || size(i) > size(*root)) root = i;
    }
    if (!root) break;
    const int g = groups == 0 ? 1 : groups + 1;
    groups = g;
    shift[*root] = std::array<double, 3>{};
    group[*root] = g;
    spread(g);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const PlacedStretch& p = placement.stretches[i];
    std::array<int, 3> steps{};
    for (std::size_t c = 0; c < count; ++c)
      steps[c] = static_cast<int>(std::lround((*shift[i])[c] * 8.0 / q0[c]));
    apply_dc_levels(plan.image, {p.begin_mcu, p.end_mcu}, steps);
  }
  // One estimate per group without exact levels.
  for (int g = 1; g <= groups; ++g) {
    std::vector<McuSpan> spans;
    for (std::size_t i = 0; i < n; ++i)
      if (group[i] == g) spans.push_back({placement.stretches[i].begin_mcu, placement.stretches[i].end_mcu});
    if (spans.empty()) continue;
    const DcLevels levels = estimate_dc_levels(plan.image, spans);
    for (const McuSpan& span : spans) apply_dc_levels(plan.image, span, levels.steps);
  }
}

}  // namespace jpeg_repair::detail
