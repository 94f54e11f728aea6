// Single-file repair with a header: the full search (with the height sweep
// when allowed) or a given shift, the acceptance check, and the header and
// data written byte for byte.
#include "jpeg_repair/strategies/single_file.hpp"

#include <algorithm>
#include <utility>

#include "jpeg_repair/strategies/full_search.hpp"
#include "jpeg_repair/validation/acceptance.hpp"

namespace jpeg_repair {

namespace {

const char* const SEARCH_FAILURE_NOTE =
    "Could not find a byte offset that decodes as a valid JPEG using this header. If using a "
    "reference photo, try a different one from the same camera/app -- ideally the same "
    "resolution and settings. If using the no-reference option, double check the "
    "width/height, or the original encoder may have used custom Huffman tables this can't "
    "reproduce.";

const char* const PROGRESSIVE_CAUTION =
    "This is a progressive JPEG -- automatic matching is less reliable for these (common for "
    "photos re-saved by messaging apps). Please open the repaired photo and check it actually "
    "looks right before trusting it.";

}  // namespace

// A given shift skips both searches and goes straight to the acceptance check; without one, the
// search and then the sweep try to supply it. Both failure returns come before the write, so a
// failed repair leaves the output path untouched.
RepairResult repair_with_reference(const HeaderInfo& header,
                                   const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::optional<std::int64_t> shift, const LogFn& log,
                                   const StopFlag& stop_flag, bool height_sweep) {
  refuse_to_overwrite_input(corrupted_path, output_path);
  const Bytes data = read_file(corrupted_path);
  // Declared out here because header_in_use may refer to it until the end of the function.
  std::optional<HeaderInfo> swept_header;  // another height's header, when only it fits

  if (!shift) {
    // Candidates stop at the end of the data, so a file shorter than DEFAULT_MAX_SHIFT is searched
    // over its own length, and an empty one has a limit of 0.
    const std::int64_t limit =
        std::min<std::int64_t>(DEFAULT_MAX_SHIFT, static_cast<std::int64_t>(data.size()));
    // One precomputation serves the search and every attempt of the sweep.
    detail::SearchPrecomputation pre(data, limit);
    shift = detail::find_best_shift_in(header, pre, log, stop_flag);
    // The sweep runs only after the caller's own header found nothing. It draws on the same `pre`,
    // so decodes the first search took from the budget are not given back.
    if (!shift && height_sweep) {
      if (auto swept =
              detail::find_best_shift_with_height_sweep_in(header, pre, 16, 25, log, stop_flag)) {
        shift = swept->shift;
        swept_header = std::move(swept->header);
      }
    }
    if (!shift) {
      RepairResult result;
      result.notes.push_back(SEARCH_FAILURE_NOTE);
      return result;
    }
  }
  // Both operands are lvalues, so this binds without copying. From here on use this header: the
  // shift was found for it and may not fit the caller's.
  const HeaderInfo& header_in_use = swept_header ? *swept_header : header;

  // Found and given shifts alike must pass here. On refusal the result still carries the shift,
  // unlike after a failed search.
  if (!detail::shift_is_valid(header_in_use, data, shift)) {
    RepairResult result;
    result.shift_used = shift;
    result.notes.push_back("Shift " + format_thousands(*shift) + " did not produce a valid image.");
    return result;
  }

  const Bytes repaired = detail::candidate_bytes(header_in_use.bytes(), data, *shift);
  write_file_atomic(output_path, repaired);

  RepairResult result;
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = shift;
  result.notes.push_back(full_repair_note(*shift, header_in_use, header));
  if (header_in_use.progressive()) result.notes.push_back(PROGRESSIVE_CAUTION);
  return result;
}

RepairResult repair_with_reference(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::optional<std::int64_t> shift, const LogFn& log,
                                   const StopFlag& stop_flag, bool height_sweep) {
  // The temporary HeaderInfo lives until the call returns, long enough for the reference
  // parameter.
  return repair_with_reference(HeaderInfo(header), corrupted_path, output_path, shift, log,
                               stop_flag, height_sweep);
}

}  // namespace jpeg_repair
