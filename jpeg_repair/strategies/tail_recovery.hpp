// Tail recovery after a damaged start: the part of the picture whose scan
// data survives behind the damage, decoded into coefficients, placed at its
// MCUs and written as a new JPEG without re-encoding a pixel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "jpeg_repair/strategies/tail_plan.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// Recovers the part of the picture whose scan data survives behind a damaged
// start (the file's first bytes encrypted or overwritten in place): finds
// where the intact rest of the scan can be decoded from, places it at its
// MCUs by counting them back from the scan's end, and writes a new JPEG of
// the declared size from the decoded coefficients (no pixel is re-encoded).
// The lost MCUs above are flat mid-grey. shift_used is the file offset of
// the byte where the recovered data begins.
RepairResult recover_tail(ByteView header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log = {},
                          const StopFlag& stop_flag = {});

namespace detail {

// Why a tail could not be recovered, for the result note.
enum class TailFailure { unusable_header, progressive, nothing_after_damage, no_resync, stopped };

// The picture recovered from `corrupted` with the header's tables, or why
// there is none.
struct TailOutcome {
  std::optional<TailRecovery> recovery;
  TailFailure failure = TailFailure::no_resync;
};
TailOutcome recover_tail_coefficients(ByteView header, ByteView corrupted,
                                      const StopFlag& stop_flag = {});

}  // namespace detail
}  // namespace jpeg_repair
