// ScanJudge: the Huffman verdict of many candidate shifts into one buffer,
// with the answers of the whole-scan validator but the work shared between
// candidates. Every search over shifts asks it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/huffman_baseline.hpp"

namespace jpeg_repair::detail {

// Answers many candidate shifts into one buffer against one header, with
// exactly the answers of huffman_scan_is_valid / judge_scan on
// data[shift, tail_end), but sharing work between candidates: the buffer is
// destuffed once, and decodes that fall into step with a path already
// decoded end there. Not thread-safe; one instance per search. The data
// must outlive the judge (it keeps a view of it); the judge keeps its own
// copy of the header value.
// With a cap below the header's MCU count the decode is not complete, so
// exact_fit is false; otherwise it is judge_scan's exact_fit.
class ScanJudge {
 public:
  ScanJudge(const HeaderInfo& header, ByteView data);
  // For header bytes; `layout`, when given, is the header's own and must
  // outlive the judge.
  ScanJudge(ByteView header, const JpegLayout* layout, ByteView data);
  ~ScanJudge();
  ScanJudge(const ScanJudge&) = delete;
  ScanJudge& operator=(const ScanJudge&) = delete;

  // `tail_end` absent: to the end of the data.
  ScanVerdict judge(std::int64_t shift, std::optional<std::int64_t> max_mcus = std::nullopt,
                    std::optional<std::int64_t> tail_end = std::nullopt) noexcept;

  // After judge(shift) (whole data, no cap) answered false: the last shift
  // up to which every candidate is known to be invalid too (at least
  // `shift`). A progressive stream whose rest after the first scan is
  // invalid rejects every shift before the same marker.
  std::int64_t rejected_through(std::int64_t shift) const noexcept;

 private:
  void prepare(HeaderInfo header, ByteView data);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace jpeg_repair::detail
