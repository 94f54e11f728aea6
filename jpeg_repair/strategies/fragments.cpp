// Fragment recovery: every clean stretch of a file in file order (the
// partial-boundary search, window after window), each decoded and trimmed
// to its real rows, spliced byte for byte when one stretch holds the whole
// rest of the scan, otherwise stacked into one picture sized to the header's
// height and re-encoded.
#include "jpeg_repair/strategies/fragments.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies/partial_search.hpp"
#include "jpeg_repair/strategies/search_support.hpp"
#include "jpeg_repair/validation/acceptance.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair {

namespace detail {

// Alternates two steps on one PartialSearch: search finds the next shift at or after start, and
// walk measures how far the data stays clean from there. The window then moves past that stretch,
// so the fragments come out in file order. Both find_all_fragments and repair_multi_fragment get
// their list from here, and an empty input gives an empty list.
FragmentSearch search_fragments(const HeaderInfo& header, ByteView corrupt_data,
                                std::int64_t min_clean_run, int top_rows, double min_top_std,
                                const LogFn& log, const StopFlag& stop_flag) {
  FragmentSearch found;
  const auto n = static_cast<std::int64_t>(corrupt_data.size());
  if (n == 0) return found;
  // One precomputation serves every window: each search starts where the
  // previous fragment's clean stretch broke, and the decoded Huffman paths
  // stay valid across windows.
  PartialSearch search(header, corrupt_data, n, min_clean_run, top_rows);
  std::int64_t start = 0;
  while (start < n) {
    // A stop ends the loop but keeps what was found so far, so repair_multi_fragment still builds
    // a picture from those fragments.
    if (stop_flag && stop_flag()) break;
    const std::optional<std::int64_t> shift = search.search(start, n, min_top_std, log, stop_flag);
    if (!shift) break;
    const CleanRun run = search.walk(*shift);
    found.fragments.push_back({*shift, run.length});
    // A walk that stops at an EOI marker holds the whole rest of the scan,
    // whatever follows it (maker notes, an appended preview, a trailer).
    if (run.ends_at_eoi) break;
    // The extra one steps over the byte where the walk broke and moves start beyond the shift even
    // when the run length is 0, so the loop cannot stall on one position. A shift of 1,000 with a
    // run of 5,000 continues at 6,001.
    start = *shift + run.length + 1;
  }
  // The same search object served all windows, so this flag speaks for the whole file and tells a
  // spent budget from a search that simply found no further shift.
  found.decode_budget_spent = search.decode_budget_spent();
  return found;
}

}  // namespace detail

std::vector<Fragment> find_all_fragments(const HeaderInfo& header, ByteView corrupt_data,
                                         std::int64_t min_clean_run, int top_rows,
                                         double min_top_std, const LogFn& log,
                                         const StopFlag& stop_flag) {
  return detail::search_fragments(header, corrupt_data, min_clean_run, top_rows, min_top_std, log,
                                  stop_flag)
      .fragments;
}

