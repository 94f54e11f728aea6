// Resynchronising on scan data without restart markers.
//
// Every bit position (and block of an MCU) of a clean stretch is a
// candidate, in order; the first whose decode reaches the goal wins. A
// decode is a function of its state alone (the bit position and the block
// of the MCU it is at: no predictor or value plays a part), and decodes
// from different starts fall into step within a few blocks. So the outcome
// of every block start a failed candidate passed is recorded, and a later
// candidate stops as soon as it meets one: each block start is decoded
// once, however many candidates pass it. The winner itself often begins in
// the last damaged bytes, or reads the intact data out of step for a few
// MCUs before it falls into step; those MCUs are noise that the seams tell
// apart later (tail_seams).
#include "jpeg_repair/strategies/tail_resync.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "jpeg_repair/validation/huffman_baseline.hpp"

namespace jpeg_repair::detail {
namespace {

// Bytes of data before a stretch that may decode to more MCUs than the
// picture holds (damaged bytes that fall into step with the data).
constexpr std::int64_t MIN_SURPLUS = 4096;

class TailResync {
 public:
  TailResync(const TailPlan& plan, ByteView clean, const ResyncGoal& goal)
      : plan_(plan), clean_(clean), goal_(goal), nbits_(8 * static_cast<std::uint64_t>(clean.size())),
        blocks_per_mcu_(static_cast<int>(plan.mcu_slots.size())),
        seen_(static_cast<std::size_t>(nbits_ / 64 + 1), 0) {
    // Room for a whole stretch's blocks up front: the successful decode
    // runs to its end, and growing by copies would cost more than it. (A
    // block takes at least two bits, which bounds it for a short stretch.)
    const std::uint64_t blocks = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(plan.total_mcus) * plan.mcu_slots.size(), nbits_ / 2 + 1);
    staging_.reserve(static_cast<std::size_t>(blocks) * 64);
  }

  struct Start {
    std::uint64_t bit = 0;
    int block = 0;
    std::int64_t mcus = 0;  // MCUs begun from the start to the goal (scan end)
    // The decode from the start reached the goal on its own, so the
    // staging holds every block it decoded; otherwise it met a recorded path.
    bool staged = false;
  };

  std::optional<Start> find(const StopFlag& stop_flag) {
    std::uint64_t candidates = 0;
    for (std::uint64_t bit = 0; bit < nbits_; ++bit) {
      // No stretch from here on could be longer than the data before it
      // that already overflowed the picture.
      if (first_overflow_ && overflow_is_too_much((bit - *first_overflow_) / 8, (nbits_ - bit) / 8)) {
        too_small_ = true;
        return std::nullopt;
      }
      if (too_deep(bit / 8, (nbits_ - bit) / 8)) return std::nullopt;
      for (int block = 0; block < blocks_per_mcu_; ++block) {
        if ((++candidates & 0xFFF) == 0 && stop_flag && stop_flag()) return std::nullopt;
        bool staged = false;
        const std::int64_t mcus = run(bit, block, staged);
        if (mcus > 0) return Start{bit, block, mcus, staged};
      }
    }
    return std::nullopt;
  }

  // Starts in the damage before the data decode a few MCUs too many before
  // they fall into step. Intact data before a stretch that holds more of
  // the picture than the whole stretch does is the photo's own data, and
  // the frame has no room for it: the header's size is not this photo's.
  static bool overflow_is_too_much(std::uint64_t surplus_bytes, std::uint64_t stretch_bytes) {
    return surplus_bytes > std::max<std::uint64_t>(MIN_SURPLUS, stretch_bytes);
  }
  // Damage is random bytes (a marker every few hundred bytes), a flat run
  // or the file's start: the data begins within a few hundred bytes of the
  // clean stretch's start, where a start in step is found. Clean bytes that
  // no start decodes, more of them than the stretch found behind them, are
  // data this header cannot decode: a start that far in is one of the
  // chance decodes that a long stretch of the wrong data offers.
  static bool too_deep(std::uint64_t start_byte, std::uint64_t stretch_bytes) {
    return start_byte > std::max<std::uint64_t>(MIN_SURPLUS, stretch_bytes);
  }
  // Whether a decode from before the start found reached the goal with
  // far more MCUs than the picture holds (see above).
  bool frame_too_small(const Start* start, std::uint64_t stretch_bytes) const {
    if (too_small_) return true;
    return start && first_overflow_ &&
           overflow_is_too_much((start->bit - *first_overflow_) / 8, stretch_bytes);
  }

