// The check a run's header passes before any damaged file is read. A header
// that cannot serve (tables that do not build, no scan that names the
// frame's components, a frame of zero or more than 65,500 pixels a side)
// would make every file of the batch fail as if it held no picture at all;
// both front ends refuse it up front with the reason instead.
#pragma once

#include <optional>
#include <string>

#include "jpeg_repair/header/header_info.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// Why the header cannot serve a repair, in a sentence fragment
// ("its frame declares 70,000 x 3,000 pixels..."), or absent when it can.
// Read from the parsed header; the byte form parses it first.
std::optional<std::string> header_problem(const HeaderInfo& header) noexcept;
std::optional<std::string> header_problem(ByteView header) noexcept;

// Throws RepairError "This header cannot be used for a repair: {problem}."
// when header_problem finds one.
void require_usable_header(const HeaderInfo& header);
void require_usable_header(ByteView header);

}  // namespace jpeg_repair
