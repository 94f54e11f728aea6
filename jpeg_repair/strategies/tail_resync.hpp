// Tail recovery without restart markers: the earliest start behind the
// damage from which the header's tables decode to the scan's end, the
// MCUs that are noise left out, and the DC levels the lost predictors took
// with them estimated.
#pragma once

#include <optional>

#include "jpeg_repair/strategies/tail_plan.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair::detail {

// The recovery from the clean stretch of `data` (its 0xFF positions `ff`)
// with the plan's tables, decoded into the plan's picture; absent when no
// start decodes to the scan's end.
std::optional<TailRecovery> recover_without_restart(TailPlan& plan, ByteView data,
                                                    const FfPositions& ff,
                                                    const CleanStretch& stretch,
                                                    const StopFlag& stop_flag);

}  // namespace jpeg_repair::detail
