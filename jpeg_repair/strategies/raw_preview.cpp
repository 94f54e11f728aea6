// Camera RAW preview recovery: the largest JPEG embedded in a RAW file is
// copied out when intact, and otherwise repaired like a photo, with shifts
// counted from the preview's SOI so that one shift serves a whole camera's
// batch.
#include "jpeg_repair/strategies/raw_preview.hpp"

#include <string>
#include <utility>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies/full_search.hpp"
#include "jpeg_repair/validation/acceptance.hpp"

namespace jpeg_repair {

namespace {

RepairResult raw_result(bool repaired, std::optional<std::filesystem::path> output_path,
                        std::optional<std::int64_t> shift, std::string note) {
  RepairResult result;
  result.repaired = repaired;
  result.output_path = std::move(output_path);
  result.shift_used = shift;
  result.notes.push_back(std::move(note));
  return result;
}

}  // namespace

RepairResult repair_raw_container(const std::filesystem::path& container_path,
                                  const std::filesystem::path& output_path,
                                  const HeaderInfo* header, std::optional<std::int64_t> shift,
                                  const LogFn& log, const StopFlag& stop_flag) {
  refuse_to_overwrite_input(container_path, output_path);
  const Bytes data = read_file(container_path);
  const std::optional<EmbeddedSpan> span = find_largest_embedded_jpeg(data);
  if (!span) {
    return raw_result(false, std::nullopt, std::nullopt,
                      "No embedded JPEG preview found in this file.");
  }
  const ByteView file(data);
  const ByteView preview = file.subspan(static_cast<std::size_t>(span->start),
                                        static_cast<std::size_t>(span->length()));
  // The free path first: most previews sit far enough into the file to
  // survive an attack on its start, and then they are copied unchanged.
  if (detail::try_decode(preview, true)) {
    write_file_atomic(output_path, preview);
    return raw_result(true, output_path, 0,
                      "The embedded preview photo was already intact -- extracted directly, no "
                      "repair needed.");
  }
  if (!header) {
    return raw_result(false, std::nullopt, std::nullopt,
                      "The embedded preview itself is damaged and needs repairing, which requires "
                      "a reference RAW file (same camera) or the no-reference option -- provide "
                      "one and try again.");
  }
  // Shifts count from the preview's SOI, so one batch's shift fits every
  // file of a camera wherever its preview lies.
  const ByteView damaged = file.subspan(static_cast<std::size_t>(span->start));
  if (!shift) {
    // A searched shift has passed every acceptance check on the way.
    const auto found = find_best_shift(*header, damaged, DEFAULT_MAX_SHIFT, log, stop_flag);
    if (!found) {
      return raw_result(false, std::nullopt, std::nullopt,
                        "Could not find a byte offset that repairs the embedded preview using "
                        "this header.");
    }
    shift = found;
  } else if (!detail::shift_is_valid(*header, damaged, shift)) {
    return raw_result(false, std::nullopt, shift,
                      "Shift " + format_thousands(*shift) + " did not produce a valid image.");
  }
  write_file_atomic(output_path,
                    [&] { return detail::candidate_bytes(header->bytes(), damaged, *shift); });
  return raw_result(true, output_path, shift,
                    "Repaired the embedded preview using a " + format_thousands(*shift) +
                        "-byte shift.");
}

RepairResult repair_raw_container(const std::filesystem::path& container_path,
                                  const std::filesystem::path& output_path,
                                  std::optional<ByteView> header,
                                  std::optional<std::int64_t> shift, const LogFn& log,
                                  const StopFlag& stop_flag) {
  const std::optional<HeaderInfo> info = header ? std::optional<HeaderInfo>(*header) : std::nullopt;
  return repair_raw_container(container_path, output_path, info ? &*info : nullptr, shift, log,
                              stop_flag);
}

}  // namespace jpeg_repair
