// A header held as its parts rather than as bytes: the frame, the scan
// header, the restart interval and the tables, each present or not. A
// header rebuilt from what survived of a photo's own segments, or completed
// with estimated parts, is assembled from these into header bytes (SOI
// through the SOS segment) for the usual checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/header/annex_k.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// An SOF0, SOF1 or SOF2 segment's contents.
struct FrameHeader {
  std::uint8_t code = 0xC0;
  int precision = 8;
  Frame frame;
  bool progressive() const { return code == 0xC2; }
};

// An SOS segment's contents.
struct ScanHeader {
  std::vector<ScanComponent> components;
  int ss = 0;
  int se = 63;
  int ah = 0;
  int al = 0;
};

struct HeaderParts {
  std::optional<Bytes> adobe;  // an APP14 "Adobe" segment: it says how the colours are coded
  std::map<int, Bytes> quant;  // id -> one DQT table (precision/id byte and values)
  std::optional<FrameHeader> frame;
  std::map<std::pair<int, int>, Bytes> huffman;  // (class, id) -> one DHT table
  std::optional<int> restart_interval;           // absent: no DRI known
  std::optional<ScanHeader> scan;
};

// What a header's scan needs and the parts do not hold.
struct MissingParts {
  bool frame = false;  // no frame, or one the scan header does not fit
  bool scan = false;
  std::vector<int> quant;                      // ids the frame names
  std::vector<std::pair<int, int>> huffman;    // (class, id) the scan names
  bool none() const { return !frame && !scan && quant.empty() && huffman.empty(); }
};
MissingParts missing_parts(const HeaderParts& parts);

// SOI, APP14, DQT, SOF, DHT, DRI (when the interval is known and not 0), SOS.
Bytes assemble_header(const HeaderParts& parts);

// One DQT table with 8-bit values given in natural order.
Bytes dqt_table_bytes(int id, const QuantValues& natural);

// "4:2:0", "4:2:2", "4:4:4", "4:1:1", "4:4:0", "grey", or the factors.
std::string sampling_name(const Frame& frame);

}  // namespace jpeg_repair::detail
