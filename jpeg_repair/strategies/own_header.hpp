// Repair without a reference: the photo's own header, rebuilt from the
// segments that survive in front of its scan, with what is lost taken from
// a reference header when one is given. The rebuilt header and its shift
// (the end of the surviving scan header) go through the usual acceptance
// test before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/header/inference.hpp"
#include "jpeg_repair/header/parts.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// A header found for one damaged file and the shift it was accepted at.
struct OwnHeader {
  Bytes header;
  std::int64_t shift = 0;
  detail::HeaderParts parts;
  std::string salvaged;                     // the parts that survived, described
  std::vector<std::string> from_reference;  // parts the reference supplied
  detail::InferenceReport inferred;         // parts estimated from the data
  bool estimated() const { return !inferred.estimated.empty(); }
};

// The photo's own header when what survives of it, completed from
// `reference` where parts are lost and by inference from the scan data
// where neither has them, is accepted at the end of its scan header;
// absent otherwise. Never throws for anything in the data.
std::optional<OwnHeader> find_own_header(ByteView corrupted,
                                         std::optional<ByteView> reference = std::nullopt,
                                         const StopFlag& stop_flag = {});

// The first note of a repair made with `found`.
std::string own_header_note(const OwnHeader& found);

// Reads the file, finds its own header and writes header + data from the
// shift. A failed result when no such header is accepted.
RepairResult repair_with_own_header(const std::filesystem::path& corrupted_path,
                                    const std::filesystem::path& output_path,
                                    std::optional<ByteView> reference = std::nullopt,
                                    const LogFn& log = {}, const StopFlag& stop_flag = {});

}  // namespace jpeg_repair
