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

#include "jpeg_repair/strategies/inference.hpp"
#include "jpeg_repair/header/parts.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

// A header found for one damaged file and the shift it was accepted at.
struct OwnHeader {
  Bytes header;
  std::int64_t shift = 0;
  detail::HeaderParts parts;
  RebuiltHeader rebuilt;  // what survived, what the reference gave, what was estimated
  // The header is the photo's own bytes from its SOI to its scan, kept as
  // they are (EXIF, ICC profile and all): it survived whole.
  bool whole = false;
  bool estimated() const { return !rebuilt.estimated.empty(); }
};

struct OwnHeaderOptions {
  // A reference header whose segments fill the parts the photo lost, in
  // preference to estimating them.
  std::optional<ByteView> reference;
  // Estimate from the scan data the parts that neither the photo nor the
  // reference has; without it only a complete set of surviving parts counts.
  bool estimate_missing = true;
  // When none of the photo's scan header survives, estimate the whole header
  // from the data (the road without any header source).
  bool infer_whole_header = true;
};

// The photo's own header when what survives of it, completed from the
// reference where parts are lost and by inference from the scan data where
// neither has them, is accepted at the end of its scan header; absent
// otherwise. Never throws for anything in the data.
std::optional<OwnHeader> find_own_header(ByteView corrupted, const OwnHeaderOptions& options = {},
                                         const StopFlag& stop_flag = {});

// The first note of a repair made with `found`.
std::string own_header_note(const OwnHeader& found);

// Reads the file, finds its own header and writes header + data from the
// shift. A failed result when no such header is accepted.
RepairResult repair_with_own_header(const std::filesystem::path& corrupted_path,
                                    const std::filesystem::path& output_path,
                                    const OwnHeaderOptions& options = {}, const LogFn& log = {},
                                    const StopFlag& stop_flag = {});

// The note of a file for which no header could be found or estimated.
inline constexpr const char* NO_OWN_HEADER_NOTE =
    "None of this photo's own header survives in a usable form, and it could not be estimated from "
    "the picture data (its encoder may have used its own Huffman tables, or a progressive scan). A "
    "reference photo from the same camera/app may still repair it.";

namespace detail {

// A cheap look: a complete frame, tables and scan header survive, and the
// data behind that scan header walks cleanly to the scan's EOI. A file that
// has one is repaired with it, not with a shift remembered from another file.
bool has_own_header_candidate(ByteView data) noexcept;
// The photo's own header (SOI through its scan header) when its frame,
// tables and scan header all survive, whatever became of the scan behind
// it (cut off, chunks damaged): what tail recovery reads such a file with.
// Absent when a part is lost, or when its scan holds restart markers and
// its restart interval did not survive.
std::optional<Bytes> surviving_whole_header(ByteView data) noexcept;

// The repair with the photo's own header, written to `output_path`: absent
// when none is accepted (nothing is written then). Errors writing the
// output propagate.
std::optional<RepairResult> own_header_repair(ByteView data, const std::filesystem::path& output_path,
                                              const OwnHeaderOptions& options, const LogFn& log,
                                              const StopFlag& stop_flag);

}  // namespace detail

}  // namespace jpeg_repair
