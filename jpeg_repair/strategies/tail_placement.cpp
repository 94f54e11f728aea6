// Placing the decoded stretches of a damaged scan.
#include "jpeg_repair/strategies/tail_placement.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "jpeg_repair/strategies/tail_seams.hpp"

namespace jpeg_repair::detail {
namespace {

// Sample columns a seam must have before it decides between places; how
// many times rougher than the stretch's own rows' seams it may be and still
// join (a genuine seam is about as rough, a wrong one several times); and
// what a place costs, in those units, for each MCU it lies from the bytes'
// estimate.
constexpr std::int64_t MIN_SEAM_COLUMNS = 128;
// MCUs along an edge whose seams are measured (spread over a longer row).
constexpr std::int64_t SEAM_MCUS = 64;
constexpr double MAX_ROUGHNESS_RATIO = 2.0;
constexpr double STANDOUT = 0.7;
constexpr double GAPPED_WEIGHT = 0.25;
constexpr double DISTANCE_COST = 0.01;

struct Work {
  const DecodedStretch* stretch = nullptr;
  std::optional<std::int64_t> begin;  // picture MCU of its first genuine MCU
  bool exact = false;
  std::int64_t estimate = 0;
  bool dropped = false;
};

class Placer {
 public:
  Placer(TailPlan& plan, const std::vector<DecodedStretch>& stretches)
      : plan_(plan), edges_(plan), recovered_(static_cast<std::size_t>(plan.total_mcus), 0),
        mcu_bytes_(static_cast<std::size_t>(plan.total_mcus), -1.0f) {
    for (const DecodedStretch& s : stretches) {
      Work w;
      w.stretch = &s;
      work_.push_back(w);
    }
  }

  Placement run() {
    fix_anchored();
    // Outward from the placed ones, a neighbour at a time; with nothing
    // anchored at all, the first stretch stands at the picture's start.
    bool any = std::any_of(work_.begin(), work_.end(), [](const Work& w) { return w.begin.has_value(); });
    if (!any && !work_.empty()) {
      work_.front().begin = 0;
      work_.front().estimate = 0;
      write(work_.front());
    }
    // Stretches between two placed ones first, then those next to an exact
    // one, then the rest: an estimate leans on its neighbours' places.
    for (;;) {
      std::optional<std::size_t> next;
      int next_rank = 3;
      for (std::size_t i = 0; i < work_.size(); ++i) {
        if (work_[i].begin || work_[i].dropped) continue;
        const bool left = i > 0 && work_[i - 1].begin;
        const bool right = i + 1 < work_.size() && work_[i + 1].begin;
        if (!left && !right) continue;
        const int rank = left && right                                   ? 0
                         : (left && work_[i - 1].exact) || (right && work_[i + 1].exact) ? 1
                                                                                         : 2;
        if (rank < next_rank) {
          next = i;
          next_rank = rank;
        }
      }
      if (!next) break;
      place(*next);
    }
    Placement out;
    for (const Work& w : work_) {
      if (!w.begin) continue;
      const DecodedStretch& s = *w.stretch;
      PlacedStretch p;
      // The part inside the picture: a stretch placed near an edge may
      // reach past it, and what follows indexes the picture's MCUs.
      p.begin_mcu = std::clamp<std::int64_t>(*w.begin, 0, plan_.total_mcus);
      p.first_mcu = *w.begin - s.keep_begin;
      p.end_mcu = std::clamp<std::int64_t>(*w.begin + s.kept(), p.begin_mcu, plan_.total_mcus);
      if (p.begin_mcu == p.end_mcu) continue;
      p.byte_offset = s.offsets[static_cast<std::size_t>(s.keep_begin)];
      p.place_exact = w.exact;
      p.dc_exact = s.dc_exact;
      out.stretches.push_back(p);
      out.byte_estimates.push_back(w.estimate);
    }
    out.recovered = std::move(recovered_);
    return out;
  }

 private:
  // Where the data tells: the scan's start and end, known intervals. One
  // that overlaps an earlier one (in file order) is left to be estimated.
  void fix_anchored() {
    std::int64_t floor = 0;
    for (Work& w : work_) {
      const DecodedStretch& s = *w.stretch;
      std::optional<std::int64_t> first;
      switch (s.anchor) {
        case StretchAnchor::scan_start: first = 0; break;
        case StretchAnchor::scan_end: first = plan_.total_mcus - s.mcus(); break;
        case StretchAnchor::restart:
          if (s.interval_known) first = s.first_interval * plan_.restart_interval;
          break;
        case StretchAnchor::none: break;
      }
      if (!first) continue;
      const std::int64_t begin = *first + s.keep_begin;
      if (begin < floor || begin + s.kept() > plan_.total_mcus) continue;
      w.begin = begin;
      w.estimate = begin;
      w.exact = true;
      floor = begin + s.kept();
      write(w);
    }
  }

