// Tail recovery.
//
// Ransomware that encrypts a photo's first bytes in place, or chunks of it
// further in, leaves the rest of the scan intact, but no shift makes a
// complete scan of it. Each intact stretch can still be decoded, from a
// point where the decoder is in step with the encoder, and put where it
// belongs (tail_stretches, tail_placement); the stretches whose DC
// predictors were lost get their levels from the data (tail_dc_levels).
//  - With restart markers every interval decodes on its own with exact DC
//    values, and the marker numbers place it: the recovery is exact.
//  - Without them the stretch from the scan's start and the one that runs
//    to the EOI sit exactly; the ones between are placed by estimate.
#include "jpeg_repair/strategies/tail_recovery.hpp"

#include "jpeg_repair/strategies/search_support.hpp"

#include <algorithm>
#include <string>

#include "jpeg_repair/strategies/tail_dc_levels.hpp"
#include "jpeg_repair/strategies/tail_placement.hpp"
#include "jpeg_repair/strategies/tail_stretches.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair {

namespace detail {

namespace {
// Clean data shorter than this after the damage counts as none at all.
constexpr std::int64_t MIN_TAIL_STRETCH = 4096;
}  // namespace

TailOutcome recover_tail_coefficients(const HeaderInfo& header, ByteView corrupted,
                                      const StopFlag& stop_flag) {
  TailOutcome outcome;
  if (header.progressive()) {
    outcome.failure = TailFailure::progressive;
    return outcome;
  }
  std::optional<TailPlan> plan;
  if (const JpegLayout* layout = header.layout()) plan = make_tail_plan(*layout);
  if (!plan) {
    outcome.failure = TailFailure::unusable_header;
    return outcome;
  }
  ScanStretches found = find_scan_stretches(*plan, header.bytes(), corrupted, stop_flag);
  if (found.stopped) {
    outcome.failure = TailFailure::stopped;
    return outcome;
  }
  if (found.frame_too_small) {
    outcome.failure = TailFailure::frame_too_small;
    return outcome;
  }
  const Placement placement = place_stretches(*plan, found.stretches);
  if (placement.stretches.empty()) {
    // Random bytes run a few hundred bytes between stray markers and now and
    // then reach a stray EOI; a stretch that short is no scan's data.
    outcome.failure = found.longest_run < MIN_TAIL_STRETCH ? TailFailure::nothing_after_damage
                                                          : TailFailure::no_resync;
    return outcome;
  }
  settle_dc_levels(*plan, placement);
  TailRecovery recovery;
  recovery.stretches = placement.stretches;
  recovery.byte_estimates = placement.byte_estimates;
  recovery.image = std::move(plan->image);
  outcome.recovery = std::move(recovery);
  return outcome;
}

TailOutcome recover_tail_coefficients(ByteView header, ByteView corrupted,
                                      const StopFlag& stop_flag) {
  return recover_tail_coefficients(HeaderInfo(header), corrupted, stop_flag);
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
    case detail::TailFailure::frame_too_small:
      return "The intact data of this file holds far more of the picture than this header's frame "
             "has room for: the header's picture size is not this photo's, so tail recovery was "
             "not attempted with it.";
    case detail::TailFailure::stopped:
      return "Tail recovery was stopped before it found where the intact data begins.";
    case detail::TailFailure::no_resync:
      break;
  }
  return "The data after the damage does not decode as the rest of this header's scan -- the "
         "header may not come from the same camera and settings as this photo.";
}

// Ranges of MCU rows (counted from 1) as text: "3 to 9, 12 and 40".
std::string row_ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += i + 1 == rows.size() ? " and " : ", ";
    out += format_thousands(rows[i].first);
    if (rows[i].second > rows[i].first) out += " to " + format_thousands(rows[i].second);
  }
  return out;
}

// The note of a recovery that is the part behind a damaged start: one
// stretch, placed from the scan's end.
std::string tail_only_note(const detail::PlacedStretch& s, std::int64_t per_line,
                           std::int64_t lines) {
  // The start's own row is genuine only from its first MCU on.
  const std::int64_t first = s.begin_mcu;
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
                     format_thousands(s.byte_offset) +
                     " and written without recompression; the lost rows above are flat grey.";
  note += s.dc_exact ? " A restart marker follows the damage, so the colours are exact."
                     : " The damage took the brightness and colour reference with it, so the "
                       "colours were estimated and may be slightly off.";
  return note;
}