  // The staged decode of the start found as a stretch of whole MCUs (the
  // staging moves into it).
  void take_staged(const Start& start, ByteView data, std::int64_t raw_begin,
                   DecodedStretch& out) {
    const std::size_t per_mcu = plan_.mcu_slots.size();
    const std::size_t lead = start.block == 0 ? 0 : per_mcu - static_cast<std::size_t>(start.block);
    const std::size_t bits_lead = start.block == 0 ? 0 : 1;  // mcu_bits_ of the partial MCU
    const std::uint64_t base = start.bit - start.bit % 8;
    std::size_t full = complete_blocks_ > lead ? (complete_blocks_ - lead) / per_mcu : 0;
    // Where each full MCU begins and the last one ends; an MCU whose end
    // lies past the data was the reader's zero fill.
    const auto bit_at = [&](std::size_t k) {
      const std::size_t i = k + bits_lead;
      return base + (i < mcu_bits_.size() ? mcu_bits_[i] : end_bits_);
    };
    while (full > 0 && bit_at(full) > nbits_) --full;
    std::vector<int> predictor(plan_.image.components.size(), 0);
    for (std::size_t b = 0; b < lead; ++b)
      predictor[plan_.mcu_slots[static_cast<std::size_t>(start.block) + b].component] +=
          staging_[b * 64];
    staging_.resize((lead + full * per_mcu) * 64);
    out.blocks = std::move(staging_);
    out.lead_blocks = lead;
    for (std::size_t b = 0; b < full * per_mcu; ++b) {
      std::int16_t& dc = out.blocks[(lead + b) * 64];
      int& p = predictor[plan_.mcu_slots[b % per_mcu].component];
      p += dc;
      dc = static_cast<std::int16_t>(p);
    }
    std::vector<std::uint64_t> bits;
    bits.reserve(full + 1);
    for (std::size_t k = 0; k <= full; ++k) bits.push_back(bit_at(k) + (k == full ? 7 : 0));
    out.offsets = full > 0 ? raw_offsets(data, raw_begin, bits) : std::vector<std::int64_t>{};
    out.keep_begin = 0;
    out.keep_end = out.mcus();
  }

 private:
  static constexpr std::int64_t FAILS = -1;
  // Decodes fall into step within a few blocks, so the first block starts
  // of a decode are all that later candidates need to meet.
  static constexpr std::size_t MAX_TRAIL = std::size_t{1} << 15;

  std::uint64_t key(std::uint64_t at, int slot) const {
    return at * static_cast<std::uint64_t>(blocks_per_mcu_) + static_cast<std::uint64_t>(slot);
  }

