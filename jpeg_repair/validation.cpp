// Offset validation: the entropy-data walks and excluded spans, the Huffman
// scan validator, and the decode checks that decide whether a shift is
// accepted.
#include "jpeg_repair/validation.hpp"

#include <stdexcept>

namespace jpeg_repair {

// ===== Entropy-data walks and excluded spans ===============================

namespace detail {
WalkMode walk_mode_for(ByteView) { throw std::logic_error("not implemented: walk_mode_for"); }
FfPositions find_ff_positions(ByteView) { throw std::logic_error("not implemented: find_ff_positions"); }
bool scan_ends_cleanly(ByteView, std::int64_t, std::int64_t, const FfPositions*, WalkMode) noexcept { return false; }
CleanRun scan_clean_run(ByteView, std::int64_t, const FfPositions*, WalkMode) noexcept { return {}; }
std::int64_t scan_clean_run_length(ByteView, std::int64_t, const FfPositions*, WalkMode) noexcept { return 0; }
SpanList find_marker_spans(ByteView, std::int64_t) noexcept { return {}; }
bool shift_lands_in_marker(ByteView, std::int64_t, const SpanList*) noexcept { return false; }
bool is_degenerate_run(ByteView) noexcept { return false; }
SpanList find_degenerate_gap_spans(ByteView, const FfPositions&, std::int64_t) noexcept { return {}; }
bool shift_in_degenerate_gap(ByteView, std::int64_t, const FfPositions&, const SpanList*, std::optional<std::int64_t>) noexcept { return false; }
bool marker_span_excludes(const SpanList&, std::int64_t) noexcept { return false; }
bool gap_span_excludes(const SpanList&, std::int64_t) noexcept { return false; }
}  // namespace detail

// ===== Huffman scan validator ==============================================

bool huffman_scan_is_valid(ByteView, ByteView, std::optional<std::int64_t>, const detail::JpegLayout*) noexcept { return false; }

namespace detail {
Bytes destuff_no_restart(ByteView) { throw std::logic_error("not implemented: destuff_no_restart"); }
bool fast_validate_no_restart(ByteView, const std::vector<ScanComponent>&, const std::map<int, FrameComponent>&,
                              const std::map<int, FastLookupTable>&, const std::map<int, FastLookupTable>&,
                              std::int64_t) noexcept { return false; }
ScanVerdict judge_scan(ByteView, ByteView, const JpegLayout*) noexcept { return {}; }
bool scan_fits_exactly(ByteView, ByteView, const JpegLayout*) noexcept { return false; }
struct ScanJudge::Impl {};
ScanJudge::ScanJudge(ByteView, const JpegLayout*, ByteView) : impl_(new Impl) {}
ScanJudge::~ScanJudge() { delete impl_; }
ScanVerdict ScanJudge::judge(std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>) noexcept { return {}; }
}  // namespace detail

// ===== Decode checks and shift acceptance ==================================

namespace detail {
Bytes candidate_bytes(ByteView, ByteView, std::int64_t) { throw std::logic_error("not implemented: candidate_bytes"); }
bool try_decode(ByteView, bool) noexcept { return false; }
bool image_looks_like_photo(const Image&, double, double) noexcept { return false; }
bool looks_like_photo(ByteView, ByteView, std::int64_t, double, double) noexcept { return false; }
bool shift_is_valid(ByteView, ByteView, std::optional<std::int64_t>) noexcept { return false; }
}  // namespace detail

}  // namespace jpeg_repair
