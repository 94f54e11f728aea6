// Header parts and their assembly into header bytes.
#include "jpeg_repair/header/parts.hpp"

#include <algorithm>

namespace jpeg_repair::detail {
namespace {

// The length field counts its own two bytes but not the marker, hence the + 2: a 65-byte table
// payload gives 67, written as 00 43. Only 16 bits are written, so a payload must stay within
// 65533 bytes.
void append_segment(Bytes& out, std::uint8_t code, const Bytes& payload) {
  const std::size_t length = payload.size() + 2;
  out.push_back(0xFF);
  out.push_back(code);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
}

void push16(Bytes& out, int value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The result points into the frame's own component list, so it holds only while that list is
// unchanged; null means no component has the id.
const FrameComponent* frame_component(const Frame& frame, int id) {
  for (const FrameComponent& c : frame.components)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

// Without a frame the quantisation ids are unknown and that list stays empty, so ask again once a
// frame has been filled in.
MissingParts missing_parts(const HeaderParts& parts) {
  MissingParts missing;
  missing.scan = !parts.scan;
  missing.frame = !parts.frame;
  if (parts.frame) {
    // Components may share a table, and each absent id is listed once: ids 0, 1, 1 with no tables
    // held give 0, 1.
    for (const FrameComponent& c : parts.frame->frame.components)
      if (!parts.quant.contains(c.tq) &&
          std::find(missing.quant.begin(), missing.quant.end(), c.tq) == missing.quant.end())
        missing.quant.push_back(c.tq);
    if (parts.scan) {
      for (const ScanComponent& sc : parts.scan->components)
        if (!frame_component(parts.frame->frame, sc.selector)) missing.frame = true;
      // A sequential scan codes every coefficient at full precision; a
      // progressive one codes a band or a refinement.
      const ScanHeader& s = *parts.scan;
      const bool full = s.ss == 0 && s.se == 63 && s.ah == 0 && s.al == 0;
      // Equality is the mismatch: a full scan under a progressive frame, or a partial one under a
      // sequential frame. With ss 0 and se 0 under SOF0 both sides are false, so the frame counts
      // as missing while the scan header is kept.
      if (full == parts.frame->progressive()) missing.frame = true;
    }
  }
  if (parts.scan) {
    // A scan codes DC values unless it refines them or holds only AC bands,
    // and AC values when its band reaches past the DC coefficient.
    const bool dc = parts.scan->ss == 0 && parts.scan->ah == 0;
    // A sequential scan needs both classes, a first DC scan (se 0, ah 0) only DC, a band 1 to 63
    // only AC, and a DC refinement (se 0, ah 1) neither.
    const bool ac = parts.scan->se > 0;
    auto need = [&](int table_class, int id) {
      const std::pair<int, int> key{table_class, id};
      if (!parts.huffman.contains(key) &&
          std::find(missing.huffman.begin(), missing.huffman.end(), key) == missing.huffman.end())
        missing.huffman.push_back(key);
    };
    for (const ScanComponent& sc : parts.scan->components) {
      if (dc) need(0, sc.dc_table);
      if (ac) need(1, sc.ac_table);
    }
  }
  return missing;
}

// Absent parts are skipped without an error, so completeness is for the caller to establish with
// missing_parts. The tables and restart interval go before SOS because a decoder needs them once
// scan data begins.
Bytes assemble_header(const HeaderParts& parts) {
  Bytes out;
  out.reserve(1024);
  out.insert(out.end(), SOI.begin(), SOI.end());
  // Unlike the table entries, this part already holds its marker and length, so it is copied
  // without append_segment.
  if (parts.adobe) out.insert(out.end(), parts.adobe->begin(), parts.adobe->end());
  if (!parts.quant.empty()) {
    Bytes payload;
    for (const auto& [id, table] : parts.quant) payload.insert(payload.end(), table.begin(), table.end());
    append_segment(out, 0xDB, payload);
  }
  if (parts.frame) {
    const Frame& f = parts.frame->frame;
    Bytes payload{static_cast<std::uint8_t>(parts.frame->precision)};
    push16(payload, f.height);
    push16(payload, f.width);
    payload.push_back(static_cast<std::uint8_t>(f.components.size()));
    for (const FrameComponent& c : f.components) {
      payload.push_back(c.id);
      payload.push_back(static_cast<std::uint8_t>((c.h << 4) | c.v));
      payload.push_back(c.tq);
    }
    append_segment(out, parts.frame->code, payload);
  }
  if (!parts.huffman.empty()) {
    Bytes payload;
    for (const auto& [key, table] : parts.huffman) payload.insert(payload.end(), table.begin(), table.end());
    append_segment(out, 0xC4, payload);
  }
  // An interval of 0 means no restarts, which is also what a header without DRI means.
  if (parts.restart_interval && *parts.restart_interval > 0) {
    Bytes payload;
    push16(payload, *parts.restart_interval);
    append_segment(out, 0xDD, payload);
  }
  if (parts.scan) {
    Bytes payload{static_cast<std::uint8_t>(parts.scan->components.size())};
    for (const ScanComponent& sc : parts.scan->components) {
      payload.push_back(sc.selector);
      payload.push_back(static_cast<std::uint8_t>((sc.dc_table << 4) | sc.ac_table));
    }
    payload.push_back(static_cast<std::uint8_t>(parts.scan->ss));
    payload.push_back(static_cast<std::uint8_t>(parts.scan->se));
    payload.push_back(static_cast<std::uint8_t>((parts.scan->ah << 4) | parts.scan->al));
    append_segment(out, 0xDA, payload);
  }
  return out;
}

// Masking the id leaves the precision nibble 0, meaning 8-bit values, so each value must fit in a
// byte. Output follows zigzag order: the third value comes from natural index 8, the start of the
// second row.
Bytes dqt_table_bytes(int id, const QuantValues& natural) {
  Bytes out{static_cast<std::uint8_t>(id & 0x0F)};
  for (int z = 0; z < 64; ++z)
    out.push_back(static_cast<std::uint8_t>(natural[static_cast<std::size_t>(ZIGZAG[static_cast<std::size_t>(z)])]));
  return out;
}

std::string sampling_name(const Frame& frame) {
  const auto& c = frame.components;
  if (c.size() == 1) return "grey";
  if (c.size() == 3 && c[1].h == 1 && c[1].v == 1 && c[2].h == 1 && c[2].v == 1) {
    if (c[0].h == 1 && c[0].v == 1) return "4:4:4";
    if (c[0].h == 2 && c[0].v == 1) return "4:2:2";
    if (c[0].h == 2 && c[0].v == 2) return "4:2:0";
    if (c[0].h == 4 && c[0].v == 1) return "4:1:1";
    if (c[0].h == 1 && c[0].v == 2) return "4:4:0";
  }
  // Other layouts list every component's factors, for example 2x2,2x1,2x1.
  std::string out;
  for (const FrameComponent& fc : c) {
    if (!out.empty()) out += ",";
    out += std::to_string(fc.h) + "x" + std::to_string(fc.v);
  }
  return out;
}

}  // namespace jpeg_repair::detail
