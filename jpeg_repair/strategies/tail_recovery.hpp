// Tail recovery: the parts of a photo whose scan data survives around
// damage (an encrypted start, encrypted or zeroed chunks inside the scan, a
// cut-off end), decoded into coefficients, each intact stretch placed at
// its MCUs and written as a new JPEG without re-encoding a pixel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/strategies/tail_plan.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// Recovers every intact stretch of a damaged scan: finds where each can be
// decoded from (the scan's start, restart markers, a resynchronised bit
// position behind the damage), places it at its MCUs (exactly from the
// scan's start, its EOI or restart markers; otherwise by estimate), gives
// it its DC levels (from the data, its seams with placed neighbours, or an
// estimate) and writes a new JPEG of the declared size from the decoded
// coefficients (no pixel is re-encoded). Lost MCUs are flat mid-grey.
// shift_used is the file offset of the byte where the first recovered
// stretch begins.
RepairResult recover_tail(const HeaderInfo& header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log = {},
                          const StopFlag& stop_flag = {});
RepairResult recover_tail(ByteView header, const std::filesystem::path& corrupted_path,
                          const std::filesystem::path& output_path, const LogFn& log = {},
                          const StopFlag& stop_flag = {});

namespace detail {

// Why a tail could not be recovered, for the result note.
enum class TailFailure {
  unusable_header,
  progressive,
  nothing_after_damage,
  no_resync,
  frame_too_small,
  stopped
};

// The picture recovered from `corrupted` with the header's tables, or why
// there is none.
struct TailOutcome {
  std::optional<TailRecovery> recovery;
  TailFailure failure = TailFailure::no_resync;
};
TailOutcome recover_tail_coefficients(const HeaderInfo& header, ByteView corrupted,
                                      const StopFlag& stop_flag = {});
TailOutcome recover_tail_coefficients(ByteView header, ByteView corrupted,
                                      const StopFlag& stop_flag = {});

}  // namespace detail
}  // namespace jpeg_repair