namespace detail {

Image decode_fragment(ByteView header, ByteView corrupt_data, std::int64_t shift,
                      std::int64_t run_length) {
  const auto n = static_cast<std::int64_t>(corrupt_data.size());
  // Both ends are clamped into the data, so a fragment that reaches too far is shortened rather
  // than read out of bounds. With 1,000 bytes, shift 900 and run 300 give the range 900 to 1,000;
  // a negative shift starts at 0.
  const std::int64_t begin = std::clamp<std::int64_t>(shift, 0, n);
  const std::int64_t end = begin + std::clamp<std::int64_t>(run_length, 0, n - begin);
  // The slice ends where the clean run broke, which is usually before the scan is complete, so the
  // decode has to be lenient to yield a picture at all.
  DecodeOutcome decoded = decode_jpeg(header_plus(header, corrupt_data, begin, end),
                                      DecodeMode::lenient);
  // Neither merge_fragments nor repair_multi_fragment catches this, so a fragment that fails to
  // decode ends the whole merge and the error reaches their caller.
  if (!decoded) throw CodecError(decoded.error);
  if (decoded.image->channels == 3) return std::move(*decoded.image);
  return to_rgb(*decoded.image);
}

namespace {

// The rows trim_to_real_rows keeps.
int real_rows(const Image& image) {
  const std::vector<double> stds = stats::row_stds(image);
  int flat_run = 0;
  for (int y = 0; y < image.height; ++y) {
    // Only consecutive flat rows count: one row at or above the threshold resets the run, so short
    // flat bands inside a picture do not end it.
    flat_run = stds[static_cast<std::size_t>(y)] < FLAT_ROW_STD ? flat_run + 1 : 0;
    // The cut falls on the first row of the flat run, not where the run was recognised: rows 100
    // to 119 flat are noticed at y = 119, and 119 - 20 + 1 keeps 100 rows, 0 to 99. A picture flat
    // from its top would give 0, so one row is kept.
    if (flat_run == FLAT_RUN_ROWS) return std::max(y - FLAT_RUN_ROWS + 1, 1);
  }
  // A flat band at the bottom shorter than FLAT_RUN_ROWS stays in the picture.
  return image.height;
}

}  // namespace

Image trim_to_real_rows(const Image& image) {
  const int rows = real_rows(image);
  return rows == image.height ? image : crop_top_rows(image, rows);
}

std::optional<Image> stitch_pictures(const std::vector<Image>& pictures,
                                     std::optional<int> declared_height, Rgb gap_color) {
  if (pictures.empty()) return std::nullopt;
  std::int64_t real_total = 0;
  std::int64_t width = 0;
  for (const Image& picture : pictures) {
    // Summed in 64 bits, since many fragments together can exceed an int even though each height
    // fits one.
    real_total += picture.height;
    width = std::max<std::int64_t>(width, picture.width);
  }
  const auto n_gaps = static_cast<std::int64_t>(pictures.size()) - 1;
  // Pictures that together reach or exceed the declared height leave nothing missing, and so does
  // an unknown height; they are then stacked without gaps.
  const std::int64_t missing =
      declared_height ? std::max<std::int64_t>(*declared_height - real_total, 0) : 0;
  // Heights 300, 200 and 250 against a declared 1,000 leave 250 missing rows, so the two gaps get
  // 125 each. With 255 missing each gap gets 127, and the canvas ends one row short of the
  // declared height.
  const std::int64_t gap_each = n_gaps > 0 ? missing / n_gaps : 0;
  const std::int64_t height = real_total + gap_each * n_gaps;
  // Has to come before make_canvas, because the height is narrowed to int there and the memory is
  // allocated. The 3 is the bytes per RGB pixel.
  if (height > std::numeric_limits<int>::max() || width * height * 3 > MAX_DECODE_BYTES)
    throw CodecError("The stitched picture would be too large to hold in memory.");
  Image canvas = make_canvas(static_cast<int>(width), static_cast<int>(height), gap_color);
  std::int64_t y = 0;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const Image& picture = pictures[i];
    // The canvas is RGB, so pictures with another channel count are converted first. A picture 600
    // wide on a canvas 800 wide starts at x = 100.
    paste(canvas, picture.channels == 3 ? picture : to_rgb(picture),
          static_cast<int>((width - picture.width) / 2), static_cast<int>(y));
    y += picture.height;
    // Gaps lie only between pictures; one after the last would run past the height computed above.
    if (i + 1 < pictures.size()) y += gap_each;
  }
  return canvas;
}

}  // namespace detail

std::optional<Image> merge_fragments(const HeaderInfo& header, ByteView corrupt_data,
                                     const std::vector<Fragment>& fragments, Rgb gap_color) {
  std::vector<Image> pictures;
  for (const Fragment& fragment : fragments) {
    Image picture =
        detail::decode_fragment(header.bytes(), corrupt_data, fragment.shift, fragment.run_length);
    // Trimmed in place: a decoded picture is the whole declared frame.
    const int rows = detail::real_rows(picture);
    // Rows are stored top to bottom, so shortening the buffer drops the lowest ones. The height
    // must be changed with it, or the picture would claim rows its buffer no longer holds.
    picture.pixels.resize(static_cast<std::size_t>(picture.stride() * rows));
    picture.height = rows;
    if (!picture.empty()) pictures.push_back(std::move(picture));
  }
  // One picture is its own canvas: no gaps, not extended to the height.
  if (pictures.size() == 1) return std::move(pictures.front());
  std::optional<int> declared;
  // A header height of 0 counts as unknown, and the pictures are then stacked without gaps.
  if (const auto dims = header.dimensions(); dims && dims->second > 0) declared = dims->second;
  return detail::stitch_pictures(pictures, declared, gap_color);
}

