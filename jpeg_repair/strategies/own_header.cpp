// Repair with the photo's own surviving header segments.
#include "jpeg_repair/strategies/own_header.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <system_error>
#include <limits>

#include "jpeg_repair/strategies/inference.hpp"
#include "jpeg_repair/header/salvage.hpp"
#include "jpeg_repair/strategies/full_search.hpp"
#include "jpeg_repair/strategies/search_support.hpp"
#include "jpeg_repair/strategies/tail_plan.hpp"
#include "jpeg_repair/validation/acceptance.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair {
namespace {

// The reference header's own parts, read the same way as a damaged file's.
std::optional<detail::HeaderParts> reference_parts(std::optional<ByteView> reference) {
  if (!reference) return std::nullopt;
  const auto found = detail::salvage_surviving_headers(*reference, static_cast<std::int64_t>(reference->size()));
  if (found.empty()) return std::nullopt;
  return found.back().parts;
}

// Completes `parts` from the reference where they lack something the scan
// needs; records what was taken.
void fill_from_reference(detail::HeaderParts& parts, const detail::HeaderParts& ref,
                         std::vector<std::string>& taken) {
  detail::MissingParts missing = detail::missing_parts(parts);
  if (missing.frame && ref.frame) {
    parts.frame = ref.frame;
    taken.push_back("frame");
    missing = detail::missing_parts(parts);
  }
  bool quant = false;
  for (int id : missing.quant) {
    if (const auto it = ref.quant.find(id); it != ref.quant.end()) {
      parts.quant[id] = it->second;
      quant = true;
    }
  }
  if (quant) taken.push_back("quantization tables");
  bool huffman = false;
  for (const auto& key : missing.huffman) {
    if (const auto it = ref.huffman.find(key); it != ref.huffman.end()) {
      parts.huffman[key] = it->second;
      huffman = true;
    }
  }
  if (huffman) taken.push_back("Huffman tables");
}

// The acceptance of shift_is_valid for a scan header that survived: the
// shift it gives is almost always right, so the strict decode runs beside
// the scan verdict instead of after it (as for a search's first candidate).
// The statistics judge a grey picture, so the decode puts out only that.
bool surviving_header_holds(ByteView header_bytes, ByteView data, std::int64_t shift) {
  if (shift < 0 || shift >= DEFAULT_MAX_SHIFT) return false;
  const HeaderInfo header(header_bytes);
  if (detail::shift_lands_in_marker(data, shift)) return false;
  const detail::WalkMode mode = detail::walk_mode_for(header);
  if (mode == detail::WalkMode::progressive && detail::begins_with_segment_marker(data, shift)) return false;
  if (!detail::scan_ends_cleanly(data, shift, detail::DEFAULT_MAX_TRAILING_SLACK, nullptr, mode)) return false;
  const ByteView tail = data.subspan(static_cast<std::size_t>(shift));
  // Data that fails right at the start of its scan (damage inside the first
  // scan, say) is refused before a decode starts that would have to finish.
  if (!detail::scan_start_holds(header, tail)) return false;
  std::future<DecodeOutcome> strict;
  try {
    strict = std::async(std::launch::async, [candidate = detail::candidate_bytes(header_bytes, data, shift)] {
      return decode_jpeg(candidate, DecodeMode::strict, 0, DecodeOutput::grey);
    });
  } catch (const std::system_error&) {
    return detail::shift_is_valid(header, data, shift);  // no second thread
  }
  const detail::ScanVerdict verdict = detail::judge_scan(header, tail);
  // The start check, for a scan that fits exactly (nothing else holds).
  detail::StartVerdict start = detail::StartVerdict::not_judged;
  if (verdict.valid && verdict.exact_fit && !header.progressive() && header.layout())
    start = detail::StartCheck(*header.layout(), data).judge(shift);
  return detail::full_repair_holds(header, shift, strict.get(), verdict, start);
}

// How far past the start of the clean stretch the scan may begin: the
// random bytes in front of it hold a marker-like pair about every 270 bytes.
constexpr std::int64_t WHOLE_HEADER_WINDOW = 4096;

// The scan header the standard encoders write: components 1, 2, 3 (or 1
// alone), tables 0 for the first and 1 for the others.
detail::HeaderParts standard_scan(int components) {
  detail::HeaderParts parts;
  detail::ScanHeader scan;
  for (int i = 0; i < components; ++i) {
    const auto table = static_cast<std::uint8_t>(i == 0 ? 0 : 1);
    scan.components.push_back(detail::ScanComponent{static_cast<std::uint8_t>(i + 1), table, table});
  }
  parts.scan = scan;
  detail::fill_standard_huffman_tables(parts);
  return parts;
}

// Where the scan may begin at the earliest: past every fill of zero bytes
// that reaches into the first WHOLE_HEADER_WINDOW bytes from `begin`. Zero
// bits are codes of the standard tables (a block of 63 coefficients of -1,
// without end), so a start anywhere in a zeroed header decodes, falls into
// step with the scan behind it and passes for the picture's first rows; no
// photo's scan holds such blocks, let alone a run of them, so its first MCU
// lies behind the fill (its last bytes stay candidates, for a scan whose
// first bits are zero).
std::int64_t first_start_past_zero_fill(ByteView data, std::int64_t begin, std::int64_t end) {
  const auto is_zero_fill = [&](const detail::Span& span) {
    const auto first = data.begin() + (span.start - 1);
    return std::all_of(first, data.begin() + span.end, [](std::uint8_t b) { return b == 0; });
  };
  for (const detail::Span& span : detail::find_repeating_run_spans(data.first(static_cast<std::size_t>(end)), end)) {
    if (span.start - 1 >= begin + WHOLE_HEADER_WINDOW) break;
    if (span.end > begin && is_zero_fill(span)) begin = span.end;
  }
  return begin;
}

// True when the file begins with an SOI whose marker walk reaches the scan
// header of `candidate` with every segment whole.
bool own_bytes_reach_scan(ByteView data, const detail::SurvivingHeader& candidate) {
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  const detail::SegmentIndex index = detail::index_segments(data.first(static_cast<std::size_t>(candidate.scan_start)));
  return !index.cut_off && index.sos && static_cast<std::int64_t>(*index.sos) == candidate.scan_offset;
}

// Every header part lost: the scan's data is the clean stretch that ends at
// the file's EOI, and it begins at one of its first few thousand bytes. The
// first start from which a sampling decodes the stretch with the standard
// tables gives the sampling, the restart interval, the width and (up to the
// MCUs read out of step at its start) the height; the search then finds the
// true start for a header of that shape, and the quality is estimated from
// the decode there.
std::optional<OwnHeader> infer_whole_header(ByteView data, const StopFlag& stop_flag) {
  const detail::FfPositions ff = detail::find_ff_positions(data);
  const auto stretch = detail::find_clean_stretch(data, ff, stop_flag);
  if (!stretch) return std::nullopt;
  const std::int64_t begin = first_start_past_zero_fill(data, stretch->begin, stretch->eoi);
  const std::int64_t window_end = std::min(stretch->eoi, begin + WHOLE_HEADER_WINDOW);
  if (begin >= window_end) return std::nullopt;
  // Restart markers, looked for behind the bytes where the scan may begin:
  // the random bytes in front of it can hold a restart-like pair.
  const bool markers = detail::scan_has_restart_markers(data, window_end < stretch->eoi ? window_end : begin);
  std::optional<detail::SamplingFit> fit;
  detail::HeaderParts parts;
  std::int64_t fit_start = begin;
  const detail::HeaderParts colour = standard_scan(3);
  const detail::HeaderParts grey = standard_scan(1);
  const detail::SamplingTrials colour_trials(colour);
  const detail::SamplingTrials grey_trials(grey);
  for (; fit_start < window_end && !fit; ++fit_start) {
    if (stop_flag && stop_flag()) return std::nullopt;
    if ((fit = detail::fit_sampling(data, fit_start, colour_trials, markers ? -1 : 0, stop_flag))) parts = colour;
    else if ((fit = detail::fit_sampling(data, fit_start, grey_trials, markers ? -1 : 0, stop_flag))) parts = grey;
  }
  if (!fit) return std::nullopt;
  --fit_start;
  OwnHeader found;
  detail::InferenceReport& report = found.rebuilt;
  const detail::SamplingCandidate sampling = fit->sampling;
  const detail::ScanTrial& first = fit->trial;
  report.estimated.push_back("Huffman tables (the standard ones)");
  report.sampling = std::string(sampling.name);
  report.estimated.push_back("sampling " + *report.sampling);

  int restart = 0;
  std::int64_t mcus = first.mcus();
  if (markers) {
    const auto interval = detail::restart_interval_of(first, false);
    if (!interval) return std::nullopt;
    restart = *interval;
    // The first interval was read from a start out of step.
    mcus += restart - first.interval_mcus.front();
  }
  const auto mcus_per_line = detail::estimate_mcus_per_line(
      first, sampling.h, sampling.v, detail::ijg_scaled_quant(detail::annex_k_luminance_quant(), 90));
  if (!mcus_per_line || *mcus_per_line <= 0) return std::nullopt;
  const std::int64_t rows = (mcus + *mcus_per_line / 2) / *mcus_per_line;
  const std::int64_t width = *mcus_per_line * 8 * sampling.h;
  if (width > 65535 || rows <= 0) return std::nullopt;
  parts.restart_interval = restart;

  // The true start among the starts that decode into the same picture.
  const std::int64_t height = rows * 8 * sampling.v;
  if (height > 65535) return std::nullopt;
  parts.frame = detail::frame_for(sampling, *parts.scan, static_cast<int>(width), static_cast<int>(height));
  const auto shape = detail::JpegLayout::try_build(detail::assemble_header(parts));
  if (!shape) return std::nullopt;
  const auto shift = detail::first_mcu_start(data, *shape, restart, first, fit_start, begin, window_end,
                                             *mcus_per_line, rows * *mcus_per_line, stop_flag);
  if (!shift) return std::nullopt;
  report.width = static_cast<int>(width);
  report.height = static_cast<int>(height);
  report.estimated.push_back("size " + std::to_string(width) + " x " + std::to_string(height));
  if (restart > 0) {
    report.restart_interval = restart;
    report.estimated.push_back("restart interval " + std::to_string(restart));
  }

  // The quality from the decode at the true start.
  const auto layout = detail::JpegLayout::try_build(detail::assemble_header(parts));
  if (!layout) return std::nullopt;
  const detail::ScanTrial at_start = detail::trial_decode(data, *shift, *layout, restart,
                                                          std::numeric_limits<std::int64_t>::max(), true);
  if (!at_start.complete) return std::nullopt;
  const auto quality = detail::estimate_quality(at_start, sampling, layout->mcus_per_line, sampling.components == 3);
  if (!quality) return std::nullopt;
  detail::set_estimated_quant(parts, *quality, report);
  found.parts = std::move(parts);
  found.shift = *shift;
  found.header = detail::assemble_header(found.parts);
  if (!detail::shift_is_valid(found.header, data, found.shift)) return std::nullopt;
  return found;
}

}  // namespace

