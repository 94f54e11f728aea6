// How ScanJudge shares work between candidate shifts.
//
// The validator keeps no predictors, so what happens from an MCU start at a
// given bit of the destuffed data depends only on that bit position, on how
// many MCUs are still wanted and on where the candidate's data ends. The
// same holds for a block start together with the block's place in its MCU,
// and a decode from a wrong byte falls into step at a block boundary before
// it reaches an MCU boundary, so the judge records block starts: it
// destuffs the whole buffer once and records every block start (with its
// place in the MCU) that a decode passes, as chains (the end of one block
// is the start of the next); a later decode that reaches a recorded start
// in the same place is answered from the chain. A step of a chain is reused
// only when it read real bytes of the asking candidate's data (it ended 16
// bits or more before that data's end), so the zero fill and a shorter tail
// are decoded afresh; those decodes near the end are remembered per
// (position, place, data end).
//
// With restart markers each interval begins at a fixed place after its
// marker, so whole intervals are judged once each (does the interval after
// marker k decode and end right before the next marker, numbered next?),
// and a candidate that reaches a due marker is answered by counting.
//
// The road of one candidate: ScanJudge::judge -> Impl::judge_candidate ->
// run_candidate (a start on the 00 of an FF 00 pair reads its first bytes
// privately) -> run_path, which decodes block by block, records each block
// start in BlockStarts, and stops at a recorded start (BlockStarts::advance
// follows the chains) or near the data end (tail_decode, memoised). Scans
// with restart markers go judge_candidate -> judge_restart, which counts
// whole intervals with run_from (each judged once by interval_ok).
// Progressive headers go judge_progressive, which asks the progressive
// validator about the rest of the stream and the shared paths about the
// first scan's fit.
#include "jpeg_repair/validation/scan_judge.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jpeg_repair/validation/huffman_core.hpp"
#include "jpeg_repair/validation/huffman_progressive.hpp"
#include "jpeg_repair/validation/scan_task.hpp"

namespace jpeg_repair::detail {

namespace {

// A counting bitmap over the raw bytes: a count of the set bits below any
// offset costs one popcount.
struct RankBits {
  std::vector<std::uint64_t> bits;
  std::vector<std::int64_t> before;  // set bits in the words before
  void build(std::int64_t n) {
    bits.assign(static_cast<std::size_t>(n / 64 + 1), 0);
  }
  void set(std::int64_t i) { bits[static_cast<std::size_t>(i >> 6)] |= std::uint64_t{1} << (i & 63); }
  void finish() {
    before.resize(bits.size());
    std::int64_t total = 0;
    for (std::size_t w = 0; w < bits.size(); ++w) {
      before[w] = total;
      total += std::popcount(bits[w]);
    }
  }
  bool test(std::int64_t i) const { return (bits[static_cast<std::size_t>(i >> 6)] >> (i & 63)) & 1; }
  // Set bits at offsets below i (0 <= i <= n). The bit count is written
  // out because a baseline x86-64 build would call a library routine.
  std::int64_t below(std::int64_t i) const {
    const auto w = static_cast<std::size_t>(i >> 6);
    std::uint64_t x = bits[w] & ((std::uint64_t{1} << (i & 63)) - 1);
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return before[w] + static_cast<std::int64_t>((x * 0x0101010101010101ull) >> 56);
  }
};

// Hash of a memo key of three 64-bit fields.
template <typename Key>
struct MemoHash {
  std::size_t operator()(const Key& key) const noexcept {
    const auto& [a, b, c] = key;
    // Unsigned arithmetic: the mixing may wrap, which signed integers may not.
    const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    return std::hash<std::uint64_t>{}((u(a) * 1000003u ^ u(b)) * 1000003u ^ u(c));
  }
};

struct PathResult {
  bool ok = false;
  std::int64_t end_bits = 0;
};

// The block starts the decodes have passed, as chains of nodes (a node is a
// bit position of the destuffed data and the block's place in its MCU; the
// end of one block is the start of the next), with how each chain ends.
class BlockStarts {
 public:
  enum class ChainEnd : std::uint8_t { open, failed, linked };

