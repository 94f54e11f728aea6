// Salvage of a damaged photo's own header: what survives of its frame,
// tables and scan header in front of its scan data.
//
// Damage that overwrites or encrypts the first bytes of a file usually
// spares the end of the header, and in camera JPEGs the frame, tables and
// scan header are exactly that end (the EXIF block with its thumbnail comes
// first). One pass over the bytes finds every segment of those kinds that is
// structurally sound and keeps, per table id, the last one: a thumbnail's
// own tables come earlier, and an EOI between segments ends an embedded
// image, so its tables are dropped there (and at its scan header, in case
// its EOI was lost).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jpeg_repair/header/parts.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// The parts that survive in front of one scan header.
struct SurvivingHeader {
  HeaderParts parts;             // parts.scan is always set
  std::int64_t scan_offset = 0;  // the SOS segment's 0xFF
  std::int64_t scan_start = 0;   // just past the SOS segment: the first byte of scan data
};

// Every sound SOS segment that begins before `limit`, in file order, with
// the sound segments that precede it (since the last EOI or scan header).
// Never throws.
std::vector<SurvivingHeader> salvage_surviving_headers(ByteView data, std::int64_t limit) noexcept;

// Length of the segment whose 0xFF is at `pos` (marker included) when it is
// a structurally sound DQT, SOF0/1/2, DHT, DRI (followed by another marker),
// SOS or Adobe APP14 segment; 0 otherwise.
std::int64_t sound_segment_length(ByteView data, std::int64_t pos) noexcept;

// "quantization tables", "frame", "Huffman tables", "restart interval",
// "scan header": the kinds of part present, in header order.
std::vector<std::string> describe_parts(const HeaderParts& parts);

}  // namespace jpeg_repair::detail
