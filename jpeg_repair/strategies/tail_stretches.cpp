// The intact stretches of a damaged scan.
//
// The byte-stuffing walk cuts the file into clean pieces: it stops at every
// marker an entropy-coded segment cannot hold, and random bytes hold one
// every few hundred bytes, so encrypted or foreign chunks end up in short
// pieces of their own. Zero-filled chunks hold no 0xFF at all; a run of one
// byte value that long never occurs in Huffman-coded data, so pieces are
// cut there too. Each piece long enough to be real data is decoded:
//  - with restart markers, interval by interval: an interval is genuine
//    exactly when its bytes decode to its MCUs and end with them, and its
//    DC values are exact (the predictors restart). The marker numbers give
//    each interval's index modulo 8; a piece that begins at the scan's
//    start or runs to its EOI gives the index itself.
//  - without them, from the scan's start when the piece begins there (DC
//    values exact), else from the earliest bit position whose decode holds
//    to the EOI or into the damage that ends the piece (tail_resync); the
//    noise at either end is left out (tail_seams).
#include "jpeg_repair/strategies/tail_stretches.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "jpeg_repair/file_threads.hpp"
#include "jpeg_repair/strategies/tail_resync.hpp"
#include "jpeg_repair/strategies/tail_seams.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair::detail {
namespace {

// Clean pieces shorter than this are left alone: random bytes run a few
// hundred bytes between stray markers (4 KiB without one: about once in
// 3 million runs), and a real stretch that short holds little of the
// picture. A piece that runs to the EOI only has to decode exactly to it,
// which random bytes do not, and one from the scan's start is its start.
constexpr std::int64_t MIN_PIECE = 4096;
constexpr std::int64_t MIN_END_PIECE = 64;
// Bytes of one value in a row that no Huffman-coded data holds.
constexpr std::int64_t FLAT_RUN = 64;
// How far before its end a stretch that ends in damage may stop decoding:
// the random bytes before the marker that ended the walk.
constexpr std::uint64_t DAMAGE_ZONE_BITS = 8 * 2048;

struct Piece {
  std::int64_t begin = 0;
  std::int64_t end = 0;  // the 0xFF of the marker that ended the walk, or the data's end
  bool at_scan_start = false;
  bool at_scan_end = false;     // ends at the scan's EOI
  bool ends_in_damage = false;  // ends at a marker a scan never holds, or a flat run
};

// Pieces cut where a fill pattern of at least MIN_PIECE bytes repeats (a
// wiped stretch, padding, DE AD BE EF; `runs` as find_repeating_run_spans
// gives them). Such a pattern can decode as MCUs for ever once its bits fall
// into step, and would pass for an intact stretch of the whole picture. A
// picture's own data repeats with a period of a few bytes only over MCUs
// coded alike (a clipped sky: a few hundred bytes), far short of this.
std::vector<Piece> cut_at_fills(const std::vector<Piece>& pieces, const SpanList& runs) {
  SpanList fills;
  for (const Span& r : runs)
    if (r.end - r.start >= MIN_PIECE) fills.push_back(r);
  if (fills.empty()) return pieces;
  std::vector<Piece> out;
  auto fill = fills.begin();
  for (const Piece& p : pieces) {
    while (fill != fills.end() && fill->end <= p.begin) ++fill;
    std::int64_t from = p.begin;
    for (auto f = fill; f != fills.end() && f->start < p.end; ++f) {
      if (f->start > from) out.push_back({from, f->start, from == p.begin && p.at_scan_start, false, true});
      from = std::max(from, f->end);
    }
    if (from < p.end) out.push_back({from, p.end, from == p.begin && p.at_scan_start, p.at_scan_end, p.ends_in_damage});
  }
  return out;
}

std::vector<Piece> clean_pieces(ByteView data, const FfPositions& ff,
                                std::optional<std::int64_t> scan_start, std::int64_t& longest) {
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  std::vector<Piece> pieces;
  std::int64_t start = scan_start.value_or(0);
  while (start < n) {
    const CleanRun run = scan_clean_run(data, start, &ff);
    const std::int64_t end = start + run.length;
    // Cut at flat runs.
    std::int64_t from = start;
    std::int64_t i = start;
    while (i < end) {
      std::int64_t j = i + 1;
      while (j < end && data[static_cast<std::size_t>(j)] == data[static_cast<std::size_t>(i)]) ++j;
      if (j - i >= FLAT_RUN) {
        pieces.push_back({from, i, from == scan_start, false, true});
        from = j;
      }
      i = j;
    }
    pieces.push_back({from, end, from == scan_start, run.ends_at_eoi, !run.ends_at_eoi && end < n});
    start = end + 1;
  }
  pieces = cut_at_fills(pieces, find_repeating_run_spans(data, n));
  // The scan's end is the last EOI a long piece runs to; an EOI before it
  // is a stray one in damaged bytes.
  std::vector<Piece> kept;
  for (const Piece& p : pieces) {
    longest = std::max(longest, p.end - p.begin);
    if (p.end - p.begin >= (p.at_scan_end || p.at_scan_start ? MIN_END_PIECE : MIN_PIECE))
      kept.push_back(p);
  }
  bool last = true;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it->at_scan_end && !last) {
      it->at_scan_end = false;
      it->ends_in_damage = true;
    }
    if (it->at_scan_end) last = false;
  }
  return kept;
}

