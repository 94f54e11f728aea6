// Tail recovery without restart markers.
//
// Every bit position (and block of an MCU) after the damage is a candidate,
// in order; the first that decodes MCU after MCU to the scan's end wins.
// Decodes from different positions fall into step within a few blocks, so
// the outcome of each block start a failed candidate passed is kept and
// later candidates stop when they meet one. The winner itself often begins
// in the last damaged bytes, or reads the intact data out of step for a few
// MCUs before it falls into step; those MCUs are noise, told apart by how
// badly they join the picture below them, and left grey. The DC predictors
// at the start are unknown: each component's DC values are off by one
// constant, estimated from the data (tail_dc_levels).
#include "jpeg_repair/strategies/tail_resync.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "jpeg_repair/strategies/tail_dc_levels.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"

namespace jpeg_repair::detail {
namespace {

// File offset of byte `index` of data destuffed from `begin`: every FF of
// the destuffed data stood for FF 00.
std::int64_t raw_offset_of(ByteView data, std::int64_t begin, std::int64_t index) {
  std::int64_t raw = begin;
  for (std::int64_t i = 0; i < index; ++i, ++raw)
    if (data[static_cast<std::size_t>(raw)] == 0xFF) ++raw;
  return raw;
}

// Finds the earliest start, a bit position of the destuffed stretch and a
// block of an MCU, from which the header's tables decode MCU after MCU to
// the scan's end, and how many MCUs that is. `clean` ends at the EOI.
//
// A decode is a function of its state alone (the bit position and the
// block of the MCU it is at: no predictor or value plays a part), and
// decodes from different starts fall into step within a few blocks. So the
// outcome of every block start a decode passes is recorded, and a later
// candidate stops as soon as it meets one: each block start is decoded
// once, however many candidates pass it.
class TailResync {
 public:
  TailResync(const TailPlan& plan, ByteView clean)
      : plan_(plan), clean_(clean), nbits_(8 * static_cast<std::uint64_t>(clean.size())),
        blocks_per_mcu_(static_cast<int>(plan.mcu_slots.size())),
        seen_(static_cast<std::size_t>(nbits_ / 64 + 1), 0) {
    // Room for a whole picture's blocks up front: the successful decode
    // runs to the end, and growing by copies would cost more than it.
    // (A block takes at least two bits, which bounds it for a short tail.)
    const std::uint64_t blocks = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(plan.total_mcus) * plan.mcu_slots.size(), nbits_ / 2 + 1);
    staging_.reserve(static_cast<std::size_t>(blocks) * 64);
  }

  struct Start {
    std::uint64_t bit = 0;
    int block = 0;
    std::int64_t first_mcu = 0;  // the MCU of the picture holding the start
    // The decode from the start reached the end on its own, so staged()
    // holds every block it decoded; otherwise it met a recorded path.
    bool staged = false;
  };

  std::optional<Start> find(const StopFlag& stop_flag) {
    std::uint64_t candidates = 0;
    for (std::uint64_t bit = 0; bit < nbits_; ++bit) {
      for (int block = 0; block < blocks_per_mcu_; ++block) {
        if ((++candidates & 0xFFF) == 0 && stop_flag && stop_flag()) return std::nullopt;
        bool staged = false;
        const std::int64_t mcus = run(bit, block, staged);
        // More MCUs than the picture holds: this start lies before the
        // scan's own data began (header bytes that happen to decode).
        if (mcus > 0 && mcus <= plan_.total_mcus)
          return Start{bit, block, plan_.total_mcus - mcus, staged};
      }
    }
    return std::nullopt;
  }

  // The blocks decoded from the start found, in decode order, 64 quantised
  // values each in natural order, entry 0 the DC difference; and where
  // each MCU began (relative to the start's byte).
  const std::vector<std::int16_t>& staged() const { return staging_; }
  const std::vector<std::uint64_t>& staged_mcu_bits() const { return mcu_bits_; }

 private:
  static constexpr std::int64_t FAILS = -1;
  // Decodes fall into step within a few blocks, so the first block starts
  // of a decode are all that later candidates need to meet.
  static constexpr std::size_t MAX_TRAIL = std::size_t{1} << 15;