std::optional<OwnHeader> find_own_header(ByteView corrupted, const OwnHeaderOptions& options,
                                         const StopFlag& stop_flag) {
  try {
    const std::int64_t limit = std::min<std::int64_t>(DEFAULT_MAX_SHIFT, static_cast<std::int64_t>(corrupted.size()));
    const auto ref = reference_parts(options.reference);
    for (detail::SurvivingHeader& candidate : detail::salvage_surviving_headers(corrupted, limit)) {
      if (stop_flag && stop_flag()) return std::nullopt;
      OwnHeader found;
      found.parts = std::move(candidate.parts);
      found.shift = candidate.scan_start;
      found.rebuilt.salvaged = detail::describe_parts(found.parts);
      detail::HeaderParts& parts = found.parts;
      // No DRI survived: the scan's own restart markers say whether one was
      // lost; without markers there is no interval to find.
      if (!parts.restart_interval && !detail::scan_has_restart_markers(corrupted, found.shift)) {
        parts.restart_interval = 0;
      } else if (!parts.restart_interval && ref && ref->restart_interval) {
        parts.restart_interval = ref->restart_interval;
        found.rebuilt.from_reference.push_back("restart interval");
      }
      if (ref) fill_from_reference(parts, *ref, found.rebuilt.from_reference);
      if (!detail::missing_parts(parts).none() || !parts.restart_interval) {
        if (!options.estimate_missing) continue;
        auto inferred = detail::infer_missing_parts(corrupted, parts, found.shift, stop_flag);
        if (!inferred) continue;
        parts = std::move(inferred->parts);
        const auto salvaged = std::move(found.rebuilt.salvaged);
        const auto from_reference = std::move(found.rebuilt.from_reference);
        found.rebuilt = std::move(inferred->report);
        found.rebuilt.salvaged = salvaged;
        found.rebuilt.from_reference = from_reference;
      }
      // A header that survived whole from the file's SOI is kept byte for
      // byte: rebuilt from its parts it would lose the EXIF and the rest.
      if (found.rebuilt.from_reference.empty() && !found.estimated() && own_bytes_reach_scan(corrupted, candidate)) {
        found.header.assign(corrupted.begin(), corrupted.begin() + candidate.scan_start);
        found.whole = surviving_header_holds(found.header, corrupted, found.shift);
        if (found.whole) return found;
      }
      found.header = detail::assemble_header(parts);
      if (!surviving_header_holds(found.header, corrupted, found.shift)) continue;
      return found;
    }
    if (options.infer_whole_header) return infer_whole_header(corrupted, stop_flag);
  } catch (const std::exception&) {
    // Out of memory: no header.
  }
  return std::nullopt;
}