  // Room for the starts of destuffed data of `clean_size` bytes.
  void reset(std::size_t clean_size) {
    // Recorded positions lie below 8 * (destuffed size) - 16.
    recorded_.assign(clean_size / 8 + 1, 0);
    word_head_.assign(recorded_.size(), -1);
  }

  // The node at (`pos`, `place`), or -1.
  std::int32_t lookup(std::int64_t pos, std::int64_t place) const {
    const auto word = static_cast<std::size_t>(pos >> 6);
    if (pos < 0 || word >= recorded_.size() || !((recorded_[word] >> (pos & 63)) & 1)) return -1;
    for (std::int32_t n = word_head_[word]; n >= 0; n = node_next_[static_cast<std::size_t>(n)]) {
      const auto ns = static_cast<std::size_t>(n);
      if (node_pos_[ns] == pos && node_place_[ns] == place) return n;
    }
    return -1;
  }
  bool may_record() const { return node_pos_.size() < NODE_BUDGET && !recorded_.empty(); }
  // A new open chain of one node.
  std::int32_t start_chain(std::int64_t pos, std::int64_t place) {
    chains_.push_back({static_cast<std::int32_t>(node_pos_.size()), 1, ChainEnd::open, -1, 0});
    return new_node(pos, place, static_cast<std::int32_t>(chains_.size() - 1));
  }
  // Records the block start one block after `prev`, the last node of an
  // open chain.
  std::int32_t append_after(std::int32_t prev, std::int64_t pos, std::int64_t place) {
    Chain& ch = chain_of(prev);
    if (static_cast<std::size_t>(ch.first + ch.len) == node_pos_.size()) {
      ++ch.len;
      return new_node(pos, place, node_chain_[static_cast<std::size_t>(prev)]);
    }
    const std::int32_t node = start_chain(pos, place);
    Chain& old = chain_of(prev);
    old.end = ChainEnd::linked;
    old.link = node;
    return node;
  }
  // The chain of `node` (its last node) goes on at `next`.
  void link(std::int32_t node, std::int32_t next) {
    Chain& ch = chain_of(node);
    ch.end = ChainEnd::linked;
    ch.link = next;
  }
  // The block after `node` (its last node) fails; the lookup saw the bits
  // up to `fail_extent`.
  void fail(std::int32_t node, std::int64_t fail_extent) {
    Chain& ch = chain_of(node);
    ch.end = ChainEnd::failed;
    ch.fail_extent = fail_extent;
  }

  // From node x, `need` blocks still wanted, for data ending at clean
  // index `end`: either a final answer or the node from which decoding
  // must go on.
  struct Advance {
    bool final = false;
    PathResult result;
    std::int32_t from = -1;   // go on decoding from this node
    std::int64_t need = 0;
    bool extend = false;      // `from` is the last node of an open chain
  };
  Advance advance(std::int32_t x, std::int64_t need, std::int64_t end) const;
  std::int64_t pos_of(std::int32_t node) const { return node_pos_[static_cast<std::size_t>(node)]; }
  std::int64_t place_of(std::int32_t node) const { return node_place_[static_cast<std::size_t>(node)]; }

 private:
  struct Chain {
    std::int32_t first = 0;
    std::int32_t len = 0;
    ChainEnd end = ChainEnd::open;
    std::int32_t link = -1;             // linked: the node one block after the last
    std::int64_t fail_extent = 0;       // failed: end of the bits the failure saw
  };
  // About 70 MB at most; past it decodes go on without recording.
  static constexpr std::size_t NODE_BUDGET = std::size_t{1} << 22;