  std::uint64_t key(std::uint64_t at, int slot) const {
    return at * static_cast<std::uint64_t>(blocks_per_mcu_) + static_cast<std::uint64_t>(slot);
  }

  // The MCUs from the start to the scan's end, or FAILS.
  std::int64_t run(std::uint64_t bit, int block, bool& staged) {
    trail_.clear();
    staging_.clear();
    mcu_bits_.clear();
    std::int64_t started = 1;  // MCUs begun, the partial first one included
    std::int64_t outcome = FAILS;
    try {
      FastBitReader reader = reader_at(clean_, bit);
      const std::uint64_t base = bit - bit % 8;
      int slot = block;
      mcu_bits_.push_back(reader.bits_consumed());
      for (;;) {
        const std::uint64_t at = base + reader.bits_consumed();
        if (slot == blocks_per_mcu_) {
          if (at > nbits_) break;  // the last MCU needed bits past the data
          // The scan ends with the padding of its last byte.
          if (nbits_ - at < 8) {
            outcome = started;
            staged = true;
            break;
          }
          ++started;
          slot = 0;
          mcu_bits_.push_back(reader.bits_consumed());
        }
        if (at < nbits_ && (seen_[static_cast<std::size_t>(at / 64)] >> (at % 64) & 1)) {
          const auto hit = outcomes_.find(key(at, slot));
          if (hit != outcomes_.end()) {
            if (hit->second != FAILS) outcome = started - 1 + hit->second;
            break;
          }
        }
        if (trail_.size() < MAX_TRAIL) trail_.push_back({at, slot, started});
        const std::size_t used = staging_.size();
        staging_.resize(used + 64);
        staging_[used] = static_cast<std::int16_t>(
            plan_.mcu_slots[static_cast<std::size_t>(slot)].decoder->decode(reader, staging_.data() + used));
        ++slot;
      }
    } catch (const HuffmanDecodeError&) {
    }
    // A start that succeeds ends the search; its trail is not needed.
    if (outcome != FAILS && outcome <= plan_.total_mcus) return outcome;
    staged = false;
    for (const Step& step : trail_) {
      if (step.at >= nbits_) continue;
      seen_[static_cast<std::size_t>(step.at / 64)] |= 1ull << (step.at % 64);
      // MCUs from the step's own MCU to the end.
      outcomes_[key(step.at, step.slot)] = outcome == FAILS ? FAILS : outcome - step.mcu + 1;
    }
    return outcome;
  }

  struct Step {
    std::uint64_t at;
    int slot;
    std::int64_t mcu;  // MCUs begun when the step was reached
  };