// Runs task(i) for i below `count` on a few threads; where no thread can
// be started the rest run here. An exception from a task is rethrown.
template <class Task>
void run_tasks(std::size_t count, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> errors;
  std::mutex errors_mutex;
  const auto work = [&] {
    const FileThreadsScope alone(1);
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(errors_mutex);
        errors.push_back(std::current_exception());
      }
    }
  };
  const std::size_t workers = std::min<std::size_t>(file_threads(), count);
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  if (!errors.empty()) std::rethrow_exception(errors.front());
}

// ---- With restart markers ---------------------------------------------------------

struct Interval {
  std::size_t piece = 0;
  std::int64_t begin = 0;  // its first byte
  std::int64_t end = 0;    // the 0xFF of the marker after it, of the EOI, or where damage begins
  int number = -1;         // of the marker before it; -1: it begins at the scan's start
  std::int64_t mcus = 0;   // MCUs it must hold
  bool cut = false;        // damage ends it: only its first MCUs survive
  DecodedStretch decoded;
  bool genuine = false;
};

// Decodes the interval; a whole one is genuine when its bytes are exactly
// its MCUs, a cut one keeps what decodes (its noise goes later).
void decode_interval(const TailPlan& plan, ByteView data, Interval& interval) {
  const Bytes clean = destuff_no_restart(data.subspan(
      static_cast<std::size_t>(interval.begin), static_cast<std::size_t>(interval.end - interval.begin)));
  decode_stretch(plan, data, interval.begin, clean, 0, 0, interval.mcus, interval.decoded);
  interval.genuine = interval.cut ? interval.decoded.mcus() > 0
                                  : interval.decoded.mcus() == interval.mcus &&
                                        interval.decoded.offsets.back() == interval.end;
}