  std::int32_t new_node(std::int64_t pos, std::int64_t place, std::int32_t chain) {
    const auto id = static_cast<std::int32_t>(node_pos_.size());
    const auto word = static_cast<std::size_t>(pos >> 6);
    recorded_[word] |= std::uint64_t{1} << (pos & 63);
    node_next_.push_back(word_head_[word]);
    word_head_[word] = id;
    node_pos_.push_back(pos);
    node_place_.push_back(static_cast<std::uint16_t>(place));
    node_chain_.push_back(chain);
    return id;
  }
  Chain& chain_of(std::int32_t node) {
    return chains_[static_cast<std::size_t>(node_chain_[static_cast<std::size_t>(node)])];
  }

  std::vector<std::int64_t> node_pos_;
  std::vector<std::uint16_t> node_place_;  // the block's index within its MCU
  std::vector<std::int32_t> node_chain_;
  std::vector<Chain> chains_;
  // One bit per bit position of the destuffed data: a recorded block start
  // there; and per 64-bit word the list of its nodes. Decodes move forward
  // through nearby positions, so both stay in cache.
  std::vector<std::uint64_t> recorded_;
  std::vector<std::int32_t> word_head_;
  std::vector<std::int32_t> node_next_;
};

inline BlockStarts::Advance BlockStarts::advance(std::int32_t x, std::int64_t need, std::int64_t end) const {
  const std::int64_t safe = 8 * end - 16;
  while (true) {
    const auto xs = static_cast<std::size_t>(x);
    if (node_pos_[xs] > safe) return {false, {}, x, need, false};
    const Chain& ch = chains_[static_cast<std::size_t>(node_chain_[xs])];
    const std::int64_t last = ch.first + ch.len - 1;
    const std::int64_t hi = std::min<std::int64_t>(last, x + need);
    const auto begin = node_pos_.begin();
    // Usually the whole stretch was recorded for this same data end.
    const std::int64_t u = node_pos_[static_cast<std::size_t>(hi)] <= safe
                               ? hi
                               : (std::upper_bound(begin + x, begin + hi + 1, safe) - begin) - 1;
    if (u == x + need) return {true, {true, node_pos_[static_cast<std::size_t>(u)]}, -1, 0, false};
    if (u < hi) return {false, {}, static_cast<std::int32_t>(u), need - (u - x), false};
    need -= last - x;
    const auto last_node = static_cast<std::int32_t>(last);
    switch (ch.end) {
      case ChainEnd::linked:
        if (node_pos_[static_cast<std::size_t>(ch.link)] > safe) return {false, {}, last_node, need, false};
        need -= 1;
        x = ch.link;
        continue;
      case ChainEnd::failed:
        if (ch.fail_extent <= 8 * end) return {true, {}, -1, 0, false};
        return {false, {}, last_node, need, false};
      case ChainEnd::open:
        return {false, {}, last_node, need, true};
    }
  }
}

}  // namespace

struct ScanJudge::Impl {
  std::optional<HeaderInfo> header;  // the task's plan points into its layout
  ByteView data;
  ScanTask task;
  std::int64_t n_raw = 0;
  Destuffed d;
  std::vector<std::int64_t> break_raw;  // raw offsets of d.breaks, ascending
  // The bytes left out of the destuffed data (the 00 of a pair, the 0xFF
  // of a marker), and the marker 0xFFs alone.
  RankBits left_out;
  RankBits marker_ffs;
  std::int64_t max_mcu_bytes = 0;       // a bound on the bytes one MCU can span
  BlockStarts starts;
  std::int64_t blocks_per_mcu = 0;

  // The memos of decodes near a data end: candidates of a partial search
  // each bring their own data end, so they are dropped when they grow large.
  static constexpr std::size_t MEMO_BUDGET = std::size_t{1} << 16;
  // Decodes near a data end: block end positions from (position, place,
  // data end) until the decode fails.
  struct TailKey {
    std::int64_t pos, place, end;
    bool operator==(const TailKey&) const = default;
  };
  std::unordered_map<TailKey, std::vector<std::int64_t>, MemoHash<TailKey>> tails;
  const std::vector<std::int64_t>* last_tail = nullptr;  // cleared with `tails`
  TailKey last_tail_key{};