namespace {

// "a, b, c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + items[i];
  return out;
}

// "a, b and c".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string own_header_note(const OwnHeader& found) {
  if (found.whole)
    return "Repaired using a " + format_thousands(found.shift) + "-byte shift and the photo's own header, which survived whole.";
  std::string note = found.estimated() ? "Repaired with an estimated header using a " : "Repaired using a ";
  note += format_thousands(found.shift) + "-byte shift";
  const RebuiltHeader& r = found.rebuilt;
  if (r.salvaged.empty()) note += "; nothing of the photo's own header survived";
  else note += " and the photo's own header, rebuilt from what survived of it (" + listed(r.salvaged) + ")";
  if (!r.from_reference.empty()) note += ", with the reference photo's " + joined(r.from_reference);
  if (found.estimated()) note += "; estimated from the picture data: " + listed(r.estimated);
  return note + "; its EXIF metadata (camera, date, orientation), if it had any, was lost.";
}

namespace detail {

bool has_own_header_candidate(ByteView data) noexcept {
  const std::int64_t limit = std::min<std::int64_t>(DEFAULT_MAX_SHIFT, static_cast<std::int64_t>(data.size()));
  for (const SurvivingHeader& candidate : salvage_surviving_headers(data, limit)) {
    if (!missing_parts(candidate.parts).none()) continue;
    const WalkMode mode = candidate.parts.frame->progressive() ? WalkMode::progressive : WalkMode::sequential;
    if (scan_ends_cleanly(data, candidate.scan_start, DEFAULT_MAX_TRAILING_SLACK, nullptr, mode)) return true;
  }
  return false;
}

std::optional<Bytes> surviving_whole_header(ByteView data) noexcept {
  try {
    const std::int64_t limit = std::min<std::int64_t>(DEFAULT_MAX_SHIFT, static_cast<std::int64_t>(data.size()));
    // The main picture's header is the last one. An embedded JPEG (an EXIF
    // thumbnail) is whole: its scan walks to its EOI with the rest of the
    // file behind it; its header is no header for the damaged scan.
    const std::int64_t n = static_cast<std::int64_t>(data.size());
    std::optional<SurvivingHeader> last;
    for (SurvivingHeader& candidate : salvage_surviving_headers(data, limit)) {
      if (!missing_parts(candidate.parts).none()) continue;
      const CleanRun run = scan_clean_run(data, candidate.scan_start);
      if (run.ends_at_eoi && n - (candidate.scan_start + run.length) > DEFAULT_MAX_TRAILING_SLACK) continue;
      if (!last || candidate.scan_start > last->scan_start) last = std::move(candidate);
    }
    if (!last) return std::nullopt;
    HeaderParts& parts = last->parts;
    if (!parts.restart_interval) {
      if (scan_has_restart_markers(data, last->scan_start)) return std::nullopt;
      parts.restart_interval = 0;
    }
    return assemble_header(parts);
  } catch (const std::exception&) {
    // Out of memory: no header.
  }
  return std::nullopt;
}

std::optional<RepairResult> own_header_repair(ByteView data, const std::filesystem::path& output_path,
                                              const OwnHeaderOptions& options, const LogFn& log,
                                              const StopFlag& stop_flag) {
  const auto found = find_own_header(data, options, stop_flag);
  if (!found) return std::nullopt;
  if (log) {
    log(found->rebuilt.salvaged.empty()
            ? "Estimated the photo's whole header from its picture data: " + listed(found->rebuilt.estimated)
            : "Rebuilt the photo's own header from its surviving segments: " + listed(found->rebuilt.salvaged));
  }
  write_file_atomic(output_path, candidate_bytes(found->header, data, found->shift));
  RepairResult result;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = found->shift;
  result.notes.push_back(own_header_note(*found));
  result.rebuilt_header = found->rebuilt;
  return result;
}

}  // namespace detail

RepairResult repair_with_own_header(const std::filesystem::path& corrupted_path,
                                    const std::filesystem::path& output_path,
                                    const OwnHeaderOptions& options, const LogFn& log,
                                    const StopFlag& stop_flag) {
  refuse_to_overwrite_input(corrupted_path, output_path);
  const Bytes data = read_file(corrupted_path);
  if (auto result = detail::own_header_repair(data, output_path, options, log, stop_flag)) return std::move(*result);
  RepairResult result;
  result.notes.push_back(NO_OWN_HEADER_NOTE);
  return result;
}

}  // namespace jpeg_repair
