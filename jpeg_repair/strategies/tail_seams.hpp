// Seams of tail recovery: how the bottom sample row of an MCU's blocks
// meets the top row of the MCU below it, per component. A photograph's
// rows join smoothly, so a seam tells genuine MCUs from noise, a stretch's
// true place from a wrong one, and, across the seam between two stretches
// with unknown DC levels, the constant between their levels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "jpeg_repair/strategies/tail_plan.hpp"

namespace jpeg_repair::detail {

// Where the blocks of picture MCUs come from: the picture itself (only its
// MCUs marked in `recovered`, when given), or a stretch not yet placed
// whose decoded MCU 0 would be picture MCU `first_mcu`. Absent blocks are
// null.
struct McuSource {
  const TailPlan* plan = nullptr;
  const DecodedStretch* stretch = nullptr;
  std::int64_t first_mcu = 0;
  const std::vector<std::uint8_t>* recovered = nullptr;
  const std::int16_t* block(std::int64_t mcu, std::size_t slot) const;
};

// The two top and two bottom sample rows of blocks, computed once per block.
class EdgeCache {
 public:
  explicit EdgeCache(const TailPlan& plan) : plan_(plan) { edges_.reserve(4096); }
  // Rows 0 and 1 (top) or 7 and 6 (bottom) of the block's samples, the edge
  // row first, level shift left out.
  const std::array<float, 16>& edge(const std::int16_t* block, std::size_t component, bool bottom);
  // After the picture's blocks changed.
  void clear();

 private:
  const TailPlan& plan_;
  std::unordered_map<const std::int16_t*, std::array<float, 32>> edges_;
};

// Per sample column of component `component`, the level of the top row of
// MCU `below` minus that of the bottom row of MCU `above` (picture MCU
// indices); with `extrapolated`, each side's rows carried on half a row to
// the boundary between them, so that a smooth gradient across it steps
// nothing. Empty when either MCU has no blocks in its source.
void seam_differences(EdgeCache& edges, const McuSource& upper, std::int64_t above,
                      const McuSource& lower, std::int64_t below, std::size_t component,
                      std::vector<float>& out, bool extrapolated = false);

// Mean absolute step across the seams of every component between MCU
// `above` and MCU `below` of one source (no constant between them).
double seam_step(EdgeCache& edges, const McuSource& source, std::int64_t above,
                 std::int64_t below);

// A seam between two sources whose levels differ by an unknown constant:
// the constant (median difference, in levels) and how well they join
// around it (mean absolute deviation from it), over `columns` sample
// columns. Reorders `differences`.
struct SeamFit {
  double offset = 0;
  double roughness = 0;
  std::int64_t columns = 0;
};
std::optional<SeamFit> fit_seam(std::vector<float>& differences);

// The genuine MCUs of a stretch without restart markers, judged by its own
// seams (they need no place): noise at its start does not join the row
// below it, noise at its end not the row above. Narrows keep_begin and
// keep_end; a stretch too short to have a row below or above its ends
// loses a few MCUs there instead.
void trim_noise(const TailPlan& plan, EdgeCache& edges, DecodedStretch& stretch, bool trim_start,
                bool trim_end);

}  // namespace jpeg_repair::detail