  std::optional<std::size_t> placed_before(std::size_t i) const {
    for (std::size_t j = i; j-- > 0;)
      if (work_[j].begin) return j;
    return std::nullopt;
  }
  std::optional<std::size_t> placed_after(std::size_t i) const {
    for (std::size_t j = i + 1; j < work_.size(); ++j)
      if (work_[j].begin) return j;
    return std::nullopt;
  }

  // Mean bytes per MCU over up to a row of a stretch's genuine MCUs at its
  // end (`at_end`) or start.
  double rate(const DecodedStretch& s, bool at_end) const {
    const std::int64_t n = std::min(s.kept(), plan_.mcus_per_line);
    const std::int64_t from = at_end ? s.keep_end - n : s.keep_begin;
    const double bytes = static_cast<double>(s.offsets[static_cast<std::size_t>(from + n)] -
                                              s.offsets[static_cast<std::size_t>(from)]);
    return std::max(bytes / static_cast<double>(std::max<std::int64_t>(n, 1)), 1.0 / 64);
  }

  // Predicted bytes of the lost MCUs next to the room's edge: going up
  // from `from` (`upward`) or down from it, each as large as the recovered
  // MCU above (upward) or below it, or `fallback`. prefix[g] = bytes of
  // the first g.
  std::vector<double> predicted(std::int64_t from, std::int64_t count, bool upward,
                                double fallback) const {
    const std::int64_t per_line = plan_.mcus_per_line;
    std::vector<double> prefix(static_cast<std::size_t>(count) + 1, 0.0);
    for (std::int64_t g = 0; g < count; ++g) {
      const std::int64_t m = upward ? from + g : from - 1 - g;
      const std::int64_t neighbour = upward ? m - per_line : m + per_line;
      double size = fallback;
      if (neighbour >= 0 && neighbour < plan_.total_mcus &&
          mcu_bytes_[static_cast<std::size_t>(neighbour)] >= 0)
        size = mcu_bytes_[static_cast<std::size_t>(neighbour)];
      prefix[static_cast<std::size_t>(g) + 1] = prefix[static_cast<std::size_t>(g)] + size;
    }
    return prefix;
  }

  // Bytes of the lost MCUs [from, to) with the stretch placed at `begin`:
  // each the mean of the recovered MCUs directly above and below it, or
  // `fallback` with neither.
  double lost_bytes(const DecodedStretch& s, std::int64_t begin, std::int64_t from, std::int64_t to,
                    double fallback) const {
    const std::int64_t per_line = plan_.mcus_per_line;
    const std::int64_t first = begin - s.keep_begin;  // picture MCU of decoded MCU 0
    const auto size = [&](std::int64_t m) -> double {
      if (m < 0 || m >= plan_.total_mcus) return -1;
      const std::int64_t j = m - first;
      if (j >= s.keep_begin && j < s.keep_end)
        return static_cast<double>(s.offsets[static_cast<std::size_t>(j + 1)] -
                                   s.offsets[static_cast<std::size_t>(j)]);
      return mcu_bytes_[static_cast<std::size_t>(m)];
    };
    double total = 0;
    for (std::int64_t m = from; m < to; ++m) {
      const double above = size(m - per_line);
      const double below = size(m + per_line);
      total += above >= 0 && below >= 0 ? (above + below) / 2
               : above >= 0             ? above
               : below >= 0             ? below
                                        : fallback;
    }
    return total;
  }

  // The number of MCUs whose predicted bytes best fill `gap` (each counted
  // once half of it fits).
  static std::int64_t fitting(const std::vector<double>& prefix, double gap) {
    std::int64_t g = 0;
    while (static_cast<std::size_t>(g) + 1 < prefix.size() &&
           (prefix[static_cast<std::size_t>(g)] + prefix[static_cast<std::size_t>(g) + 1]) / 2 <= gap)
      ++g;
    return g;
  }