std::vector<DecodedStretch> restart_stretches(const TailPlan& plan, ByteView data,
                                              const FfPositions& ff, const std::vector<Piece>& pieces) {
  const std::int64_t ri = plan.restart_interval;
  const std::int64_t intervals = (plan.total_mcus + ri - 1) / ri;
  const std::int64_t last_mcus = plan.total_mcus - (intervals - 1) * ri;
  std::vector<Interval> all;
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const Piece& piece = pieces[p];
    std::vector<std::int64_t> markers;
    for (auto it = std::lower_bound(ff.begin(), ff.end(), piece.begin);
         it != ff.end() && *it + 1 < piece.end; ++it) {
      const std::uint8_t code = data[static_cast<std::size_t>(*it + 1)];
      if (code >= 0xD0 && code <= 0xD7) markers.push_back(*it);
    }
    // After the last marker the data runs to the scan's EOI (the last,
    // maybe shorter interval) or into the damage.
    const bool cut_end = !piece.at_scan_end;
    if (piece.at_scan_start) {
      const bool only = markers.empty();
      all.push_back({p, piece.begin, only ? piece.end : markers.front(), -1,
                     only && piece.at_scan_end ? last_mcus : ri, only && cut_end, {}, false});
    }
    for (std::size_t k = 0; k < markers.size(); ++k) {
      const bool last = k + 1 == markers.size();
      all.push_back({p, markers[k] + 2, last ? piece.end : markers[k + 1],
                     data[static_cast<std::size_t>(markers[k] + 1)] - 0xD0,
                     last && !cut_end ? last_mcus : ri, last && cut_end, {}, false});
    }
  }
  // Independent (the predictors restart): decoded side by side.
  run_tasks(all.size(), [&](std::size_t i) { decode_interval(plan, data, all[i]); });

  // Runs of genuine intervals with consecutive numbers make the stretches.
  std::vector<DecodedStretch> out;
  std::size_t i = 0;
  while (i < all.size()) {
    if (!all[i].genuine) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < all.size() && !all[j - 1].cut && all[j].genuine && all[j].piece == all[i].piece &&
           all[j].number == (all[j - 1].number + 1) % 8)
      ++j;
    DecodedStretch s;
    s.anchor = StretchAnchor::restart;
    s.dc_exact = true;
    // Interval 8k + n + 1 follows RSTn.
    s.first_interval = all[i].number < 0 ? 0 : all[i].number + 1;
    s.interval_known = all[i].number < 0;
    // One allocation for the run's blocks; each interval's own go as soon
    // as they are copied, so the copies reuse their memory.
    std::size_t values = 0;
    std::size_t offsets = 1;
    for (std::size_t k = i; k < j; ++k) {
      values += all[k].decoded.blocks.size();
      offsets += all[k].decoded.offsets.size();
    }
    s.blocks.reserve(values);
    s.offsets.reserve(offsets);
    for (std::size_t k = i; k < j; ++k) {
      DecodedStretch& d = all[k].decoded;
      s.blocks.insert(s.blocks.end(), d.blocks.begin(), d.blocks.end());
      if (!s.offsets.empty()) s.offsets.pop_back();
      s.offsets.insert(s.offsets.end(), d.offsets.begin(), d.offsets.end());
      if (!all[k].cut) std::vector<std::int16_t>().swap(d.blocks);
    }
    s.keep_end = s.mcus();
    const Piece& piece = pieces[all[i].piece];
    if (all[j - 1].cut) {
      // Its end is noise up to where the damage began; only seams with the
      // rows above tell where, so a cut stretch without two rows goes.
      if (s.mcus() < 2 * plan.mcus_per_line + 8) {
        s.blocks.resize(s.blocks.size() - static_cast<std::size_t>(all[j - 1].decoded.mcus()) *
                                              plan.mcu_slots.size() * 64);
        s.offsets.resize(s.offsets.size() - static_cast<std::size_t>(all[j - 1].decoded.mcus()));
        s.keep_end = s.mcus();
      } else {
        // The whole intervals before it are genuine whatever the seams say.
        const std::int64_t whole = s.mcus() - all[j - 1].decoded.mcus();
        EdgeCache edges(plan);
        trim_noise(plan, edges, s, false, true);
        s.keep_end = std::max(s.keep_end, whole);
      }
      if (s.kept() <= 0) {
        i = j;
        continue;
      }
    }
    // Counted back from the EOI when the run reaches it.
    if (piece.at_scan_end && all[j - 1].end == piece.end) {
      const std::int64_t first = intervals - static_cast<std::int64_t>(j - i);
      if (first >= 0 && (s.interval_known ? first == s.first_interval : first % 8 == s.first_interval % 8)) {
        s.first_interval = first;
        s.interval_known = true;
      }
    } else if (piece.at_scan_start && !s.interval_known) {
      // Intervals counted from the scan's start within the piece.
      std::int64_t index = 0;
      for (std::size_t k = 0; k < i; ++k)
        if (all[k].piece == all[i].piece) ++index;
      if (index % 8 == s.first_interval % 8) {
        s.first_interval = index;
        s.interval_known = true;
      }
    }
    out.push_back(std::move(s));
    i = j;
  }
  return out;
}