// What came back, for the note and the report.
PartialRecovery partial_figures(const detail::TailRecovery& recovery, std::int64_t per_line,
                                std::int64_t lines) {
  PartialRecovery figures;
  figures.mcus_total = per_line * lines;
  for (const detail::PlacedStretch& s : recovery.stretches) {
    figures.mcus_recovered += s.end_mcu - s.begin_mcu;
    figures.colours_estimated = figures.colours_estimated || !s.dc_exact;
    if (s.place_exact) continue;
    const std::int64_t from = s.begin_mcu / per_line + 1;
    const std::int64_t to = (s.end_mcu - 1) / per_line + 1;
    auto& rows = figures.rows_estimated;
    if (!rows.empty() && rows.back().second + 1 >= from)
      rows.back().second = std::max(rows.back().second, to);
    else
      rows.push_back({from, to});
  }
  return figures;
}

std::string tail_note(const detail::TailRecovery& recovery, const PartialRecovery& figures,
                      std::int64_t per_line, std::int64_t lines) {
  const auto& stretches = recovery.stretches;
  if (stretches.size() == 1 && stretches.front().end_mcu == figures.mcus_total &&
      stretches.front().begin_mcu > 0)
    return tail_only_note(stretches.front(), per_line, lines);
  const std::int64_t first_row = stretches.front().begin_mcu / per_line + 1;
  const std::int64_t last_row = (stretches.back().end_mcu - 1) / per_line + 1;
  std::string note =
      "Recovered " + format_thousands(figures.mcus_recovered) + " of " +
      format_thousands(figures.mcus_total) + " MCUs (" +
      std::to_string(figures.mcus_recovered * 100 / std::max<std::int64_t>(figures.mcus_total, 1)) +
      " %), in MCU rows " + format_thousands(first_row) + " to " + format_thousands(last_row) +
      " of " + format_thousands(lines) + ", from " + std::to_string(stretches.size()) +
      " intact stretch" + (stretches.size() == 1 ? "" : "es") +
      " of the scan, written without recompression; the lost MCUs are flat grey.";
  if (!figures.rows_estimated.empty()) {
    note += " MCU rows " + row_ranges(figures.rows_estimated) +
            " hold stretches placed by estimate (no restart marker or scan end fixes their "
            "place), which may sit a few MCUs off.";
  }
  note += figures.colours_estimated
              ? " The colours of the stretches without a restart marker were estimated and may "
                "be slightly off."
              : " Every stretch has its own DC levels, so the colours are exact.";
  return note;
}

}  // namespace

RepairResult recover_tail(const HeaderInfo& header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log,
                          const StopFlag& stop_flag) {
  refuse_to_overwrite_input(corrupted_path, output_path);
  const Bytes data = read_file(corrupted_path);
  RepairResult result;
  // The recovered picture is held as coefficients, and the encoder copies
  // them: a frame far beyond what the file could fill is not attempted.
  if (!detail::coefficients_fit(header, static_cast<std::int64_t>(data.size()))) {
    result.notes.push_back("Tail recovery was not tried. " +
                           detail::picture_too_large_note(header, static_cast<std::int64_t>(data.size())));
    return result;
  }
  detail::TailOutcome outcome = detail::recover_tail_coefficients(header, data, stop_flag);
  if (!outcome.recovery) {
    result.notes.push_back(tail_failure_note(outcome.failure));
    return result;
  }
  const detail::TailRecovery& recovery = *outcome.recovery;
  const detail::PlacedStretch& first = recovery.stretches.front();
  if (log) {
    log(recovery.stretches.size() == 1
            ? "Found the intact rest of the scan at byte offset " +
                  format_thousands(first.byte_offset) + "."
            : "Found " + std::to_string(recovery.stretches.size()) +
                  " intact stretches of the scan, the first at byte offset " +
                  format_thousands(first.byte_offset) + ".");
  }
  write_file_atomic(output_path, [&] { return encode_coefficients(recovery.image); });
  const detail::JpegLayout* layout = header.layout();
  const std::int64_t per_line = layout ? layout->mcus_per_line : 1;
  const std::int64_t lines = layout ? layout->mcu_lines : 1;
  const PartialRecovery figures = partial_figures(recovery, per_line, lines);
  result.notes.push_back(tail_note(recovery, figures, per_line, lines));
  // The whole scan back from its start, exactly, is no partial result.
  if (figures.mcus_recovered < figures.mcus_total || !figures.rows_estimated.empty() ||
      figures.colours_estimated)
    result.partial = figures;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = first.byte_offset;
  return result;
}

RepairResult recover_tail(ByteView header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log,
                          const StopFlag& stop_flag) {
  return recover_tail(HeaderInfo(header), corrupted_path, output_path, log, stop_flag);
}

}  // namespace jpeg_repair
