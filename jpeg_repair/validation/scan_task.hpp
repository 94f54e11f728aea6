// What a header asks of the scan data that follows it: reject every
// candidate, decode a sequential scan MCU by MCU with the header's tables,
// or judge a progressive stream with the progressive validator (and the
// first scan's fit through the shared decode). Worked out once per header;
// the whole-scan verdicts and ScanJudge start from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/validation/huffman_core.hpp"

namespace jpeg_repair::detail {

class ProgressiveValidator;

// What a header asks of the scan data that follows it.
struct ScanTask {
  enum class Kind {
    reject,        // no usable layout or tables: every candidate fails
    progressive,   // every scan of the progressive stream (the progressive validator)
    decode,        // sequential: decode every MCU
  };
  Kind kind = Kind::reject;
  // Sequential headers: the plan of the verdict (fit_possible always).
  // Progressive headers: when the first scan's blocks come in MCUs of the
  // header's layout (an interleaved scan, or a frame of 8 x 8 MCUs), the
  // plan of that scan's DC codes and its MCU count, for work shared
  // between candidates; the validator decides.
  bool fit_possible = false;
  std::optional<McuPlan> plan;  // absent: a table or component is missing
  std::int64_t total_mcus = 0;
  int restart_interval = 0;
  std::shared_ptr<const ProgressiveValidator> progressive;
};

// The plan points into the header's layout: `header` must outlive the task.
// Building the plan allocates: callers catch.
ScanTask make_task(const HeaderInfo& header);

// The MCU count a capped decode covers.
inline std::int64_t capped_count(std::int64_t total, std::optional<std::int64_t> max_mcus) {
  return max_mcus ? std::max<std::int64_t>(0, std::min(total, *max_mcus)) : total;
}

}  // namespace jpeg_repair::detail