// ---- Without restart markers --------------------------------------------------------

std::optional<DecodedStretch> plain_stretch(const TailPlan& plan, ByteView data, const FfPositions& ff,
                                            Piece piece, const StopFlag& stop_flag,
                                            bool& frame_too_small) {
  // Intact data of such a scan holds no marker, so a restart code inside
  // the piece is damage too: the data is the part from the scan's start,
  // the part that runs to the EOI, or else the longest part between them.
  std::vector<std::int64_t> cuts;
  for (auto it = std::lower_bound(ff.begin(), ff.end(), piece.begin);
       it != ff.end() && *it + 1 < piece.end; ++it)
    if (data[static_cast<std::size_t>(*it + 1)] != 0x00) cuts.push_back(*it);
  if (!cuts.empty()) {
    std::vector<Piece> parts;
    std::int64_t from = piece.begin;
    for (const std::int64_t cut : cuts) {
      parts.push_back({from, cut, from == piece.begin && piece.at_scan_start, false, true});
      from = cut + 2;
    }
    parts.push_back({from, piece.end, false, piece.at_scan_end, piece.ends_in_damage});
    Piece chosen = parts.front();
    if (!piece.at_scan_start) {
      chosen = piece.at_scan_end ? parts.back()
                                 : *std::max_element(parts.begin(), parts.end(),
                                                     [](const Piece& a, const Piece& b) {
                                                       return a.end - a.begin < b.end - b.begin;
                                                     });
    }
    piece = chosen;
  }
  const std::int64_t begin = piece.begin;
  if (piece.end - begin < (piece.at_scan_end || piece.at_scan_start ? MIN_END_PIECE : MIN_PIECE))
    return std::nullopt;
  const Bytes clean = destuff_no_restart(
      data.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(piece.end - begin)));
  std::optional<DecodedStretch> stretch;
  if (piece.at_scan_start && begin == piece.begin) {
    stretch.emplace();
    decode_stretch(plan, data, begin, clean, 0, 0, plan.total_mcus, *stretch);
    stretch->anchor = StretchAnchor::scan_start;
    stretch->dc_exact = true;
    // A scan ends with its last MCU: clean data that goes on long after the
    // frame's last MCU is more picture than the frame holds.
    if (stretch->mcus() == plan.total_mcus && piece.end - stretch->offsets.back() > MIN_PIECE) {
      frame_too_small = true;
      return std::nullopt;
    }
  } else {
    ResyncGoal goal;
    goal.scan_end = piece.at_scan_end;
    const std::uint64_t nbits = 8 * static_cast<std::uint64_t>(clean.size());
    goal.reach = nbits - std::min(DAMAGE_ZONE_BITS, nbits / 2);
    ResyncOutcome resync = resync_stretch(plan, data, begin, clean, goal, stop_flag);
    frame_too_small = resync.frame_too_small;
    stretch = std::move(resync.stretch);
  }
  if (!stretch || stretch->mcus() == 0) return std::nullopt;
  EdgeCache edges(plan);
  trim_noise(plan, edges, *stretch, stretch->anchor != StretchAnchor::scan_start,
             piece.ends_in_damage);
  if (stretch->kept() <= 0) return std::nullopt;
  return stretch;
}

}  // namespace

std::optional<CleanStretch> find_clean_stretch(ByteView data, const FfPositions& ff,
                                               const StopFlag& stop_flag) {
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  std::optional<CleanStretch> best;
  std::int64_t start = 0;
  while (start < n) {
    if (stop_flag && stop_flag()) return std::nullopt;
    const CleanRun run = scan_clean_run(data, start, &ff);
    if (run.ends_at_eoi && run.length > 0 && (!best || run.length > best->eoi - best->begin))
      best = CleanStretch{start, start + run.length};
    start += run.length + 1;
  }
  return best;
}

