// Camera RAW preview recovery: the embedded preview of one RAW file, and a
// batch of them with the shift remembered from the first repair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

RepairResult repair_raw_container(const std::filesystem::path& container_path,
                                  const std::filesystem::path& output_path,
                                  std::optional<ByteView> header = std::nullopt,
                                  std::optional<std::int64_t> shift = std::nullopt,
                                  const LogFn& log = {}, const StopFlag& stop_flag = {});

BatchResults batch_repair_raw_containers(const std::vector<std::filesystem::path>& container_paths,
                                         const std::filesystem::path& output_dir,
                                         std::optional<ByteView> header = std::nullopt,
                                         const ProgressCallback& progress_callback = {},
                                         const StopFlag& stop_flag = {}, const LogFn& log = {},
                                         const ResultCallback& result_callback = {});

}  // namespace jpeg_repair
