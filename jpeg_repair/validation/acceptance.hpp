// Decode checks and the acceptance of a shift: the candidate bytes (header
// plus data from the shift), the strict and lenient decode checks, the
// photo statistics, and the chain of checks that accepts or refuses one
// shift for a header.
#pragma once

#include <cstdint>
#include <optional>

#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"
#include "jpeg_repair/validation/start_check.hpp"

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
