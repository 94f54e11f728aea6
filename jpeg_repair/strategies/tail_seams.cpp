// Seams of tail recovery.
#include "jpeg_repair/strategies/tail_seams.hpp"

#include <algorithm>
#include <cmath>

namespace jpeg_repair::detail {

const std::int16_t* McuSource::block(std::int64_t mcu, std::size_t slot) const {
  if (mcu < 0 || mcu >= plan->total_mcus) return nullptr;
  if (stretch) {
    const std::int64_t j = mcu - first_mcu;
    if (j < stretch->keep_begin || j >= stretch->keep_end) return nullptr;
    return stretch_block(*plan, *stretch, j, slot);
  }
  if (recovered && !(*recovered)[static_cast<std::size_t>(mcu)]) return nullptr;
  const TailSlot& s = plan->mcu_slots[slot];
  const CoefficientComponent& comp = plan->image.components[s.component];
  const std::int64_t row = mcu / plan->mcus_per_line;
  const std::int64_t col = mcu % plan->mcus_per_line;
  return comp.block(row * comp.v + s.by, col * comp.h + s.bx);
}

const std::array<float, 16>& EdgeCache::edge(const std::int16_t* block, std::size_t component,
                                             bool bottom) {
  auto [it, fresh] = edges_.try_emplace(block);
  if (fresh) {
    const CoefficientComponent& comp = plan_.image.components[component];
    std::array<double, 64> f{};
    for (std::size_t i = 0; i < 64; ++i) f[i] = static_cast<double>(block[i]) * comp.quant[i];
    std::array<float, 64> samples{};
    // Rows 0, 1, 6 and 7 only.
    inverse_dct(f, samples, 0xC3);
    std::copy(samples.begin(), samples.begin() + 16, it->second.begin());
    std::copy(samples.begin() + 56, samples.end(), it->second.begin() + 16);
    std::copy(samples.begin() + 48, samples.begin() + 56, it->second.begin() + 24);
  }
  return *reinterpret_cast<const std::array<float, 16>*>(it->second.data() + (bottom ? 16 : 0));
}

void EdgeCache::clear() { edges_.clear(); }

void seam_differences(EdgeCache& edges, const McuSource& upper, std::int64_t above,
                      const McuSource& lower, std::int64_t below, std::size_t component,
                      std::vector<float>& out, bool extrapolated) {
  out.clear();
  const TailPlan& plan = *upper.plan;
  const CoefficientComponent& comp = plan.image.components[component];
  for (int bx = 0; bx < comp.h; ++bx) {
    std::size_t top_slot = plan.mcu_slots.size();
    std::size_t bottom_slot = plan.mcu_slots.size();
    for (std::size_t slot = 0; slot < plan.mcu_slots.size(); ++slot) {
      const TailSlot& s = plan.mcu_slots[slot];
      if (s.component != component || s.bx != bx) continue;
      if (s.by == 0) top_slot = slot;
      if (s.by == comp.v - 1) bottom_slot = slot;
    }
    const std::int16_t* a = upper.block(above, bottom_slot);
    const std::int16_t* b = lower.block(below, top_slot);
    if (!a || !b) {
      out.clear();
      return;
    }
    const std::array<float, 16>& bottom = edges.edge(a, component, true);
    const std::array<float, 16>& top = edges.edge(b, component, false);
    for (std::size_t x = 0; x < 8; ++x) {
      if (extrapolated) {
        out.push_back((1.5f * top[x] - 0.5f * top[8 + x]) - (1.5f * bottom[x] - 0.5f * bottom[8 + x]));
      } else {
        out.push_back(top[x] - bottom[x]);
      }
    }
  }
}

double seam_step(EdgeCache& edges, const McuSource& source, std::int64_t above,
                 std::int64_t below) {
  std::vector<float> d;
  double sum = 0;
  std::size_t count = 0;
  // Every component: noise in the chroma blocks alone breaks their seams.
  for (std::size_t c = 0; c < source.plan->image.components.size(); ++c) {
    seam_differences(edges, source, above, source, below, c, d);
    for (const float v : d) sum += std::abs(static_cast<double>(v));
    count += d.size();
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

std::optional<SeamFit> fit_seam(std::vector<float>& differences) {
  if (differences.empty()) return std::nullopt;
  SeamFit fit;
  fit.columns = static_cast<std::int64_t>(differences.size());
  const auto mid = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
  std::nth_element(differences.begin(), mid, differences.end());
  fit.offset = *mid;
  double sum = 0;
  for (const float v : differences) sum += std::abs(static_cast<double>(v) - fit.offset);
  fit.roughness = sum / static_cast<double>(differences.size());
  return fit;
}

namespace {

// MCUs in a row that must join their neighbour rows before the genuine
// part is trusted to begin (or end), and the MCUs then left out after all:
// the MCU in which the decode fell into step holds the true DC values (its
// DC differences from there on are the encoder's) and, with fine
// quantisers, noise too faint to break a seam, so a few such MCUs can pass.
constexpr std::int64_t SEAM_RUN = 4;
constexpr std::int64_t SEAM_MARGIN = 8;
// At a stretch's end the decode leaves step where the damage begins, inside
// one MCU whose first blocks may still join: one more MCU is given up.
constexpr std::int64_t END_MARGIN = 1;
// Without a row to judge by, the MCUs given up at a stretch's ends.
constexpr std::int64_t BLIND_MARGIN = 2;

// The median seam step of up to 256 of the stretch's MCUs [from, to)
// against the row below: what its genuine seams look like.
double typical_step(EdgeCache& edges, const McuSource& source, std::int64_t per_line,
                    std::int64_t from, std::int64_t to) {
  std::vector<double> steps;
  for (std::int64_t m = from; m < to && steps.size() < 256; ++m)
    steps.push_back(seam_step(edges, source, m, m + per_line));
  if (steps.empty()) return 8.0;
  const auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end());
  return *middle;
}

}  // namespace

void trim_noise(const TailPlan& plan, EdgeCache& edges, DecodedStretch& stretch, bool trim_start,
                bool trim_end) {
  const std::int64_t per_line = plan.mcus_per_line;
  const McuSource source{&plan, &stretch, 0};
  std::int64_t begin = stretch.keep_begin;
  std::int64_t end = stretch.keep_end;
  // MCUs with a row below (or above) inside the stretch.
  const bool rows = end - begin > 2 * per_line + 2 * SEAM_RUN;
  const double typical =
      rows ? typical_step(edges, source, per_line, begin + per_line, end - 2 * per_line) : 8.0;
  const double limit = std::max(3.0 * typical, typical + 6.0);
  if (trim_start) {
    if (!rows) {
      begin = std::min(end, begin + BLIND_MARGIN);
    } else {
      std::int64_t run = 0;
      std::int64_t m = begin;
      for (; m + per_line < end; ++m) {
        run = seam_step(edges, source, m, m + per_line) <= limit ? run + 1 : 0;
        if (run == SEAM_RUN) break;
      }
      begin = run == SEAM_RUN ? std::min(m - SEAM_RUN + 1 + SEAM_MARGIN, end) : end - per_line;
    }
  }
  if (trim_end) {
    if (!rows) {
      end = std::max(begin, end - BLIND_MARGIN);
    } else {
      std::int64_t run = 0;
      std::int64_t m = end - 1;
      for (; m - per_line >= begin; --m) {
        run = seam_step(edges, source, m - per_line, m) <= limit ? run + 1 : 0;
        if (run == SEAM_RUN) break;
      }
      end = run == SEAM_RUN ? std::max(m + SEAM_RUN - END_MARGIN, begin) : begin + per_line;
    }
  }
  stretch.keep_begin = begin;
  stretch.keep_end = std::max(begin, end);
}

}  // namespace jpeg_repair::detail
