// Repair with the photo's own surviving header segments.
#include "jpeg_repair/strategies/own_header.hpp"

#include <cstring>

#include "jpeg_repair/header/inference.hpp"
#include "jpeg_repair/header/salvage.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"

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

}  // namespace


std::optional<OwnHeader> find_own_header(ByteView corrupted, std::optional<ByteView> reference,
                                         const StopFlag& stop_flag) {
  try {
    const std::int64_t limit = std::min<std::int64_t>(DEFAULT_MAX_SHIFT, static_cast<std::int64_t>(corrupted.size()));
    const auto ref = reference_parts(reference);
    for (detail::SurvivingHeader& candidate : detail::salvage_surviving_headers(corrupted, limit)) {
      if (stop_flag && stop_flag()) return std::nullopt;
      OwnHeader found;
      found.parts = std::move(candidate.parts);
      found.shift = candidate.scan_start;
      found.salvaged = detail::describe_parts(found.parts);
      detail::HeaderParts& parts = found.parts;
      // No DRI survived: the scan's own restart markers say whether one was
      // lost; without markers there is no interval to find.
      if (!parts.restart_interval && !detail::scan_has_restart_markers(corrupted, found.shift)) {
        parts.restart_interval = 0;
      } else if (!parts.restart_interval && ref && ref->restart_interval) {
        parts.restart_interval = ref->restart_interval;
        found.from_reference.push_back("restart interval");
      }
      if (ref) fill_from_reference(parts, *ref, found.from_reference);
      if (!detail::missing_parts(parts).none() || !parts.restart_interval) {
        auto inferred = detail::infer_missing_parts(corrupted, parts, found.shift, stop_flag);
        if (!inferred) continue;
        parts = std::move(inferred->parts);
        found.inferred = std::move(inferred->report);
      }
      found.header = detail::assemble_header(parts);
      if (!detail::shift_is_valid(found.header, corrupted, found.shift)) continue;
      return found;
    }
  } catch (const std::exception&) {
    // Out of memory: no header.
  }
  return std::nullopt;
}

namespace {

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
  std::string note = found.estimated() ? "Repaired with an estimated header using a " : "Repaired using a ";
  note += format_thousands(found.shift) + "-byte shift and the photo's own header, rebuilt from what survived of it (" +
          found.salvaged + ")";
  if (!found.from_reference.empty()) note += ", with the reference photo's " + joined(found.from_reference);
  if (found.estimated()) note += "; estimated from the picture data: " + joined(found.inferred.estimated);
  return note + "; its EXIF metadata (camera, date, orientation), if it had any, was lost.";
}

RepairResult repair_with_own_header(const std::filesystem::path& corrupted_path,
                                    const std::filesystem::path& output_path,
                                    std::optional<ByteView> reference, const LogFn& log,
                                    const StopFlag& stop_flag) {
  refuse_to_overwrite_input(corrupted_path, output_path);
  const Bytes data = read_file(corrupted_path);
  RepairResult result;
  const auto found = find_own_header(data, reference, stop_flag);
  if (!found) {
    result.notes.push_back("No usable header survives in this file.");
    return result;
  }
  if (log) log("Rebuilt the photo's own header from its surviving segments: " + found->salvaged);
  write_file_atomic(output_path, detail::candidate_bytes(found->header, data, found->shift));
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = found->shift;
  result.notes.push_back(own_header_note(*found));
  return result;
}

}  // namespace jpeg_repair
