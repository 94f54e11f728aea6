// Camera RAW preview recovery: the largest JPEG embedded in a RAW file is
// copied out when intact, and otherwise repaired like a photo, with shifts
// counted from the preview's SOI so that one shift serves a whole camera's
// batch.
#include "jpeg_repair/strategies/raw_preview.hpp"

#include <string>
#include <utility>

#include "jpeg_repair/batch.hpp"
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

BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         const HeaderInfo* header,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         const ResultCallback& result_callback) {
  // Each file is one repair: with the remembered shift first when there is
  // one (a remembered shift needs a header: only a repair sets it), and
  // when that does not repair it, a full search of its own.
  detail::BatchPieces pieces;
  pieces.opening_lines = [&](std::size_t i) {
    return std::vector<std::string>{"Checking " + container_paths[i].filename().string() +
                                    " for an intact embedded preview..."};
  };
  auto repair = [&](std::size_t i, const std::filesystem::path& staging,
                    std::optional<std::int64_t> shift, const LogFn& file_log,
                    const StopFlag& file_stop) {
    return detail::guard_file_work([&] {
      detail::FileOutcome outcome;
      outcome.result = repair_raw_container(container_paths[i], staging, header, shift, file_log,
                                            file_stop);
      if (outcome.result.repaired) outcome.offered_shift = outcome.result.shift_used;
      return outcome;
    });
  };
  if (header) {
    pieces.try_remembered = [&](std::size_t i, std::int64_t shift,
                                const std::filesystem::path& staging)
        -> std::optional<detail::FileOutcome> {
      detail::FileOutcome outcome = repair(i, staging, shift, {}, {});
      if (!outcome.result.repaired) return std::nullopt;
      outcome.by_remembered = true;
      return outcome;
    };
  }
  pieces.own = [&](std::size_t i, const std::filesystem::path& staging, const LogFn& file_log,
                   const StopFlag& file_stop) {
    return repair(i, staging, std::nullopt, file_log, file_stop);
  };
  // A direct extraction (shift 0) says nothing about the next file; every
  // other repair sets the shift the next file tries first.
  pieces.after = [](const detail::Remembered& before, const detail::FileOutcome& outcome) {
    const auto& shift = outcome.result.shift_used;
    return outcome.result.repaired && shift && *shift != 0 ? shift : before;
  };
  detail::BatchOutputs outputs(output_dir, container_paths);
  return detail::run_in_input_order(container_paths, outputs, pieces,
                                    {progress_callback, stop_flag, log, result_callback});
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

BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         std::optional<ByteView> header,
                                         const ProgressCallback& progress_callback,
                                         const StopFlag& stop_flag, const LogFn& log,
                                         const ResultCallback& result_callback) {
  const std::optional<HeaderInfo> info = header ? std::optional<HeaderInfo>(*header) : std::nullopt;
  return batch_repair_raw_containers(container_paths, output_dir, info ? &*info : nullptr,
                                     progress_callback, stop_flag, log, result_callback);
}

}  // namespace jpeg_repair