  // Places stretch i between its placed neighbours: from the bytes between
  // it and them, which held the lost MCUs, then by the seams.
  void place(std::size_t i) {
    Work& w = work_[i];
    const DecodedStretch& s = *w.stretch;
    const std::optional<std::size_t> before = placed_before(i);
    const std::optional<std::size_t> after = placed_after(i);
    const bool left = before && *before + 1 == i;
    const bool right = after && *after == i + 1;
    const std::int64_t lo = before ? *work_[*before].begin + work_[*before].stretch->kept() : 0;
    const std::int64_t hi = after ? *work_[*after].begin : plan_.total_mcus;
    if (hi - lo < s.kept()) {
      w.dropped = true;
      return;
    }
    const std::int64_t room = hi - lo - s.kept();
    const auto bytes_between = [](const DecodedStretch& a, const DecodedStretch& b) {
      return static_cast<double>(b.offsets[static_cast<std::size_t>(b.keep_begin)] -
                                 a.offsets[static_cast<std::size_t>(a.keep_end)]);
    };
    std::int64_t lost = 0;  // lost MCUs between the room's low edge and the stretch
    if (left && right) {
      const DecodedStretch& a = *work_[*before].stretch;
      const DecodedStretch& b = *work_[*after].stretch;
      const std::vector<double> up = predicted(lo, room, true, rate(a, true));
      const std::vector<double> down = predicted(hi, room, false, rate(b, false));
      const double gap_low = bytes_between(a, s);
      const double gap_high = bytes_between(s, b);
      double best = std::numeric_limits<double>::infinity();
      for (std::int64_t g = 0; g <= room; ++g) {
        const double miss = std::abs(up[static_cast<std::size_t>(g)] - gap_low) +
                            std::abs(down[static_cast<std::size_t>(room - g)] - gap_high);
        if (miss < best) {
          best = miss;
          lost = g;
        }
      }
    } else if (left) {
      const DecodedStretch& a = *work_[*before].stretch;
      const std::vector<double> up = predicted(lo, room, true, rate(a, true));
      const double gap = bytes_between(a, s);
      lost = fitting(up, gap);
    } else {
      const DecodedStretch& b = *work_[*after].stretch;
      const std::vector<double> down = predicted(hi, room, false, rate(b, false));
      const double gap = bytes_between(s, b);
      lost = room - fitting(down, gap);
    }
    std::int64_t begin = lo + lost;
    // Then the place at which the lost MCUs, each as large as those above
    // and below it (the stretch's own where it lies below or above them),
    // best fill the bytes on both sides.
    {
      const double gap_low = left ? bytes_between(*work_[*before].stretch, s) : 0;
      const double gap_high = right ? bytes_between(s, *work_[*after].stretch) : 0;
      const double fallback_low = left ? rate(*work_[*before].stretch, true) : rate(s, false);
      const double fallback_high = right ? rate(*work_[*after].stretch, false) : rate(s, true);
      // As far as the lost MCUs on the measured side reach.
      const std::int64_t near = left ? lost : room - lost;
      const std::int64_t reach = std::max<std::int64_t>(64, right && left ? std::min(lost, room - lost) + 64 : near);
      const std::int64_t ri = s.anchor == StretchAnchor::restart ? plan_.restart_interval : 1;
      const std::int64_t residue = (s.first_interval % 8 + 8) % 8;
      double best = std::numeric_limits<double>::infinity();
      for (std::int64_t p = std::max(lo, begin - reach); p <= std::min(hi - s.kept(), begin + reach); ++p) {
        if (ri > 1 && (p % ri != 0 || (p / ri) % 8 != residue)) continue;
        const double miss =
            (left ? std::abs(lost_bytes(s, p, lo, p, fallback_low) - gap_low) : 0.0) +
            (right ? std::abs(lost_bytes(s, p, p + s.kept(), hi, fallback_high) - gap_high) : 0.0);
        if (miss < best) {
          best = miss;
          lost = p - lo;
        }
      }
      if (left || right) begin = lo + lost;
    }
    std::vector<std::int64_t> candidates;
    if (s.anchor == StretchAnchor::restart) {
      // Interval starts with the marker numbers' residue, nearest first,
      // then one and two turns of the numbers either way.
      const std::int64_t ri = plan_.restart_interval;
      const std::int64_t residue = (s.first_interval % 8 + 8) % 8;
      const double target = static_cast<double>(begin) / static_cast<double>(ri);
      std::int64_t index = std::llround(target);
      index += ((residue - index) % 8 + 8) % 8;
      if (index >= 8 && std::abs(static_cast<double>(index - 8) - target) <
                            std::abs(static_cast<double>(index) - target))
        index -= 8;
      // Not as far as a row away, where the rows above would join as well.
      const std::int64_t reach = std::max(plan_.mcus_per_line / 2, 4 * ri + 1);
      for (const std::int64_t k : {index, index - 8, index + 8, index - 16, index + 16}) {
        const std::int64_t b = k * ri;
        if (k >= 0 && b >= lo && b + s.kept() <= hi && std::abs(b - index * ri) <= reach)
          candidates.push_back(b);
      }
      if (candidates.empty()) {
        w.dropped = true;
        return;
      }
      begin = candidates.front();
    } else {
      candidates.push_back(begin);
      // The bytes put a stretch within a few MCUs of its place (a few per
      // cent of the lost ones); the seams choose within that, but never as
      // far as a row away, where the rows above would join as well.
      const std::int64_t window =
          std::min(std::max<std::int64_t>(32, lost / 3 + 16),
                   std::max<std::int64_t>(16, plan_.mcus_per_line / 2));
      for (std::int64_t b = std::max(lo, begin - window); b <= std::min(hi - s.kept(), begin + window);
           ++b)
        if (b != begin) candidates.push_back(b);
    }
    w.estimate = begin;
    w.begin = best_by_seams(s, candidates, begin);
    write(w);
  }

