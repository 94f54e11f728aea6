// Batch drivers: loops over many damaged files with one header, a shift
// remembered from the first full repair, fallbacks, progress and stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// Full repair first (unless in fast mode), then fragment recovery; with
// `recover_tail`, a file that fragment recovery cannot repair then gets the
// tail recovery after a damaged start.
BatchResults batch_repair_multi_fragment(const HeaderInfo& header,
                                         const std::vector<std::filesystem::path>& corrupted_paths,
                                         const std::filesystem::path& output_dir,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         bool skip_full_search = false, bool height_sweep = true,
                                         bool recover_tail = false,
                                         const ResultCallback& result_callback = {});
// The same for header bytes, parsed once for the whole batch.
BatchResults batch_repair_multi_fragment(ByteView header,
                                         const std::vector<std::filesystem::path>& corrupted_paths,
                                         const std::filesystem::path& output_dir,
                                         std::int64_t min_clean_run = DEFAULT_MIN_CLEAN_RUN,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         bool skip_full_search = false, bool height_sweep = true,
                                         bool recover_tail = false,
                                         const ResultCallback& result_callback = {});

// Full repair first, then (when allowed) the top-portion recovery.
BatchResults batch_repair(const HeaderInfo& header,
                          const std::vector<std::filesystem::path>& corrupted_paths,
                          const std::filesystem::path& output_dir,
                          const ProgressCallback& progress_callback = {},
                          const StopFlag& stop_flag = {}, const LogFn& log = {},
                          bool allow_partial_recovery = false,
                          std::optional<SearchRange> partial_search_range = std::nullopt,
                          bool skip_full_search = false, bool height_sweep = true,
                          const ResultCallback& result_callback = {});
// The same for header bytes, parsed once for the whole batch.
BatchResults batch_repair(ByteView header, const std::vector<std::filesystem::path>& corrupted_paths,
                          const std::filesystem::path& output_dir,
                          const ProgressCallback& progress_callback = {},
                          const StopFlag& stop_flag = {}, const LogFn& log = {},
                          bool allow_partial_recovery = false,
                          std::optional<SearchRange> partial_search_range = std::nullopt,
                          bool skip_full_search = false, bool height_sweep = true,
                          const ResultCallback& result_callback = {});

}  // namespace jpeg_repair