  // Whether the decode from the candidate reaches the goal: the MCUs begun
  // from it (to the scan's end, or to where it stops decoding), or FAILS.
  std::int64_t run(std::uint64_t bit, int block, bool& staged) {
    trail_.clear();
    staging_.clear();
    mcu_bits_.clear();
    complete_blocks_ = 0;
    std::int64_t started = 1;  // MCUs begun, the partial first one included
    std::int64_t outcome = FAILS;
    const std::uint64_t base = bit - bit % 8;
    std::uint64_t at = bit;
    try {
      FastBitReader reader = reader_at(clean_, bit);
      int slot = block;
      mcu_bits_.push_back(reader.bits_consumed());
      for (;;) {
        at = base + reader.bits_consumed();
        if (slot == blocks_per_mcu_) {
          if (at > nbits_) break;  // the last MCU needed bits past the data
          // The scan ends with the padding of its last byte.
          if (goal_.scan_end && nbits_ - at < 8) {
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
            plan_.mcu_slots[static_cast<std::size_t>(slot)].decoder->decode(reader,
                                                                            staging_.data() + used));
        ++complete_blocks_;
        ++slot;
      }
    } catch (const HuffmanDecodeError&) {
    }
    end_bits_ = at - base;
    // A stretch that ends in damage: the decode stops somewhere in it.
    if (!goal_.scan_end && outcome == FAILS && staging_.size() > 0 && at >= goal_.reach) {
      outcome = started;
      staged = true;
    }
    // A start that succeeds ends the search; its trail is not needed. More
    // MCUs than the picture holds: this start lies before the scan's own
    // data began (header bytes that happen to decode), but a later start
    // on the same path may not.
    if (outcome != FAILS && outcome <= plan_.total_mcus) return outcome;
    if (outcome != FAILS && !first_overflow_) first_overflow_ = bit;
    staged = false;
    for (const Step& step : trail_) {
      if (step.at >= nbits_) continue;
      seen_[static_cast<std::size_t>(step.at / 64)] |= 1ull << (step.at % 64);
      // MCUs from the step's own MCU to the goal.
      outcomes_[key(step.at, step.slot)] = outcome == FAILS ? FAILS : outcome - step.mcu + 1;
    }
    return FAILS;
  }

  struct Step {
    std::uint64_t at;
    int slot;
    std::int64_t mcu;  // MCUs begun when the step was reached
  };

  const TailPlan& plan_;
  ByteView clean_;
  ResyncGoal goal_;
  std::uint64_t nbits_;
  int blocks_per_mcu_;
  std::vector<Step> trail_;
  std::vector<std::int16_t> staging_;
  std::size_t complete_blocks_ = 0;
  std::vector<std::uint64_t> mcu_bits_;  // relative to the start's byte
  std::uint64_t end_bits_ = 0;           // where the decode stopped, relative too
  std::vector<std::uint64_t> seen_;  // a bit per bit position: some block start recorded there
  std::unordered_map<std::uint64_t, std::int64_t> outcomes_;
  // The first bit from which a decode reached the goal with more MCUs than
  // the picture holds, and whether the search ended on it.
  std::optional<std::uint64_t> first_overflow_;
  bool too_small_ = false;
};

}  // namespace

ResyncOutcome resync_stretch(const TailPlan& plan, ByteView data, std::int64_t raw_begin,
                             ByteView clean, const ResyncGoal& goal, const StopFlag& stop_flag) {
  ResyncOutcome outcome;
  TailResync resync(plan, clean, goal);
  const std::optional<TailResync::Start> start = resync.find(stop_flag);
  if (!start) {
    outcome.frame_too_small = resync.frame_too_small(nullptr, 0);
    return outcome;
  }
  DecodedStretch stretch;
  if (start->staged) {
    resync.take_staged(*start, data, raw_begin, stretch);
  } else {
    decode_stretch(plan, data, raw_begin, clean, start->bit, start->block,
                   goal.scan_end ? start->mcus : plan.total_mcus, stretch);
  }
  if (stretch.mcus() == 0) return outcome;
  const auto own = static_cast<std::uint64_t>(stretch.offsets.back() - stretch.offsets.front());
  if (resync.frame_too_small(&*start, own)) {
    outcome.frame_too_small = true;
    return outcome;
  }
  if (TailResync::too_deep(start->bit / 8, own)) return outcome;
  if (goal.scan_end) stretch.anchor = StretchAnchor::scan_end;
  outcome.stretch = std::move(stretch);
  return outcome;
}

}  // namespace jpeg_repair::detail
