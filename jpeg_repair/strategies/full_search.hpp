// The full-repair search: the earliest shift whose data is the complete scan
// of the header, and the sweep over nearby heights when the declared one
// fits no shift.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/strategies/search_support.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/acceptance.hpp"

namespace jpeg_repair {

std::optional<std::int64_t> find_best_shift(const HeaderInfo& reference_header, ByteView corrupted,
                                            std::int64_t max_shift = DEFAULT_MAX_SHIFT,
                                            const LogFn& log = {},
                                            const StopFlag& stop_flag = {});
std::optional<std::int64_t> find_best_shift(ByteView reference_header, ByteView corrupted,
                                            std::int64_t max_shift = DEFAULT_MAX_SHIFT,
                                            const LogFn& log = {},
                                            const StopFlag& stop_flag = {});

struct SweepResult {
  std::optional<std::int64_t> shift;
  Bytes header;  // the header against which the shift is valid
};

SweepResult find_best_shift_with_height_sweep(ByteView reference_header, ByteView corrupted,
                                              int height_step = 16,
                                              int max_height_attempts = 25,
                                              std::int64_t max_shift = DEFAULT_MAX_SHIFT,
                                              const LogFn& log = {},
                                              const StopFlag& stop_flag = {});

// The first note of a full repair with `used_header`: "Repaired using a
// {shift}-byte shift." and, when the height sweep changed the reference's
// height, "... shift at height {h} instead of the reference's {base}."
std::string full_repair_note(std::int64_t shift, const HeaderInfo& used_header, const HeaderInfo& reference_header);

namespace detail {

// The search of find_best_shift over a precomputation built for this data
// and its limit. When it finds nothing, `ambiguous_start` tells whether some
// candidate fitted the scan exactly and was refused only because another
// start of its family was just as plausible.
std::optional<std::int64_t> find_best_shift_in(const HeaderInfo& reference_header,
                                               SearchPrecomputation& pre,
                                               const LogFn& log = {},
                                               const StopFlag& stop_flag = {},
                                               bool* ambiguous_start = nullptr);

// The sweep's offsets in the order they are tried: 0, +step, -step,
// +2 step, ... until `max_height_attempts` entries (at least one).
std::vector<std::int64_t> height_offsets(int height_step, int max_height_attempts);

// A shift found by the sweep and the header it is valid against: the given
// one, or a copy of it declaring another height.
struct SweptShift {
  std::int64_t shift = 0;
  HeaderInfo header;
};

std::optional<SweptShift> find_best_shift_with_height_sweep_in(const HeaderInfo& reference_header,
                                                               SearchPrecomputation& pre,
                                                               int height_step = 16,
                                                               int max_height_attempts = 25,
                                                               const LogFn& log = {},
                                                               const StopFlag& stop_flag = {});

}  // namespace detail
}  // namespace jpeg_repair