RepairResult repair_multi_fragment(const HeaderInfo& header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::int64_t min_clean_run, const LogFn& log,
                                   const StopFlag& stop_flag) {
  const Bytes data = read_file(corrupted_path);
  // The fragments hold only offsets and lengths, so data must stay unchanged until the splice or
  // merge has read from it. The 64 and 12.0 match the defaults of find_all_fragments.
  const detail::FragmentSearch found =
      detail::search_fragments(header, data, min_clean_run, 64, 12.0, log, stop_flag);
  const std::vector<Fragment>& fragments = found.fragments;
  RepairResult result;
  if (fragments.empty()) {
    result.notes.push_back(
        found.decode_budget_spent
            ? "No recoverable fragment found in the part of this file that was searched: the "
              "search ends after " + format_thousands(detail::MAX_SEARCH_DECODES) +
                  " positions that decode without fitting, the limit for one file."
            : "No recoverable fragment found anywhere in this file, including partial recovery.");
    return result;
  }
  const std::int64_t first = fragments.front().shift;
  // A Fragment does not record how its walk ended, so the walk is repeated here to learn whether
  // it stopped at an EOI. The full-repair check runs only for a single fragment that did.
  if (fragments.size() == 1 &&
      detail::scan_clean_run(data, first, nullptr, detail::walk_mode_for(header)).ends_at_eoi &&
      detail::full_repair_holds_at(header, data, first)) {
    // The whole rest of the scan survived and holds as a full repair: splice
    // it byte for byte, with whatever follows the EOI. A fragment that does
    // not hold (too far into the file for a header's bytes, another frame)
    // is stitched like any other fragment.
    refuse_to_overwrite_input(corrupted_path, output_path);
    write_file_atomic(output_path, detail::candidate_bytes(header.bytes(), data, first));
    result.repaired = true;
    result.output_path = output_path;
    result.shift_used = first;
    result.notes.push_back("Repaired using a " + format_thousands(first) +
                           "-byte shift (byte-for-byte splice, no recompression).");
    return result;
  }
  // Each fragment decodes to the whole declared picture, trimmed, and the
  // canvas holds one more.
  if (!detail::picture_fits(header, static_cast<std::int64_t>(data.size()), 3)) {
    result.notes.push_back("Found fragment boundaries, but they were not stitched. " +
                           detail::picture_too_large_note(header, static_cast<std::int64_t>(data.size())));
    return result;
  }
  // Uses the default gap colour, which is the gray that the note below mentions.
  const std::optional<Image> canvas = merge_fragments(header, data, fragments);
  if (!canvas) {
    result.notes.push_back("Found fragment boundaries but none decoded to a usable image.");
    return result;
  }
  // Each of the two ways to write a file makes this check first, so that the output cannot replace
  // the damaged input.
  refuse_to_overwrite_input(corrupted_path, output_path);
  write_file_atomic(output_path, encode_jpeg(*canvas, 95));
  result.repaired = true;
  result.output_path = output_path;
  result.shift_used = first;
  // A single fragment gets here when its walk broke before an EOI or the byte splice did not hold.
  if (fragments.size() == 1) {
    result.notes.push_back(
        "Only one recoverable fragment (top portion, " + format_thousands(first) +
        "-byte boundary) was found -- everything below it is genuinely unrecoverable from this "
        "file alone. This portion was re-encoded and will look slightly softer than the original.");
  } else {
    std::string offsets;
    for (const Fragment& fragment : fragments) {
      if (!offsets.empty()) offsets += ", ";
      offsets += format_thousands(fragment.shift);
    }
    result.notes.push_back(
        "Reconstructed from " + std::to_string(fragments.size()) +
        " recovered fragments at byte offsets " + offsets +
        ", stacked with a gray gap sized to the photo's real height. Fragments after the first "
        "are NOT verified for exact vertical position -- only their file order is known, and the "
        "whole image was re-encoded to stitch them together, so it will look slightly softer "
        "than the original. Please open and check this result before trusting it.");
  }
  if (found.decode_budget_spent) {
    result.notes.push_back("The search for further fragments stopped after " +
                           format_thousands(detail::MAX_SEARCH_DECODES) +
                           " positions that decode without fitting, the limit for one file: the "
                           "rest of the file was not searched.");
  }
  return result;
}

std::vector<Fragment> find_all_fragments(ByteView header, ByteView corrupt_data,
                                         std::int64_t min_clean_run, int top_rows,
                                         double min_top_std, const LogFn& log,
                                         const StopFlag& stop_flag) {
  // The ByteView overloads parse the header once and pass it on. The temporary HeaderInfo lasts
  // until the call returns, and the result holds plain numbers that do not refer to it.
  return find_all_fragments(HeaderInfo(header), corrupt_data, min_clean_run, top_rows, min_top_std,
                            log, stop_flag);
}

std::optional<Image> merge_fragments(ByteView header, ByteView corrupt_data,
                                     const std::vector<Fragment>& fragments, Rgb gap_color) {
  return merge_fragments(HeaderInfo(header), corrupt_data, fragments, gap_color);
}

RepairResult repair_multi_fragment(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::int64_t min_clean_run, const LogFn& log,
                                   const StopFlag& stop_flag) {
  return repair_multi_fragment(HeaderInfo(header), corrupted_path, output_path, min_clean_run, log,
                               stop_flag);
}

}  // namespace jpeg_repair
