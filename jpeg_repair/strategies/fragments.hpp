// Fragment recovery and stitching: every clean stretch of a damaged file in
// file order, spliced or stacked into one picture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "jpeg_repair/image.hpp"
#include "jpeg_repair/strategies/partial_search.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

struct Fragment {
  std::int64_t shift = 0;
  std::int64_t run_length = 0;
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

std::vector<Fragment> find_all_fragments(const HeaderInfo& header, ByteView corrupt_data,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         int top_rows = 64, double min_top_std = 12.0,
                                         const LogFn& log = {}, const StopFlag& stop_flag = {});
std::vector<Fragment> find_all_fragments(ByteView header, ByteView corrupt_data,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         int top_rows = 64, double min_top_std = 12.0,
                                         const LogFn& log = {}, const StopFlag& stop_flag = {});

std::optional<Image> merge_fragments(const HeaderInfo& header, ByteView corrupt_data,
                                     const std::vector<Fragment>& fragments,
                                     Rgb gap_color = Rgb{128, 128, 128});
std::optional<Image> merge_fragments(ByteView header, ByteView corrupt_data,
                                     const std::vector<Fragment>& fragments,
                                     Rgb gap_color = Rgb{128, 128, 128});

RepairResult repair_multi_fragment(const HeaderInfo& header,
                                   const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                   const LogFn& log = {}, const StopFlag& stop_flag = {});
RepairResult repair_multi_fragment(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                   const LogFn& log = {}, const StopFlag& stop_flag = {});

namespace detail {

// find_all_fragments, also telling whether the search gave up on the
// file's budget of decodes (the fragments found before then are kept).
struct FragmentSearch {
  std::vector<Fragment> fragments;
  bool decode_budget_spent = false;
};
FragmentSearch search_fragments(const HeaderInfo& header, ByteView corrupt_data,
                                std::int64_t min_clean_run, int top_rows, double min_top_std,
                                const LogFn& log, const StopFlag& stop_flag);

inline constexpr double FLAT_ROW_STD = 3.0;
inline constexpr int FLAT_RUN_ROWS = 20;

Image decode_fragment(ByteView header, ByteView corrupt_data, std::int64_t shift,
                      std::int64_t run_length);
Image trim_to_real_rows(const Image& image);
// Stacks the pictures top to bottom on a canvas of `gap_color`, centred,
// with equal gaps that bring the stack up to the declared height (rows that
// do not divide evenly are left out). Absent when there is no picture.
std::optional<Image> stitch_pictures(const std::vector<Image>& pictures,
                                     std::optional<int> declared_height, Rgb gap_color);


}  // namespace detail
}  // namespace jpeg_repair
