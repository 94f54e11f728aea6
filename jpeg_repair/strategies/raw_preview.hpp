// Camera RAW preview recovery: the embedded preview of one RAW file (the
// batch of them is one of the batch drivers, jpeg_repair/batch.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// `header` null: only an intact preview can come back.
RepairResult repair_raw_container(const std::filesystem::path& container_path,
                                  const std::filesystem::path& output_path,
                                  const HeaderInfo* header,
                                  std::optional<std::int64_t> shift = std::nullopt,
                                  const LogFn& log = {}, const StopFlag& stop_flag = {});
RepairResult repair_raw_container(const std::filesystem::path& container_path,
                                  const std::filesystem::path& output_path,
                                  std::optional<ByteView> header = std::nullopt,
                                  std::optional<std::int64_t> shift = std::nullopt,
                                  const LogFn& log = {}, const StopFlag& stop_flag = {});

}  // namespace jpeg_repair
