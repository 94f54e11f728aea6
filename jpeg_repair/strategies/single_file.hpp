// Single-file repair with a header: the earliest shift that makes the
// damaged file the complete scan of the header, written byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

RepairResult repair_with_reference(const HeaderInfo& header,
                                   const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::optional<std::int64_t> shift = std::nullopt,
                                   const LogFn& log = {}, const StopFlag& stop_flag = {},
                                   bool height_sweep = true);
RepairResult repair_with_reference(ByteView header, const std::filesystem::path& corrupted_path,
                                   const std::filesystem::path& output_path,
                                   std::optional<std::int64_t> shift = std::nullopt,
                                   const LogFn& log = {}, const StopFlag& stop_flag = {},
                                   bool height_sweep = true);

}  // namespace jpeg_repair