  const TailPlan& plan_;
  ByteView clean_;
  std::uint64_t nbits_;
  int blocks_per_mcu_;
  std::vector<Step> trail_;
  std::vector<std::int16_t> staging_;
  std::vector<std::uint64_t> mcu_bits_;
  std::vector<std::uint64_t> seen_;  // a bit per bit position: some block start recorded there
  std::unordered_map<std::uint64_t, std::int64_t> outcomes_;
};

// Puts the staged blocks of a start in their places, DC differences summed
// from a predictor of 0.
void place_staged(TailPlan& plan, const TailResync::Start& start,
                  const std::vector<std::int16_t>& staged) {
  std::vector<int> predictor(plan.image.components.size(), 0);
  // The MCU's row and column, stepped along rather than divided out for
  // each of the picture's blocks.
  std::int64_t mcu_row = start.first_mcu / plan.mcus_per_line;
  std::int64_t mcu_col = start.first_mcu % plan.mcus_per_line;
  std::size_t slot = static_cast<std::size_t>(start.block);
  for (std::size_t at = 0; at < staged.size(); at += 64) {
    const TailSlot& s = plan.mcu_slots[slot];
    CoefficientComponent& comp = plan.image.components[s.component];
    const std::int64_t block_row = mcu_row * comp.v + s.by;
    const std::int64_t block_col = mcu_col * comp.h + s.bx;
    std::int16_t* out = comp.block(block_row, block_col);
    std::memcpy(out, staged.data() + at, 64 * sizeof(std::int16_t));
    predictor[s.component] += staged[at];
    out[0] = static_cast<std::int16_t>(predictor[s.component]);
    if (++slot == plan.mcu_slots.size()) {
      slot = 0;
      if (++mcu_col == plan.mcus_per_line) {
        mcu_col = 0;
        ++mcu_row;
      }
    }
  }
}

// ---- Colour of a tail decoded without restart markers ---------------------------

// Runs `fn(c)` for every component index c below `count`, side by side.
// The components' blocks lie in arrays of their own, so passes over them
// are independent; a pass touches every block of its component and waits
// on memory far more than it computes, which several cores share out
// better than one. Where no thread can be started the rest run here. `fn`
// must not throw.
template <class Fn>
void for_each_component(std::size_t count, const Fn& fn) {
  std::vector<std::thread> threads;
  std::size_t here_from = count;  // components no thread could be started for
  for (std::size_t c = 1; c < count; ++c) {
    try {
      threads.emplace_back([&fn, c] { fn(c); });
    } catch (const std::system_error&) {
      here_from = c;
      break;
    }
  }
  if (count > 0) fn(0);
  for (std::size_t c = here_from; c < count; ++c) fn(c);
  for (std::thread& t : threads) t.join();
}

// The first block column of block row `row` of a component whose MCU is
// `first_mcu` or later (blocks_wide when there is none): blocks before it
// are lost, blocks from it on hold recovered data.
std::int64_t first_recovered_col(const TailPlan& plan, const CoefficientComponent& comp,
                                 std::int64_t row, std::int64_t first_mcu) {
  const std::int64_t row_mcu = (row / comp.v) * plan.mcus_per_line;
  if (row_mcu >= first_mcu) return 0;
  return std::min(comp.blocks_wide, (first_mcu - row_mcu) * comp.h);
}

// Blocks of a component that hold recovered data.
template <class Fn>
void for_recovered_blocks(const TailPlan& plan, CoefficientComponent& comp, std::int64_t first_mcu,
                          Fn&& fn) {
  for (std::int64_t row = 0; row < comp.blocks_high; ++row) {
    std::int16_t* line =
        comp.coefficients.data() + static_cast<std::size_t>(row * comp.blocks_wide * 64);
    for (std::int64_t col = first_recovered_col(plan, comp, row, first_mcu);
         col < comp.blocks_wide; ++col)
      fn(line + static_cast<std::size_t>(col * 64));
  }
}

// Lost blocks of a component, those before MCU `first_mcu`: flat grey.
void clear_lost_blocks(const TailPlan& plan, CoefficientComponent& comp, std::int64_t first_mcu) {
  for (std::int64_t row = 0; row < comp.blocks_high; ++row) {
    const std::int64_t lost = first_recovered_col(plan, comp, row, first_mcu);
    if (lost == 0) break;  // later rows hold later MCUs
    std::int16_t* line =
        comp.coefficients.data() + static_cast<std::size_t>(row * comp.blocks_wide * 64);
    std::fill(line, line + lost * 64, std::int16_t{0});
  }
}

// How well the luminance of MCU `mcu` joins the MCU below it: the mean
// absolute step between its bottom sample row and the top row below.
double seam_below(const TailPlan& plan, std::int64_t mcu) {
  const CoefficientComponent& comp = plan.image.components[0];
  const std::int64_t row = mcu / plan.mcus_per_line;
  const std::int64_t col = mcu % plan.mcus_per_line;
  double sum = 0;
  std::array<double, 64> f{};
  std::array<float, 64> above{};
  std::array<float, 64> below{};
  for (int bx = 0; bx < comp.h; ++bx) {
    const std::int64_t block_col = col * comp.h + bx;
    const auto samples = [&](std::int64_t block_row, std::array<float, 64>& out) {
      const std::int16_t* block = comp.block(block_row, block_col);
      for (std::size_t i = 0; i < 64; ++i) f[i] = static_cast<double>(block[i]) * comp.quant[i];
      inverse_dct(f, out);
    };
    samples(row * comp.v + comp.v - 1, above);
    samples((row + 1) * comp.v, below);
    for (std::size_t x = 0; x < 8; ++x) sum += std::abs(static_cast<double>(above[56 + x]) - below[x]);
  }
  return sum / (8.0 * comp.h);
}

// MCUs in a row that must join the picture below them before the recovered
// part is trusted to begin, and the MCUs then left out after all: the MCU
// in which the decode fell into step holds the true DC values (its DC
// differences from there on are the encoder's) and, with fine quantisers,
// noise too faint to break a seam, so a few such MCUs can pass.
constexpr std::int64_t SEAM_RUN = 4;
constexpr std::int64_t SEAM_MARGIN = 4;

// The earliest start may lie in the last damaged bytes or read the intact
// data out of step: its first MCUs decode, but are noise. Noise does not
// join the picture below it, which is genuine (the decode is in step long
// before it gets there), so the recovered part begins with the first run
// of MCUs whose seams with the row below look like the picture's own.
std::int64_t first_genuine_mcu(const TailPlan& plan, std::int64_t first_full) {
  const std::int64_t per_line = plan.mcus_per_line;
  const std::int64_t below_limit = plan.total_mcus - per_line;  // MCUs with a row below
  if (first_full >= below_limit) return std::min(first_full + 2, plan.total_mcus);
  // The picture's own seams, a row further down.
  std::vector<double> reference;
  for (std::int64_t m = first_full + per_line; m < below_limit && reference.size() < 256; ++m)
    reference.push_back(seam_below(plan, m));
  double typical = 8.0;
  if (!reference.empty()) {
    const auto middle = reference.begin() + static_cast<std::ptrdiff_t>(reference.size() / 2);
    std::nth_element(reference.begin(), middle, reference.end());
    typical = *middle;
  }
  const double limit = std::max(3.0 * typical, typical + 6.0);
  std::int64_t run = 0;
  for (std::int64_t m = first_full; m < below_limit; ++m) {
    run = seam_below(plan, m) <= limit ? run + 1 : 0;
    if (run == SEAM_RUN) return std::min(m - SEAM_RUN + 1 + SEAM_MARGIN, plan.total_mcus);
  }
  return below_limit;
}

}  // namespace