  // The candidate whose seams with the placed rows above and below are the
  // smoothest, or `fallback` when none joins them like the stretch's own
  // rows join each other. Where the row next to a candidate's edge was lost
  // too, the row beyond it is compared instead (two MCU rows apart, against
  // how the stretch's own rows two apart compare).
  std::int64_t best_by_seams(const DecodedStretch& s, const std::vector<std::int64_t>& candidates,
                             std::int64_t fallback) {
    const std::int64_t per_line = plan_.mcus_per_line;
    const McuSource picture{&plan_, nullptr, 0, &recovered_};
    const std::array<double, 2> own{own_roughness(s, 1), own_roughness(s, 2)};
    struct Judged {
      std::int64_t begin;
      // Rows that meet and rows two apart: roughness against the
      // stretch's own, over how many columns.
      std::array<double, 2> cost;
      std::array<std::int64_t, 2> columns;
    };
    std::vector<Judged> judged;
    std::vector<float> d;
    std::array<std::vector<float>, 4> sides;  // above, below; then two rows away
    for (const std::int64_t begin : candidates) {
      const McuSource here{&plan_, &s, begin - s.keep_begin, nullptr};
      for (std::vector<float>& side : sides) side.clear();
      const std::int64_t end = begin + s.kept();
      const auto recovered = [&](std::int64_t m) {
        return m >= 0 && m < plan_.total_mcus && recovered_[static_cast<std::size_t>(m)];
      };
      // Along at most SEAM_MCUS MCUs of each edge, spread over it.
      const std::int64_t stride = std::max<std::int64_t>(1, per_line / SEAM_MCUS);
      for (std::int64_t m = begin; m < std::min(end, begin + per_line); m += stride) {
        const int away = recovered(m - per_line) ? 1 : recovered(m - 2 * per_line) ? 2 : 0;
        if (away == 0) continue;
        seam_differences(edges_, picture, m - away * per_line, here, m, 0, d);
        std::vector<float>& side = sides[away == 1 ? 0 : 2];
        side.insert(side.end(), d.begin(), d.end());
      }
      for (std::int64_t m = std::max(begin, end - per_line); m < end; m += stride) {
        const int away = recovered(m + per_line) ? 1 : recovered(m + 2 * per_line) ? 2 : 0;
        if (away == 0) continue;
        seam_differences(edges_, here, m, picture, m + away * per_line, 0, d);
        std::vector<float>& side = sides[away == 1 ? 1 : 3];
        side.insert(side.end(), d.begin(), d.end());
      }
      // Rows that meet, and rows two apart, judged apart: the latter say
      // less (a real edge between them looks like a wrong place).
      Judged j{begin, {0, 0}, {0, 0}};
      for (std::size_t k = 0; k < sides.size(); ++k) {
        if (const std::optional<SeamFit> fit = fit_seam(sides[k])) {
          j.cost[k / 2] += fit->roughness / own[k / 2] * static_cast<double>(fit->columns);
          j.columns[k / 2] += fit->columns;
        }
      }
      for (std::size_t g = 0; g < 2; ++g)
        if (j.columns[g] > 0) j.cost[g] /= static_cast<double>(j.columns[g]);
      if (j.columns[0] + j.columns[1] > 0) judged.push_back(j);
    }
    // Restart intervals have few places, a turn of the marker numbers
    // apart: one whose rows meet the placed ones as smoothly as the
    // stretch's own rows meet is the one.
    if (s.anchor == StretchAnchor::restart) {
      const Judged* meets = nullptr;
      for (const Judged& j : judged)
        if (j.columns[0] >= MIN_SEAM_COLUMNS / 2 && j.cost[0] <= MAX_ROUGHNESS_RATIO &&
            (!meets || j.cost[0] < meets->cost[0]))
          meets = &j;
      if (meets) return meets->begin;
    }
    // Otherwise both kinds of seam, rows two apart weighing a quarter.
    const auto mixed = [](const Judged& j) {
      const double weight =
          static_cast<double>(j.columns[0]) + GAPPED_WEIGHT * static_cast<double>(j.columns[1]);
      return weight > 0 ? (j.cost[0] * static_cast<double>(j.columns[0]) +
                           GAPPED_WEIGHT * j.cost[1] * static_cast<double>(j.columns[1])) /
                              weight
                        : 0.0;
    };
    // Seams along few columns say little: only places judged along at
    // least half as many columns as the best judged one compete.
    std::int64_t most = 0;
    for (const Judged& j : judged) most = std::max(most, j.columns[0] + j.columns[1]);
    const std::int64_t enough = std::max(MIN_SEAM_COLUMNS, most / 2);
    std::optional<std::int64_t> best;
    double best_cost = std::numeric_limits<double>::infinity();
    double best_plain = 0;  // its cost before the distance
    std::vector<double> costs;
    for (const Judged& j : judged) {
      if (j.columns[0] + j.columns[1] < enough) continue;
      costs.push_back(mixed(j));
      const double cost =
          costs.back() + DISTANCE_COST * static_cast<double>(std::abs(j.begin - fallback));
      if (cost < best_cost) {
        best_cost = cost;
        best = j.begin;
        best_plain = costs.back();
      }
    }
    if (!best) return fallback;
    // A seam much rougher than the stretch's own rows is no join at all,
    // unless it stands out from the other places clearly.
    if (best_plain <= MAX_ROUGHNESS_RATIO) return *best;
    if (costs.size() >= 3) {
      const auto mid = costs.begin() + static_cast<std::ptrdiff_t>(costs.size() / 2);
      std::nth_element(costs.begin(), mid, costs.end());
      if (best_plain <= STANDOUT * *mid) return *best;
    }
    return fallback;
  }

