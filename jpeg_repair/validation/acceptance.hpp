// Decode checks and the acceptance of a shift: the candidate bytes (header
// plus data from the shift), the strict and lenient decode checks, the
// photo statistics, and the chain of checks that accepts or refuses one
// shift for a header.
#pragma once

#include <cstdint>
#include <optional>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"
#include "jpeg_repair/validation/start_check.hpp"

namespace jpeg_repair {

// The search's limit for a header's bytes: the full search tries the shifts
// below it, and no full repair skips more bytes than a header could hold.
inline constexpr std::int64_t DEFAULT_MAX_SHIFT = 262144;

}  // namespace jpeg_repair

namespace jpeg_repair::detail {

inline constexpr double DEFAULT_MIN_STD = 12.0;
inline constexpr double DEFAULT_MAX_SMOOTHNESS = 0.025;

// Header bytes followed by the damaged data from `shift` to its end.
Bytes candidate_bytes(ByteView header, ByteView corrupted, std::int64_t shift);

bool try_decode(ByteView data, bool strict = false) noexcept;

// The statistics test over an already decoded image (grey or RGB).
bool image_looks_like_photo(const Image& image, double min_std = DEFAULT_MIN_STD,
                            double max_smoothness = DEFAULT_MAX_SMOOTHNESS) noexcept;

bool looks_like_photo(ByteView header, ByteView corrupted, std::int64_t shift,
                      double min_std = DEFAULT_MIN_STD,
                      double max_smoothness = DEFAULT_MAX_SMOOTHNESS) noexcept;

// What every full repair claims of its shift, whichever road found it (the
// full search, a remembered or explicit shift, a fragment that runs to the
// EOI, a RAW preview): the shift is within the search's limit, the bytes it
// writes decode strictly to the frame the header declares, the scan data
// from the shift is valid (every MCU; every scan of a progressive stream)
// and fits it exactly, and the start is the scan's first MCU (see
// accepted_start). Given the strict decode of the candidate bytes, the
// verdict on the data from the shift and the start check's verdict on the
// shift; the walk and span tests come before it.
bool full_repair_holds(const HeaderInfo& header, std::int64_t shift, const DecodeOutcome& strict,
                       const ScanVerdict& verdict, StartVerdict start) noexcept;
// The same with the verdict, the start check and the strict decode worked
// out here.
bool full_repair_holds_at(const HeaderInfo& header, ByteView corrupted, std::int64_t shift) noexcept;

// The whole acceptance test of one shift: the marker-span test, the walk to
// a genuine EOI, then full_repair_holds. Every road that writes "Repaired
// using a ... shift" passes it or full_repair_holds.
bool shift_is_valid(const HeaderInfo& header, ByteView corrupted,
                    std::optional<std::int64_t> shift) noexcept;
bool shift_is_valid(ByteView header, ByteView corrupted,
                    std::optional<std::int64_t> shift) noexcept;

// The last word on a candidate that walks cleanly to its EOI and decodes
// strictly, from its Huffman verdict and (for a sequential header) the
// start check. Every road that reports a full repair asks it, so all of
// them agree on the same start: the scan must fit its data exactly (for a
// progressive header its first scan), and a sequential scan must start at
// its first MCU and be the best start of its family. Only for a layout the
// start check does not read do the photo statistics still have a say.
bool accepted_start(bool progressive, const ScanVerdict& scan, bool looks_like_photo,
                    StartVerdict start) noexcept;


}  // namespace jpeg_repair::detail
