// Decode checks and the acceptance of a shift: the candidate bytes (header
// plus data from the shift), the strict and lenient decode checks, the
// photo statistics, and the chain of checks that accepts or refuses one
// shift for a header.
#pragma once

#include <cstdint>
#include <optional>

#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"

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


}  // namespace jpeg_repair::detail