std::optional<std::int64_t> find_scan_start(ByteView header, ByteView data) {
  // The header's SOS segment: the last FF DA of the header, to its end.
  std::optional<std::size_t> sos;
  for (std::size_t i = 0; i + 1 < header.size(); ++i)
    if (header[i] == 0xFF && header[i + 1] == 0xDA) sos = i;
  if (!sos) return std::nullopt;
  const ByteView segment = header.subspan(*sos);
  // The last copy in the file (an EXIF thumbnail's scan header comes
  // before the main one); chance copies in scan data are beyond belief.
  std::optional<std::int64_t> found;
  auto from = data.begin();
  for (;;) {
    const auto hit = std::search(from, data.end(), segment.begin(), segment.end());
    if (hit == data.end()) break;
    found = static_cast<std::int64_t>(hit - data.begin()) + static_cast<std::int64_t>(segment.size());
    from = hit + 1;
  }
  return found;
}

ScanStretches find_scan_stretches(const TailPlan& plan, ByteView header, ByteView data,
                                  const StopFlag& caller_stop_flag) {
  // The decodes run on several threads; the caller's flag is asked by one
  // at a time.
  std::mutex stop_mutex;
  const StopFlag stop_flag = [&] {
    const std::lock_guard<std::mutex> lock(stop_mutex);
    return caller_stop_flag && caller_stop_flag();
  };
  ScanStretches out;
  out.scan_start = find_scan_start(header, data);
  const FfPositions ff = find_ff_positions(data);
  const std::vector<Piece> pieces = clean_pieces(data, ff, out.scan_start, out.longest_run);
  for (const Piece& p : pieces) out.eoi_found = out.eoi_found || p.at_scan_end;
  if (stop_flag && stop_flag()) {
    out.stopped = true;
    return out;
  }
  if (plan.restart_interval > 0) {
    out.stretches = restart_stretches(plan, data, ff, pieces);
    // The scan's last interval when no restart marker of it survived: the
    // tail of the scan without one, counted back from the EOI.
    for (const Piece& piece : pieces) {
      if (!piece.at_scan_end || piece.at_scan_start) continue;
      bool marker = false;
      for (auto it = std::lower_bound(ff.begin(), ff.end(), piece.begin);
           it != ff.end() && *it + 1 < piece.end && !marker; ++it) {
        const std::uint8_t code = data[static_cast<std::size_t>(*it + 1)];
        marker = code >= 0xD0 && code <= 0xD7;
      }
      if (marker) continue;
      bool too_small = false;
      std::optional<DecodedStretch> tail = plain_stretch(plan, data, ff, piece, stop_flag, too_small);
      out.frame_too_small = out.frame_too_small || too_small;
      if (tail) {
        if (tail->mcus() <= plan.total_mcus - (plan.total_mcus - 1) / plan.restart_interval * plan.restart_interval)
          out.stretches.push_back(std::move(*tail));
      }
    }
  } else {
    std::vector<std::optional<DecodedStretch>> decoded(pieces.size());
    std::vector<std::uint8_t> too_small(pieces.size(), 0);
    run_tasks(pieces.size(), [&](std::size_t i) {
      if (stop_flag && stop_flag()) return;
      bool flag = false;
      decoded[i] = plain_stretch(plan, data, ff, pieces[i], stop_flag, flag);
      too_small[i] = flag ? 1 : 0;
    });
    for (std::optional<DecodedStretch>& s : decoded)
      if (s) out.stretches.push_back(std::move(*s));
    for (const std::uint8_t flag : too_small) out.frame_too_small = out.frame_too_small || flag != 0;
  }
  out.stopped = stop_flag && stop_flag();
  return out;
}

}  // namespace jpeg_repair::detail
