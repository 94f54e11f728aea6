// Tail recovery after a damaged start.
//
// Ransomware that encrypts a photo's first bytes in place leaves the rest of
// the scan intact, but no shift makes a complete scan of it. The rest can
// still be decoded, from a point where the decoder is in step with the
// encoder, and put where it belongs: the number of MCUs from that point to
// the scan's end fixes the MCU it begins with.
//  - With restart markers the first marker after the damage is such a
//    point, with the DC predictors reset: the recovery is exact.
//  - Without them every bit position (and block of an MCU) after the damage
//    is a candidate, in order; the first that decodes MCU after MCU to the
//    scan's end wins, and the DC levels its unknown predictors left are
//    estimated (tail_resync.cpp).
#include "jpeg_repair/strategies/tail_recovery.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "jpeg_repair/strategies/tail_resync.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair {

namespace detail {
namespace {

// ---- Where the intact scan data lies ----------------------------------------

// Shorter clean stretches that decode to nothing count as no data at all.
constexpr std::int64_t MIN_TAIL_STRETCH = 4096;

// The longest stretch of the file that the byte-stuffing walk crosses to an
// EOI: the intact rest of the scan, behind the damage.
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

// ---- With restart markers -----------------------------------------------------

// Decodes the restart interval `interval` from its data [begin, end), the
// bytes between its marker and the next, into the picture. False when they
// are not exactly that interval's MCUs.
bool decode_interval(TailPlan& plan, ByteView data, std::int64_t begin, std::int64_t end,
                     std::int64_t interval) {
  const std::int64_t ri = plan.restart_interval;
  const std::int64_t first_mcu = interval * ri;
  const std::int64_t count = std::min(ri, plan.total_mcus - first_mcu);
  const Bytes clean = destuff_no_restart(
      data.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
  // Destuffing stops at a marker: the interval's bytes hold none.
  const std::int64_t raw_length = static_cast<std::int64_t>(clean.size()) +
                                  std::count(clean.begin(), clean.end(), std::uint8_t{0xFF});
  if (raw_length != end - begin) return false;
  try {
    FastBitReader reader(clean);
    decode_into(plan, reader, first_mcu, 0, count);
    const std::uint64_t bits = 8 * static_cast<std::uint64_t>(clean.size());
    // The data ends where the last MCU does, but for the padding of its
    // last byte.
    return reader.bits_consumed() <= bits && bits - reader.bits_consumed() < 8;
  } catch (const HuffmanDecodeError&) {
    return false;
  }
}

std::optional<TailRecovery> recover_after_restart(TailPlan& plan, ByteView data,
                                                  const FfPositions& ff,
                                                  const CleanStretch& stretch,
                                                  const StopFlag& stop_flag) {
  const std::int64_t ri = plan.restart_interval;
  const std::int64_t intervals = (plan.total_mcus + ri - 1) / ri;
  // Restart markers of the stretch, in file order.
  std::vector<std::int64_t> markers;
  auto it = std::lower_bound(ff.begin(), ff.end(), stretch.begin);
  for (; it != ff.end() && *it + 1 < stretch.eoi; ++it) {
    const std::uint8_t code = data[static_cast<std::size_t>(*it + 1)];
    if (code >= 0xD0 && code <= 0xD7) markers.push_back(*it);
  }
  bool written = false;
  for (std::size_t m = 0; m < markers.size(); ++m) {
    if (stop_flag && stop_flag()) return std::nullopt;
    // The intervals from this marker to the EOI fix its interval's index;
    // every marker from it on must carry its number (RSTn precedes interval
    // 8k + n + 1).
    const std::size_t following = markers.size() - m;
    const std::int64_t first_interval = intervals - static_cast<std::int64_t>(following);
    if (first_interval < 1) continue;
    bool numbered = true;
    for (std::size_t k = m; k < markers.size() && numbered; ++k) {
      const std::int64_t interval = first_interval + static_cast<std::int64_t>(k - m);
      numbered = data[static_cast<std::size_t>(markers[k] + 1)] == 0xD0 + (interval - 1) % 8;
    }
    if (!numbered) continue;
    // A start that failed may have written blocks.
    if (written) {
      for (CoefficientComponent& comp : plan.image.components)
        std::fill(comp.coefficients.begin(), comp.coefficients.end(), std::int16_t{0});
    }
    written = true;
    // The intervals are independent (the predictors start from 0 in each)
    // and write disjoint blocks, so they are decoded side by side.
    std::atomic<bool> failed{false};
    const auto decode_range = [&](std::size_t from, std::size_t to) {
      for (std::size_t j = from; j < to && !failed.load(std::memory_order_relaxed); ++j) {
        const std::size_t k = m + j;
        const std::int64_t end = k + 1 < markers.size() ? markers[k + 1] : stretch.eoi;
        if (!decode_interval(plan, data, markers[k] + 2, end,
                             first_interval + static_cast<std::int64_t>(j)))
          failed.store(true, std::memory_order_relaxed);
      }
    };
    const std::size_t workers =
        std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), following);
    const std::size_t slice = (following + workers - 1) / workers;
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> errors(workers);
    std::size_t done_here = workers;  // slices no thread could be started for
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back([&, w] {
          try {
            decode_range(w * slice, std::min(following, (w + 1) * slice));
          } catch (...) {
            errors[w] = std::current_exception();
            failed.store(true);
          }
        });
      } catch (const std::system_error&) {
        done_here = w;
        break;
      }
    }
    try {
      decode_range(0, slice);
      for (std::size_t w = done_here; w < workers; ++w)
        decode_range(w * slice, std::min(following, (w + 1) * slice));
    } catch (...) {
      errors[0] = std::current_exception();
      failed.store(true);
    }
    for (std::thread& t : threads) t.join();
    for (const std::exception_ptr& error : errors)
      if (error) std::rethrow_exception(error);
    if (failed.load()) continue;
    TailRecovery recovery;
    recovery.start = {markers[m] + 2, first_interval * ri, 0, true};
    recovery.image = std::move(plan.image);
    return recovery;
  }
  return std::nullopt;
}

}  // namespace