  // Restart intervals: run[k] = how many whole intervals from the one after
  // marker k decode and end at a marker numbered in sequence; -1 unknown.
  std::vector<std::int64_t> run;
  struct FinalKey {
    std::int64_t k, count, end;
    bool operator==(const FinalKey&) const = default;
  };
  std::unordered_map<FinalKey, std::pair<bool, std::int64_t>, MemoHash<FinalKey>> finals;

  // Progressive headers: per (marker, data end), the stream after the first
  // scan: whether its next scan holds, and (0 not yet judged, 1 yes, 2 no)
  // the whole of it.
  struct Rest {
    bool next_scan = false;
    std::uint8_t whole = 0;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Rest> rests;
  ByteView rest_data(std::int64_t tail_end) const { return data.first(static_cast<std::size_t>(tail_end)); }
  // The answer for the shifts in (lo, hi] and that data end: `valid`
  // false when the stream after their first scan fails.
  struct LastRest {
    std::int64_t lo = 0;
    std::int64_t hi = -1;
    std::int64_t tail_end = -1;
    std::int64_t marker = -1;
    bool valid = false;
    Rest* rest = nullptr;
  } last_rest;

  bool restart() const { return task.restart_interval != 0; }
  const McuPlan& plan() const { return *task.plan; }

  // ---- raw <-> clean ----
  bool is_stuffed_zero(std::int64_t raw) const {
    return raw < n_raw && left_out.test(raw) && !marker_ffs.test(raw);
  }
  // Clean index of a raw offset at which a destuffed stream can begin.
  std::int64_t clean_of(std::int64_t raw) const { return raw - left_out.below(raw); }
  std::size_t first_break_from(std::int64_t raw) const { return static_cast<std::size_t>(marker_ffs.below(raw)); }
  // Where the destuffed stream of raw[from, tail_end) ends, as a clean index.
  std::int64_t world_end(std::int64_t from, std::int64_t tail_end) const {
    const std::size_t b = first_break_from(from);
    if (b < d.breaks.size() && d.breaks[b].raw < tail_end) return d.breaks[b].clean;
    if (tail_end >= n_raw) return static_cast<std::int64_t>(d.clean.size());
    // A tail that ends between the FF and the 00 of a pair ends in a lone
    // 0xFF, which is dropped.
    if (is_stuffed_zero(tail_end)) return clean_of(tail_end - 1);
    return clean_of(tail_end);
  }
  World world(std::int64_t end) const {
    return restart() ? restart_world(d.clean.data(), end) : no_restart_world(d.clean.data(), end);
  }
  // Whether the scan's data ends at the first marker from raw `from` on.
  bool data_ends_after(std::int64_t from, std::int64_t tail_end) const {
    return scan_data_ends_at(d.breaks, first_break_from(from), tail_end);
  }

  // ---- one block ----
  std::int64_t next_place(std::int64_t place) const { return place + 1 == blocks_per_mcu ? 0 : place + 1; }
  bool step(const World& w, std::int64_t place, std::int64_t& pos, std::int64_t& fail_extent) const {
    return decode_block_in(restart(), w, plan().blocks[static_cast<std::size_t>(place)], pos, fail_extent);
  }

  // ---- the road of a candidate (see the opening comment) ----
  ScanVerdict judge_progressive(std::int64_t shift, std::int64_t tail_end);
  Outcome judge_candidate(std::int64_t shift, std::int64_t target, std::int64_t tail_end);
  PathResult run_candidate(std::int64_t shift, std::int64_t mcus, std::int64_t end);
  PathResult run_path(std::int64_t pos, std::int64_t place, std::int64_t need, const World& w);
  PathResult tail_decode(std::int64_t pos, std::int64_t place, std::int64_t need, const World& w);
  void fill_tail(std::int64_t pos, std::int64_t place, const World& w, std::vector<std::int64_t>& ends) const;