std::optional<TailRecovery> recover_without_restart(TailPlan& plan, ByteView data,
                                                    const FfPositions& ff,
                                                    const CleanStretch& stretch,
                                                    const StopFlag& stop_flag) {
  // Intact data of such a scan holds no marker, so it lies after the last
  // one of the stretch (a restart code there is damage too).
  std::int64_t begin = stretch.begin;
  auto it = std::lower_bound(ff.begin(), ff.end(), stretch.begin);
  for (; it != ff.end() && *it + 1 < stretch.eoi; ++it)
    if (data[static_cast<std::size_t>(*it + 1)] != 0x00) begin = *it + 2;
  if (begin >= stretch.eoi) return std::nullopt;
  const Bytes clean = destuff_no_restart(
      data.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(stretch.eoi - begin)));
  TailResync resync(plan, clean);
  const std::optional<TailResync::Start> start = resync.find(stop_flag);
  if (!start) return std::nullopt;
  std::vector<std::uint64_t> mcu_bits;
  if (start->staged) {
    place_staged(plan, *start, resync.staged());
    mcu_bits = resync.staged_mcu_bits();
  } else {
    try {
      FastBitReader reader = reader_at(clean, start->bit);
      decode_into(plan, reader, start->first_mcu, start->block,
                  plan.total_mcus - start->first_mcu, &mcu_bits);
    } catch (const HuffmanDecodeError&) {
      return std::nullopt;  // cannot happen: the same decode reached the end before
    }
  }
  const std::int64_t first_full = start->first_mcu + (start->block == 0 ? 0 : 1);
  const std::int64_t first = first_genuine_mcu(plan, first_full);
  if (first >= plan.total_mcus) return std::nullopt;
  for_each_component(plan.image.components.size(), [&](std::size_t c) {
    clear_lost_blocks(plan, plan.image.components[c], first);
  });
  const McuSpan recovered{first, plan.total_mcus};
  apply_dc_levels(plan.image, recovered, estimate_dc_levels(plan.image, recovered).steps);
  TailRecovery recovery;
  const std::uint64_t first_bit =
      start->bit - start->bit % 8 + mcu_bits[static_cast<std::size_t>(first - start->first_mcu)];
  recovery.start = {raw_offset_of(data, begin, static_cast<std::int64_t>(first_bit / 8)), first,
                    0, false};
  recovery.image = std::move(plan.image);
  return recovery;
}

}  // namespace jpeg_repair::detail