TailOutcome recover_tail_coefficients(ByteView header, ByteView corrupted,
                                      const StopFlag& stop_flag) {
  TailOutcome outcome;
  if (is_progressive_header(header)) {
    outcome.failure = TailFailure::progressive;
    return outcome;
  }
  const std::optional<JpegLayout> layout = JpegLayout::try_build(header);
  std::optional<TailPlan> plan;
  if (layout) plan = make_tail_plan(*layout);
  if (!plan) {
    outcome.failure = TailFailure::unusable_header;
    return outcome;
  }
  const FfPositions ff = find_ff_positions(corrupted);
  const std::optional<CleanStretch> stretch = find_clean_stretch(corrupted, ff, stop_flag);
  if (stop_flag && stop_flag()) {
    outcome.failure = TailFailure::stopped;
    return outcome;
  }
  if (!stretch) {
    outcome.failure = TailFailure::nothing_after_damage;
    return outcome;
  }
  outcome.recovery = plan->restart_interval > 0
                         ? recover_after_restart(*plan, corrupted, ff, *stretch, stop_flag)
                         : recover_without_restart(*plan, corrupted, ff, *stretch, stop_flag);
  if (!outcome.recovery) {
    // Random bytes run a few hundred bytes between stray markers and now and
    // then reach a stray EOI; a stretch that short is no scan's tail.
    outcome.failure = stop_flag && stop_flag()                        ? TailFailure::stopped
                      : stretch->eoi - stretch->begin < MIN_TAIL_STRETCH ? TailFailure::nothing_after_damage
                                                                         : TailFailure::no_resync;
  }
  return outcome;
}

}  // namespace detail

namespace {

std::string tail_failure_note(detail::TailFailure failure) {
  switch (failure) {
    case detail::TailFailure::progressive:
      return "This is a progressive JPEG: its picture is spread over several scans, so the data "
             "after the damaged start cannot be decoded on its own -- the rest of this photo is "
             "out of reach of tail recovery.";
    case detail::TailFailure::unusable_header:
      return "This header cannot be used for tail recovery (it lacks a frame, scan, Huffman or "
             "quantisation table that the scan needs, or its layout is not supported).";
    case detail::TailFailure::nothing_after_damage:
      return "No intact scan data follows the damage in this file -- there is nothing left to "
             "recover after the damaged start.";
    case detail::TailFailure::stopped:
      return "Tail recovery was stopped before it found where the intact data begins.";
    case detail::TailFailure::no_resync:
      break;
  }
  return "The data after the damage does not decode as the rest of this header's scan -- the "
         "header may not come from the same camera and settings as this photo.";
}

}  // namespace

RepairResult recover_tail(ByteView header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log,
                          const StopFlag& stop_flag) {
  refuse_to_overwrite_input(corrupted_path, output_path);
  const Bytes data = read_file(corrupted_path);
  detail::TailOutcome outcome = detail::recover_tail_coefficients(header, data, stop_flag);
  RepairResult result;
  if (!outcome.recovery) {
    result.notes.push_back(tail_failure_note(outcome.failure));
    return result;
  }
  const detail::TailRecovery& recovery = *outcome.recovery;
  if (log) {
    log("Found the intact rest of the scan at byte offset " +
        format_thousands(recovery.start.byte_offset) + ".");
  }
  write_file_atomic(output_path, [&] { return encode_coefficients(recovery.image); });

  // MCU rows counted from 1; the start's own row is genuine only from its
  // first MCU on.
  const auto layout = detail::JpegLayout::try_build(header);
  const std::int64_t per_line = layout ? layout->mcus_per_line : 1;
  const std::int64_t lines = layout ? layout->mcu_lines : 1;
  const std::int64_t first = recovery.start.first_mcu;
  const std::int64_t first_full_row = (first + per_line - 1) / per_line;  // 0-based
  std::string rows;
  if (first_full_row >= lines) {
    rows = "the right part of MCU row " + format_thousands(lines) + " of " +
           format_thousands(lines) + " is";
  } else {
    rows = "MCU rows " + format_thousands(first_full_row + 1) + " to " + format_thousands(lines) +
           " of " + format_thousands(lines);
    if (first % per_line != 0)
      rows += " (and the right part of row " + format_thousands(first_full_row) + ")";
    rows += " are";
  }
  std::string note = "Recovered the part of the picture after the damaged start: " + rows +
                     " the photo's own data, decoded from byte offset " +
                     format_thousands(recovery.start.byte_offset) +
                     " and written without recompression; the lost rows above are flat grey.";
  note += recovery.start.dc_exact
              ? " A restart marker follows the damage, so the colours are exact."
              : " The damage took the brightness and colour reference with it, so the colours "
                "were estimated and may be slightly off.";
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = recovery.start.byte_offset;
  result.notes.push_back(std::move(note));
  return result;
}

}  // namespace jpeg_repair