  // How rough the stretch's seams between its own rows `away` rows apart
  // are (no constant between them): what a genuine join looks like in this
  // picture.
  double own_roughness(const DecodedStretch& s, int away) {
    const std::int64_t per_line = plan_.mcus_per_line;
    const McuSource here{&plan_, &s, 0, nullptr};
    std::vector<float> all;
    std::vector<float> d;
    for (std::int64_t m = s.keep_begin;
         m + away * per_line < s.keep_end && m < s.keep_begin + per_line; ++m) {
      seam_differences(edges_, here, m, here, m + away * per_line, 0, d);
      all.insert(all.end(), d.begin(), d.end());
    }
    const std::optional<SeamFit> fit = fit_seam(all);
    return fit && fit->roughness > 0.5 ? fit->roughness : 8.0 * away;
  }

  void write(const Work& w) {
    const DecodedStretch& s = *w.stretch;
    const std::int64_t first = *w.begin - s.keep_begin;
    place_stretch(plan_, s, first, s.keep_begin, s.keep_end);
    // Only the MCUs that land inside the picture, as place_stretch keeps
    // them: a stretch placed near an edge may reach past it.
    const std::int64_t from = std::max<std::int64_t>(s.keep_begin, -first);
    const std::int64_t to = std::min<std::int64_t>(s.keep_end, plan_.total_mcus - first);
    for (std::int64_t j = from; j < to; ++j) {
      const std::size_t m = static_cast<std::size_t>(first + j);
      recovered_[m] = 1;
      mcu_bytes_[m] = static_cast<float>(s.offsets[static_cast<std::size_t>(j + 1)] -
                                         s.offsets[static_cast<std::size_t>(j)]);
    }
    edges_.clear();  // the picture's blocks changed
  }

  TailPlan& plan_;
  EdgeCache edges_;
  std::vector<Work> work_;
  std::vector<std::uint8_t> recovered_;
  std::vector<float> mcu_bytes_;
};

}  // namespace

Placement place_stretches(TailPlan& plan, const std::vector<DecodedStretch>& stretches) {
  return Placer(plan, stretches).run();
}

}  // namespace jpeg_repair::detail
