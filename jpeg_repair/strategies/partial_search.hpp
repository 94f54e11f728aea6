// The partial-boundary search and the partial save: the earliest shift from
// which the data stays clean for a long stretch and decodes into the top of
// a photograph, and a complete JPEG of what that stretch decodes to.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair {

inline constexpr std::int64_t DEFAULT_MIN_CLEAN_RUN = 200000;

struct SearchRange {
  std::int64_t lo = 0;
  std::int64_t hi = 0;  // exclusive
};

std::optional<std::int64_t> find_partial_shift(const HeaderInfo& reference_header,
                                               ByteView corrupt_data,
                                               std::optional<SearchRange> search_range = std::nullopt,
                                               std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                               int top_rows = 64, double min_top_std = 12.0,
                                               const LogFn& log = {},
                                               const StopFlag& stop_flag = {});
std::optional<std::int64_t> find_partial_shift(ByteView reference_header, ByteView corrupt_data,
                                               std::optional<SearchRange> search_range = std::nullopt,
                                               std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                               int top_rows = 64, double min_top_std = 12.0,
                                               const LogFn& log = {},
                                               const StopFlag& stop_flag = {});

RepairResult repair_partial_intermittent(const HeaderInfo& header,
                                         const std::filesystem::path& corrupted_path,
                                         const std::filesystem::path& output_path,
                                         std::optional<SearchRange> search_range = std::nullopt,
                                         std::optional<std::int64_t> shift = std::nullopt,
                                         const LogFn& log = {}, const StopFlag& stop_flag = {});
RepairResult repair_partial_intermittent(ByteView header,
                                         const std::filesystem::path& corrupted_path,
                                         const std::filesystem::path& output_path,
                                         std::optional<SearchRange> search_range = std::nullopt,
                                         std::optional<std::int64_t> shift = std::nullopt,
                                         const LogFn& log = {}, const StopFlag& stop_flag = {});

namespace detail {

inline constexpr std::array<int, 2> MCU_TIER_MULTIPLIERS{1, 8};

// The header followed by data[begin, end).
Bytes header_plus(ByteView header, ByteView data, std::int64_t begin, std::int64_t end);

// Writes a complete JPEG (quality 95 by default) of whatever the lenient
// decode of the candidate bytes yields. Errors propagate.
void save_partial_as_valid_jpeg(ByteView candidate_bytes, const std::filesystem::path& output_path,
                                int quality = 95);

// The search of find_partial_shift over one buffer. One instance answers
// any number of windows of the same data that end at its limit with the
// answers a fresh search of each window would give (none of what it
// derives from the header and the data depends on where a window starts),
// so fragment recovery runs one search for all of its windows. `data` must
// outlive it. Not thread-safe.
class PartialSearch {
 public:
  PartialSearch(const HeaderInfo& header, ByteView data, std::int64_t limit,
                std::int64_t min_clean_run, int top_rows);
  ~PartialSearch();
  PartialSearch(const PartialSearch&) = delete;
  PartialSearch& operator=(const PartialSearch&) = delete;

  // The earliest accepted shift in [lo, hi).
  std::optional<std::int64_t> search(std::int64_t lo, std::int64_t hi, double min_top_std,
                                     const LogFn& log, const StopFlag& stop_flag);
  // How far the walk from `shift` gets, and whether it stopped at an EOI.
  CleanRun walk(std::int64_t shift);
  // The file's budget of decodes (MAX_SEARCH_DECODES) ran out: the search
  // answers absent from then on.
  bool decode_budget_spent() const noexcept;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace jpeg_repair