  // ---- restart intervals ----
  Outcome judge_restart(std::int64_t shift, std::int64_t target, std::int64_t tail_end);
  std::int64_t run_from(std::size_t k);
  bool interval_ok(std::size_t k) const;
  std::int64_t segment_end_after(std::size_t k) const {
    return k + 1 < d.breaks.size() ? d.breaks[k + 1].clean : static_cast<std::int64_t>(d.clean.size());
  }
};

// A progressive candidate: the stream after its first scan, from the first
// marker after it that is not a restart marker (where a first scan that
// fits must end), is judged once per such marker and data end, its
// structure and its next scan first, most candidates being rejected there;
// then the first scan's fit through the shared paths; then the whole rest;
// and for a candidate that passes all, the progressive validator's own
// decode of its first scan, which also holds its DC values to their range
// (the shared paths keep no predictors).
ScanVerdict ScanJudge::Impl::judge_progressive(std::int64_t shift, std::int64_t tail_end) {
  const ProgressiveValidator& validator = *task.progressive;
  const ByteView tail = data.subspan(static_cast<std::size_t>(shift), static_cast<std::size_t>(tail_end - shift));
  if (!task.fit_possible) return progressive_verdict(validator, tail);
  // Every shift after one break and up to the next shares its marker; the
  // searches ask in ascending order, so the last answer usually serves.
  if (!(last_rest.lo < shift && shift <= last_rest.hi && last_rest.tail_end == tail_end)) {
    const std::size_t first = first_break_from(shift);
    std::size_t b = first;
    while (b < d.breaks.size() && is_restart_code(d.breaks[b].code)) ++b;
    last_rest.lo = first == 0 ? -1 : d.breaks[first - 1].raw;
    last_rest.hi = first < d.breaks.size() ? d.breaks[first].raw : n_raw;
    last_rest.tail_end = tail_end;
    last_rest.marker = -1;
    last_rest.valid = false;
    if (b < d.breaks.size() && d.breaks[b].raw + 1 < tail_end) {
      last_rest.marker = d.breaks[b].raw;
      auto [it, fresh] = rests.try_emplace({last_rest.marker, tail_end}, Rest{});
      if (fresh) it->second.next_scan = validator.next_scan_holds(rest_data(tail_end), last_rest.marker);
      last_rest.valid = it->second.next_scan;
      last_rest.rest = &it->second;
    }
  }
  if (!last_rest.valid) return {};
  const std::int64_t marker = last_rest.marker;
  if (!judge_candidate(shift, task.total_mcus, tail_end).exact_fit) return {};
  // The whole rest only for a first scan that fits.
  Rest& rest = *last_rest.rest;
  if (rest.whole == 0) rest.whole = validator.judge_after_first_scan(rest_data(tail_end), marker).valid ? 1 : 2;
  if (rest.whole != 1) return {};
  const ProgressiveVerdict first = validator.judge_first_scan(tail);
  const bool valid = first.first_scan_fits && shift + first.first_scan_end == marker;
  return {valid, valid};
}

// The verdict for one candidate: `target` MCUs from raw `shift` in the
// data up to raw `tail_end`.
inline Outcome ScanJudge::Impl::judge_candidate(std::int64_t shift, std::int64_t target,
                                                std::int64_t tail_end) {
  if (target <= 0) {
    return {true, !is_stuffed_zero(shift) && world_end(shift, tail_end) == clean_of(shift) &&
                      data_ends_after(shift, tail_end)};
  }
  if (!task.plan) return {};
  if (plan().blocks.empty() || shift == tail_end) {
    // Nothing to share: MCUs without blocks read no bits, an empty tail
    // has no bits to read.
    return judge_tail(data.subspan(static_cast<std::size_t>(shift), static_cast<std::size_t>(tail_end - shift)),
                      plan(), target, task.restart_interval);
  }
  if (restart()) return judge_restart(shift, target, tail_end);
  const std::int64_t end = world_end(shift, tail_end);
  const PathResult r = run_candidate(shift, target, end);
  if (!r.ok) return {};
  return {true, ends_exactly(r.end_bits, end) && data_ends_after(shift, tail_end)};
}

// The decode of `mcus` MCUs of a candidate that starts at raw `shift`, in
// the world ending at clean index `end`. The end position is in global
// bits (for a start on the 00 of a pair, shifted by the same whole bytes).
inline PathResult ScanJudge::Impl::run_candidate(std::int64_t shift, std::int64_t mcus, std::int64_t end) {
  const World w = world(end);
  const std::int64_t need = mcus * blocks_per_mcu;
  if (!is_stuffed_zero(shift)) return run_path(8 * clean_of(shift), 0, need, w);
  // A start on the 00 of an FF 00 pair reads that 00 as its first byte and
  // then the same bytes as a stream starting after the pair. Decode the
  // first blocks over a private copy until the decode has left that byte.
  const std::int64_t c1 = clean_of(shift + 1);
  const std::int64_t avail = std::max<std::int64_t>(0, end - c1);
  const std::int64_t window = std::min(avail, max_mcu_bytes + 16);
  const bool complete = window == avail;
  Bytes priv(static_cast<std::size_t>(window + 1), 0);
  std::memcpy(priv.data() + 1, d.clean.data() + c1, static_cast<std::size_t>(window));
  World pw{priv.data(), window + 1, w.limit - 8 * c1 + 8};
  std::int64_t pos = 0;
  std::int64_t place = 0;
  std::int64_t done = 0;
  std::int64_t fail_extent = 0;
  while (done < need && (complete || pos < 8)) {
    if (!step(pw, place, pos, fail_extent)) return {};
    place = next_place(place);
    ++done;
  }
  if (done == need) return {true, 8 * c1 + pos - 8};
  return run_path(8 * c1 + pos - 8, place, need - done, w);
}

// Decodes `need` blocks from the block start `pos` (global bits, block
// `place` of its MCU) in `w`: block by block, recording each start, until
// the decode meets a recorded start (then the chains answer, through
// BlockStarts::advance) or comes near the data end (then tail_decode).
inline PathResult ScanJudge::Impl::run_path(std::int64_t pos, std::int64_t place, std::int64_t need,
                                            const World& w) {
  const std::int64_t safe = 8 * w.end - 16;
  std::int32_t prev = -1;  // the recorded node at `pos`, last of an open chain
  if (pos > safe) return tail_decode(pos, place, need, w);
  std::int32_t at = starts.lookup(pos, place);
  if (at < 0 && starts.may_record()) prev = starts.start_chain(pos, place);
  while (true) {
    if (at >= 0) {
      const BlockStarts::Advance a = starts.advance(at, need, w.end);
      if (a.final) return a.result;
      pos = starts.pos_of(a.from);
      place = starts.place_of(a.from);
      need = a.need;
      if (!a.extend) return tail_decode(pos, place, need, w);
      prev = a.from;
      at = -1;
    }
    if (need == 0) return {true, pos};
    std::int64_t q = pos;
    std::int64_t fail_extent = 0;
    if (!step(w, place, q, fail_extent)) {
      if (prev >= 0 && fail_extent <= 8 * w.end) starts.fail(prev, fail_extent);
      return {};
    }
    --need;
    pos = q;
    place = next_place(place);
    if (q > safe) return tail_decode(q, place, need, w);
    const std::int32_t hit = starts.lookup(q, place);
    if (hit >= 0) {
      if (prev >= 0) starts.link(prev, hit);
      prev = -1;
      at = hit;
      continue;
    }
    prev = (prev >= 0 && starts.may_record()) ? starts.append_after(prev, q, place) : -1;
  }
}

// Decodes from `pos` near the data end of `w`, memoised.
inline PathResult ScanJudge::Impl::tail_decode(std::int64_t pos, std::int64_t place, std::int64_t need,
                                               const World& w) {
  if (need == 0) return {true, pos};
  const TailKey key{pos, place, w.end};
  // Most candidates reach the same last node of the same path.
  if (!(last_tail && last_tail_key == key)) {
    if (tails.size() >= MEMO_BUDGET) tails.clear();
    auto [it, fresh] = tails.try_emplace(key);
    last_tail = &it->second;
    last_tail_key = key;
    if (fresh) fill_tail(pos, place, w, it->second);
  }
  const std::vector<std::int64_t>& ends = *last_tail;
  if (need <= static_cast<std::int64_t>(ends.size())) return {true, ends[static_cast<std::size_t>(need - 1)]};
  return {};
}

// The block ends from `pos` until the decode fails. A block reads at least
// one bit, so this ends at the bit limit.
inline void ScanJudge::Impl::fill_tail(std::int64_t pos, std::int64_t place, const World& w,
                                       std::vector<std::int64_t>& ends) const {
  std::int64_t fail_extent = 0;
  const std::int64_t most = task.total_mcus * blocks_per_mcu;
  while (static_cast<std::int64_t>(ends.size()) < most && step(w, place, pos, fail_extent)) {
    ends.push_back(pos);
    place = next_place(place);
  }
}

// A candidate of a scan with restart markers: its first interval decoded
// and ending right before marker RST0, whole intervals after it answered by
// counting (run_from), the last one decoded once per (marker, MCUs, end).
inline Outcome ScanJudge::Impl::judge_restart(std::int64_t shift, std::int64_t target, std::int64_t tail_end) {
  const std::int64_t ri = task.restart_interval;
  const std::int64_t e0 = world_end(shift, tail_end);
  const PathResult first = run_candidate(shift, std::min(ri, target), e0);
  if (!first.ok) return {};
  if (target <= ri) return {true, ceil_bytes(first.end_bits) == e0 && data_ends_after(shift, tail_end)};
  // Markers whose two bytes lie inside the tail.
  const auto usable_breaks = static_cast<std::int64_t>(
      std::upper_bound(break_raw.begin(), break_raw.end(), tail_end - 2) - break_raw.begin());
  const std::size_t b0 = first_break_from(shift);
  if (ceil_bytes(first.end_bits) != e0 || static_cast<std::int64_t>(b0) >= usable_breaks ||
      d.breaks[b0].code != 0xD0) {
    return {};
  }
  std::size_t k = b0;
  std::int64_t rem = target - ri;
  if (rem > ri) {
    const std::int64_t whole = (rem - 1) / ri;  // intervals that need a marker after them
    const std::int64_t room = usable_breaks - 1 - static_cast<std::int64_t>(k);
    if (std::min(run_from(k), room) < whole) return {};
    k += static_cast<std::size_t>(whole);
    rem -= whole * ri;
  }
  const std::int64_t end = world_end(d.breaks[k].raw + 2, tail_end);
  if (finals.size() >= MEMO_BUDGET) finals.clear();
  auto [it, fresh] = finals.try_emplace(FinalKey{static_cast<std::int64_t>(k), rem, end});
  if (fresh) {
    std::int64_t pos = 8 * (d.breaks[k].clean + 1);
    const bool ok = decode_mcus(true, restart_world(d.clean.data(), end), plan(), rem, pos);
    it->second = {ok, pos};
  }
  if (!it->second.first) return {};
  return {true, ceil_bytes(it->second.second) == end && data_ends_after(d.breaks[k].raw + 2, tail_end)};
}

// How many whole intervals from the one after marker k pass interval_ok
// in a row; each interval is judged once.
inline std::int64_t ScanJudge::Impl::run_from(std::size_t k) {
  if (run[k] >= 0) return run[k];
  std::size_t j = k;
  while (j < d.breaks.size() && run[j] < 0 && interval_ok(j)) ++j;
  std::int64_t next = 0;
  if (j < d.breaks.size()) {
    if (run[j] < 0) run[j] = 0;
    next = run[j];
  }
  for (std::size_t i = j; i-- > k;) run[i] = ++next;
  return run[k];
}

// The interval after marker k decodes and ends right before the next
// marker, which carries the next number.
inline bool ScanJudge::Impl::interval_ok(std::size_t k) const {
  if (!is_restart_code(d.breaks[k].code) || k + 1 >= d.breaks.size()) return false;
  const int want = 0xD0 + (((d.breaks[k].code - 0xD0) + 1) & 7);
  if (d.breaks[k + 1].code != want) return false;
  const std::int64_t end = segment_end_after(k);
  const World w = restart_world(d.clean.data(), end);
  std::int64_t pos = 8 * (d.breaks[k].clean + 1);
  if (!decode_mcus(true, w, plan(), task.restart_interval, pos)) return false;
  return ceil_bytes(pos) == end;
}

std::int64_t ScanJudge::rejected_through(std::int64_t shift) const noexcept {
  const Impl& m = *impl_;
  const Impl::LastRest& r = m.last_rest;
  if (m.task.kind == ScanTask::Kind::progressive && r.lo < shift && shift <= r.hi && r.tail_end == m.n_raw && !r.valid)
    return r.hi;
  return shift;
}

ScanJudge::ScanJudge(ByteView header, const JpegLayout* layout, ByteView data)
    : impl_(std::make_unique<Impl>()) {
  prepare(header_info(header, layout), data);
}

ScanJudge::ScanJudge(const HeaderInfo& header, ByteView data) : impl_(std::make_unique<Impl>()) {
  prepare(header, data);
}

void ScanJudge::prepare(HeaderInfo header, ByteView data) {
  Impl& m = *impl_;
  m.header = std::move(header);
  m.data = data;
  m.n_raw = static_cast<std::int64_t>(data.size());
  try {
    m.task = make_task(*m.header);
  } catch (...) {
    m.task = ScanTask{};
  }
  if (m.task.kind == ScanTask::Kind::reject || !m.task.fit_possible) return;
  destuff(data, false, true, m.d);
  m.break_raw.reserve(m.d.breaks.size());
  m.left_out.build(m.n_raw);
  m.marker_ffs.build(m.n_raw);
  for (const MarkerBreak& b : m.d.breaks) {
    m.break_raw.push_back(b.raw);
    m.left_out.set(b.raw);
    m.marker_ffs.set(b.raw);
  }
  for (const std::int64_t z : m.d.stuffed_zeros) m.left_out.set(z);
  m.left_out.finish();
  m.marker_ffs.finish();
  m.d.stuffed_zeros = {};
  m.run.assign(m.d.breaks.size(), -1);
  m.starts.reset(m.d.clean.size());
  m.blocks_per_mcu = m.task.plan ? static_cast<std::int64_t>(m.task.plan->blocks.size()) : 0;
  // One block: a DC code and value (16 + 11 bits), 63 coefficients of at
  // most 16 + 10 bits, and up to four ZRL codes of at most 16 bits.
  const std::int64_t block_bits = 27 + 63 * 26 + 4 * 16;
  if (!m.task.plan) return;
  m.max_mcu_bytes = (static_cast<std::int64_t>(m.task.plan->blocks.size()) * block_bits + 7) / 8 + 8;
}

ScanJudge::~ScanJudge() = default;

ScanVerdict ScanJudge::judge(std::int64_t shift, std::optional<std::int64_t> max_mcus,
                             std::optional<std::int64_t> tail_end) noexcept {
  Impl& m = *impl_;
  const std::int64_t end = tail_end ? std::clamp<std::int64_t>(*tail_end, 0, m.n_raw) : m.n_raw;
  if (shift < 0 || shift > end) return {};
  try {
    const bool complete = !max_mcus || *max_mcus >= m.task.total_mcus;
    switch (m.task.kind) {
      case ScanTask::Kind::reject:
        return {};
      case ScanTask::Kind::progressive:
        return m.judge_progressive(shift, end);
      case ScanTask::Kind::decode: {
        const std::int64_t count = capped_count(m.task.total_mcus, max_mcus);
        const Outcome o = m.judge_candidate(shift, count, end);
        return {o.valid, o.valid && o.exact_fit && complete};
      }
    }
  } catch (...) {
  }
  return {};
}

}  // namespace jpeg_repair::detail
