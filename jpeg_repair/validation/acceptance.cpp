// The decode checks and the acceptance test of one shift.
//
// A shift is accepted by a chain of checks of rising cost: the marker-span
// test, the byte-stuffing walk to a genuine EOI, the complete Huffman
// decode with its exact fit (every MCU consumed exactly the scan's
// entropy-coded data; every scan of a progressive stream), a strict decode
// to the declared frame and the start check. A neighbour of the true start
// fits just as exactly, and a start inside the scan fits a shorter frame,
// so the fit alone proves nothing; the start check tells the true start
// from both. The photo statistics decide only where the start check cannot
// read the layout: the wrong starts they were meant to catch look like
// photos to them, and some genuine photos (snow, ripples, charts, small
// grey pictures) do not.
#include "jpeg_repair/validation/acceptance.hpp"

#include <memory>
#include <stdexcept>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair::detail {

Bytes candidate_bytes(ByteView header, ByteView corrupted, std::int64_t shift) {
  if (shift < 0) throw std::invalid_argument("negative shift");
  const auto size = static_cast<std::int64_t>(corrupted.size());
  const ByteView tail = shift >= size ? ByteView{} : corrupted.subspan(static_cast<std::size_t>(shift));
  Bytes out;
  out.reserve(header.size() + tail.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

bool try_decode(ByteView data, bool strict) noexcept {
  const DecodeOutcome outcome = decode_jpeg(data, strict ? DecodeMode::strict : DecodeMode::lenient);
  return outcome && !outcome.image->empty();
}

bool image_looks_like_photo(const Image& image, double min_std, double max_smoothness) noexcept {
  try {
    if (image.empty()) return false;
    Image storage;
    const Image* gray = &image;
    if (image.channels != 1) {
      storage = to_gray(image);
      gray = &storage;
    }
    // The variance floor comes first: a uniform image never reaches the
    // division by its std.
    if (stats::image_std(*gray) < min_std) return false;
    const std::optional<double> smooth = stats::smoothness(*gray);
    return smooth && *smooth <= max_smoothness;
  } catch (...) {
    return false;
  }
}

bool looks_like_photo(ByteView header, ByteView corrupted, std::int64_t shift, double min_std,
                      double max_smoothness) noexcept {
  try {
    const Bytes candidate = candidate_bytes(header, corrupted, shift);
    const DecodeOutcome outcome = decode_jpeg(candidate, DecodeMode::lenient);
    return outcome && image_looks_like_photo(*outcome.image, min_std, max_smoothness);
  } catch (...) {
    return false;
  }
}

bool accepted_start(bool progressive, const ScanVerdict& scan, bool looks_like_photo,
                    StartVerdict start) noexcept {
  if (!scan.valid) return false;
  if (progressive) return scan.exact_fit;
  switch (start) {
    case StartVerdict::exact_start:
      return scan.exact_fit;
    case StartVerdict::inside_scan:
    case StartVerdict::family_member:
    case StartVerdict::ambiguous:
      return false;
    case StartVerdict::not_judged:
      break;
  }
  // A layout the start check does not read: the fit and the statistics.
  return scan.exact_fit && looks_like_photo;
}

bool full_repair_holds(const HeaderInfo& header, std::int64_t shift, const DecodeOutcome& strict,
                       const ScanVerdict& verdict, StartVerdict start) noexcept {
  try {
    if (shift < 0 || shift >= DEFAULT_MAX_SHIFT) return false;
    if (!verdict.valid || !strict || strict.image->empty()) return false;
    const std::optional<std::pair<int, int>> declared = header.dimensions();
    if (!declared || strict.image->width != declared->first || strict.image->height != declared->second)
      return false;
    // A strict decode that succeeds gives the pixels a lenient one would;
    // the statistics are worked out only where they have a say.
    const bool progressive = header.progressive();
    const bool photo = start == StartVerdict::not_judged && !progressive && verdict.exact_fit &&
                       image_looks_like_photo(*strict.image);
    return accepted_start(progressive, verdict, photo, start);
  } catch (...) {
    return false;
  }
}

bool full_repair_holds_at(const HeaderInfo& header, ByteView corrupted, std::int64_t shift) noexcept {
  try {
    if (shift < 0 || shift >= DEFAULT_MAX_SHIFT) return false;
    const ByteView tail = shift >= static_cast<std::int64_t>(corrupted.size())
                              ? ByteView{}
                              : corrupted.subspan(static_cast<std::size_t>(shift));
    // The verdict first: it rejects a wrong shift in far less time than a
    // decode takes.
    const ScanVerdict verdict = judge_scan(header, tail);
    if (!verdict.valid || !verdict.exact_fit) return false;
    // The start check decodes the scan once more; it runs beside the strict
    // decode.
    std::unique_ptr<StartCheck> check;
    if (!header.progressive() && header.layout()) {
      check = std::make_unique<StartCheck>(*header.layout(), corrupted);
      check->begin(shift);
    }
    const DecodeOutcome strict = decode_jpeg(candidate_bytes(header.bytes(), corrupted, shift), DecodeMode::strict);
    const StartVerdict start = check ? check->judge(shift) : StartVerdict::not_judged;
    return full_repair_holds(header, shift, strict, verdict, start);
  } catch (...) {
    return false;
  }
}

bool shift_is_valid(const HeaderInfo& header, ByteView corrupted,
                    std::optional<std::int64_t> shift) noexcept {
  try {
    if (!shift || *shift < 0 || *shift >= DEFAULT_MAX_SHIFT) return false;
    const std::int64_t s = *shift;
    if (shift_lands_in_marker(corrupted, s)) return false;
    const FfPositions ff = find_ff_positions(corrupted);
    const WalkMode mode = walk_mode_for(header);
    if (mode == WalkMode::progressive && begins_with_segment_marker(corrupted, s)) return false;
    if (!scan_ends_cleanly(corrupted, s, DEFAULT_MAX_TRAILING_SLACK, &ff, mode)) return false;
    return full_repair_holds_at(header, corrupted, s);
  } catch (...) {
    return false;
  }
}

bool shift_is_valid(ByteView header, ByteView corrupted, std::optional<std::int64_t> shift) noexcept {
  // Nothing is parsed for a shift that cannot be tried.
  if (!shift || *shift < 0) return false;
  try {
    return shift_is_valid(HeaderInfo(header), corrupted, shift);
  } catch (...) {
    return false;
  }
}

}  // namespace jpeg_repair::detail
