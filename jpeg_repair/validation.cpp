// Offset validation: the entropy-data walks and excluded spans, the Huffman
// scan validator, and the decode checks that decide whether a shift is
// accepted.
#include "jpeg_repair/validation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace jpeg_repair {

// ===== Entropy-data walks and excluded spans ===============================

namespace detail {
namespace {

constexpr std::uint8_t MARKER_PREFIX = 0xFF;
constexpr std::uint8_t CODE_EOI = 0xD9;
constexpr std::uint8_t CODE_SOS = 0xDA;

std::int64_t size_of(ByteView buffer) noexcept { return static_cast<std::int64_t>(buffer.size()); }

// Inside entropy-coded data an 0xFF may only be followed by a stuffed zero or
// a restart marker; restart numbering is not checked because damaged files
// and some encoders do not keep it.
bool continues_entropy_data(std::uint8_t code) noexcept {
  return code == 0x00 || (code >= 0xD0 && code <= 0xD7);
}

// Segments that a progressive file may place between its scans: new Huffman
// or quantisation tables, a restart interval, a comment, the next scan's
// header, or a DNL after a scan.
bool may_stand_between_scans(std::uint8_t code) noexcept {
  switch (code) {
    case 0xC4:  // DHT
    case 0xDA:  // SOS
    case 0xDB:  // DQT
    case 0xDC:  // DNL
    case 0xDD:  // DRI
    case 0xFE:  // COM
      return true;
    default:
      return false;
  }
}

std::int64_t read_length(ByteView buffer, std::int64_t at) noexcept {
  return (static_cast<std::int64_t>(buffer[static_cast<std::size_t>(at)]) << 8) |
         static_cast<std::int64_t>(buffer[static_cast<std::size_t>(at) + 1]);
}

// End (exclusive) of the segment whose 0xFF is at `p`, when its length field
// is present, counts at least itself and the segment fits in the buffer.
std::optional<std::int64_t> segment_end_within(ByteView buffer, std::int64_t p) noexcept {
  const std::int64_t n = size_of(buffer);
  if (p + 4 > n) return std::nullopt;
  const std::int64_t length = read_length(buffer, p + 2);
  if (length < 2) return std::nullopt;
  const std::int64_t end = p + 2 + length;
  if (end > n) return std::nullopt;
  return end;
}

bool all_zero(ByteView bytes) noexcept {
  // OR-reduce in blocks: the inner loop vectorises, and non-zero content
  // (the common case for anything but padding) is noticed after one block.
  constexpr std::size_t block = 256;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t stop = std::min(bytes.size(), i + block);
    std::uint8_t acc = 0;
    for (std::size_t k = i; k < stop; ++k) acc = static_cast<std::uint8_t>(acc | bytes[k]);
    if (acc != 0) return false;
    i = stop;
  }
  return true;
}

// Where one walk over the FF-position list stopped.
struct WalkStop {
  enum Kind { ran_out, last_byte, eoi, other_marker } kind = ran_out;
  std::int64_t position = 0;  // offset of the 0xFF that stopped the walk
  std::size_t index = 0;      // its index in the FF-position list
};

// The single walk shared by every entropy-data test. It only visits listed
// 0xFF offsets, so bytes between them are never read, however far apart
// they lie; stepping over a segment costs one binary search.
WalkStop walk(ByteView buffer, std::int64_t start, const FfPositions& ff, WalkMode mode) noexcept {
  const std::int64_t n = size_of(buffer);
  std::size_t i = static_cast<std::size_t>(std::lower_bound(ff.begin(), ff.end(), start) - ff.begin());
  while (i < ff.size()) {
    const std::int64_t p = ff[i];
    if (p >= n - 1) return {WalkStop::last_byte, p, i};
    const std::uint8_t code = buffer[static_cast<std::size_t>(p) + 1];
    if (continues_entropy_data(code)) {
      ++i;
      continue;
    }
    if (code == CODE_EOI) return {WalkStop::eoi, p, i};
    if (mode == WalkMode::progressive && may_stand_between_scans(code)) {
      if (const auto end = segment_end_within(buffer, p)) {
        i = static_cast<std::size_t>(std::lower_bound(ff.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                      ff.end(), *end) -
                                     ff.begin());
        continue;
      }
    }
    return {WalkStop::other_marker, p, i};
  }
  return {WalkStop::ran_out, n, ff.size()};
}

// Runs `body` with the caller's FF-position list, or with one built here.
template <typename Body>
auto with_ff_positions(ByteView buffer, const FfPositions* ff_positions, Body&& body) noexcept {
  if (ff_positions != nullptr) return body(*ff_positions);
  const FfPositions own = find_ff_positions(buffer);
  return body(own);
}

// A marker segment is believed only when it could belong to a real header:
// an SOS whose length matches its component count, or a segment followed
// directly by the next marker. Random damage passes the bare length test
// about once in ten thousand bytes, and such a span would hide the genuine
// segments (and the true shift) it swallows.
bool plausible_segment(ByteView buffer, std::int64_t start, std::uint8_t code,
                       std::int64_t length, std::int64_t end) noexcept {
  if (code == CODE_SOS) {
    if (length < 3) return false;
    const int count = buffer[static_cast<std::size_t>(start) + 4];
    return count >= 1 && count <= 4 && length == 6 + 2 * static_cast<std::int64_t>(count);
  }
  return end < size_of(buffer) && buffer[static_cast<std::size_t>(end)] == MARKER_PREFIX;
}

// The last span whose start is at or before `shift`.
const Span* last_span_starting_at_or_before(const SpanList& spans, std::int64_t shift) noexcept {
  const auto it = std::upper_bound(spans.begin(), spans.end(), shift,
                                   [](std::int64_t s, const Span& span) { return s < span.start; });
  if (it == spans.begin()) return nullptr;
  return &*(it - 1);
}

}  // namespace

WalkMode walk_mode_for(ByteView header) {
  try {
    return is_progressive_header(header) ? WalkMode::progressive : WalkMode::sequential;
  } catch (...) {
    return WalkMode::sequential;
  }
}

FfPositions find_ff_positions(ByteView buffer) {
  FfPositions positions;
  const std::uint8_t* const begin = buffer.data();
  const std::uint8_t* const end = begin + buffer.size();
  const std::uint8_t* at = begin;
  while (at < end) {
    const void* hit = std::memchr(at, MARKER_PREFIX, static_cast<std::size_t>(end - at));
    if (hit == nullptr) break;
    const auto* ff = static_cast<const std::uint8_t*>(hit);
    positions.push_back(static_cast<std::int64_t>(ff - begin));
    at = ff + 1;
  }
  return positions;
}

bool scan_ends_cleanly(ByteView buffer, std::int64_t start, std::int64_t max_trailing_slack,
                       const FfPositions* ff_positions, WalkMode mode) noexcept {
  const std::int64_t n = size_of(buffer);
  if (start < 0 || start > n) return false;
  return with_ff_positions(buffer, ff_positions, [&](const FfPositions& ff) {
    const WalkStop stop = walk(buffer, start, ff, mode);
    if (stop.kind != WalkStop::eoi) return false;
    const std::int64_t trailing = n - stop.position - 2;
    if (trailing <= max_trailing_slack) return true;
    // Cameras pad some files with zeros after the EOI up to a block size;
    // such padding says nothing against the scan. Any other trailing byte
    // counts, and a listed 0xFF after the EOI settles that without a scan.
    if (stop.index + 1 < ff.size() && ff[stop.index + 1] < n) return false;
    const bool padding_only =
        all_zero(buffer.subspan(static_cast<std::size_t>(stop.position) + 2));
    return padding_only && 0 <= max_trailing_slack;
  });
}

CleanRun scan_clean_run(ByteView buffer, std::int64_t start, const FfPositions* ff_positions,
                        WalkMode mode) noexcept {
  const std::int64_t n = size_of(buffer);
  if (start < 0 || start > n) return {};
  return with_ff_positions(buffer, ff_positions, [&](const FfPositions& ff) {
    const WalkStop stop = walk(buffer, start, ff, mode);
    switch (stop.kind) {
      case WalkStop::eoi:
        return CleanRun{stop.position - start, true};
      case WalkStop::other_marker:
        return CleanRun{stop.position - start, false};
      case WalkStop::last_byte:  // a lone 0xFF as the last byte still counts as clean
      case WalkStop::ran_out:
        break;
    }
    return CleanRun{n - start, false};
  });
}

std::int64_t scan_clean_run_length(ByteView buffer, std::int64_t start,
                                   const FfPositions* ff_positions, WalkMode mode) noexcept {
  return scan_clean_run(buffer, start, ff_positions, mode).length;
}

SpanList find_marker_spans(ByteView buffer, std::int64_t limit) noexcept {
  SpanList spans;
  const std::int64_t n = size_of(buffer);
  const std::int64_t window = std::clamp<std::int64_t>(limit, 0, n);
  const std::uint8_t* const data = buffer.data();
  std::int64_t position = 0;
  while (position < window) {
    const void* hit = std::memchr(data + position, MARKER_PREFIX,
                                  static_cast<std::size_t>(window - position));
    if (hit == nullptr) break;
    const std::int64_t i = static_cast<const std::uint8_t*>(hit) - data;
    if (i + 1 >= window) break;  // the marker's code would lie outside the window
    const std::uint8_t code = data[i + 1];
    position = i + 2;
    // 0x00-0xBF: stuffing, TEM or no marker; 0xD0-0xD9: RSTn, SOI, EOI,
    // which carry no length. Everything else (0xFF included) may be a
    // length-prefixed segment.
    if (code <= 0xBF || (code >= 0xD0 && code <= 0xD9)) continue;
    if (i + 4 > n) continue;
    const std::int64_t length = read_length(buffer, i + 2);
    const std::int64_t end = i + 2 + length;
    if (end > n || length > MAX_PLAUSIBLE_MARKER_SPAN) continue;
    if (!plausible_segment(buffer, i, code, length, end)) continue;
    spans.push_back({i, end});
    position = end;  // bytes inside a recorded segment are never marker starts
  }
  return spans;
}

bool shift_lands_in_marker(ByteView buffer, std::int64_t shift, const SpanList* spans) noexcept {
  if (shift < 0) return false;
  if (spans != nullptr) return marker_span_excludes(*spans, shift);
  // A window ending just after the shift's byte finds every segment that
  // begins before the shift, including one whose 0xFF directly precedes it.
  const std::int64_t limit = std::min(shift, size_of(buffer)) + 1;
  return marker_span_excludes(find_marker_spans(buffer, limit), shift);
}

bool is_degenerate_run(ByteView region) noexcept {
  if (region.empty()) return false;
  const std::uint8_t first = region.front();
  const auto count = std::count(region.begin(), region.end(), first);
  return static_cast<double>(count) >
         DEGENERATE_GAP_DOMINANT_FRACTION * static_cast<double>(region.size());
}

SpanList find_degenerate_gap_spans(ByteView buffer, const FfPositions& ff_positions,
                                   std::int64_t limit) noexcept {
  SpanList spans;
  const std::int64_t n = size_of(buffer);
  std::int64_t gap_start = 0;
  for (const std::int64_t p : ff_positions) {
    if (gap_start >= limit) break;
    if (p > n || p < gap_start) break;  // a list that does not belong to this buffer
    const std::int64_t length = p - gap_start;
    if (length > DEGENERATE_GAP_MIN_LEN &&
        is_degenerate_run(buffer.subspan(static_cast<std::size_t>(gap_start),
                                         static_cast<std::size_t>(length)))) {
      spans.push_back({gap_start, p});
    }
    gap_start = p + 1;
  }
  return spans;
}

bool shift_in_degenerate_gap(ByteView buffer, std::int64_t shift, const FfPositions& ff_positions,
                             const SpanList* spans, std::optional<std::int64_t> limit) noexcept {
  if (shift < 0) return false;
  if (spans != nullptr) return gap_span_excludes(*spans, shift);
  const std::int64_t n = size_of(buffer);
  if (shift >= n) return false;  // every gap ends at an 0xFF inside the buffer
  // Only the gap around the shift can hold it; gaps are recorded exactly
  // when they start before the limit, which defaults to covering every gap
  // that starts at or before the shift.
  const std::int64_t effective_limit = limit.value_or(shift + 1);
  const auto next = std::upper_bound(ff_positions.begin(), ff_positions.end(), shift);
  if (next == ff_positions.end()) return false;  // bytes after the last 0xFF are never a gap
  const std::int64_t gap_end = *next;
  if (next != ff_positions.begin() && *(next - 1) == shift) return false;  // on an 0xFF
  const std::int64_t gap_start = next == ff_positions.begin() ? 0 : *(next - 1) + 1;
  if (gap_start >= effective_limit || gap_end > n) return false;
  const std::int64_t length = gap_end - gap_start;
  return length > DEGENERATE_GAP_MIN_LEN &&
         is_degenerate_run(buffer.subspan(static_cast<std::size_t>(gap_start),
                                          static_cast<std::size_t>(length)));
}

bool marker_span_excludes(const SpanList& spans, std::int64_t shift) noexcept {
  const Span* span = last_span_starting_at_or_before(spans, shift);
  return span != nullptr && span->start < shift && shift < span->end;
}

bool gap_span_excludes(const SpanList& spans, std::int64_t shift) noexcept {
  const Span* span = last_span_starting_at_or_before(spans, shift);
  return span != nullptr && span->start <= shift && shift < span->end;
}

}  // namespace detail

namespace detail {

bool begins_with_segment_marker(ByteView data, std::int64_t shift) noexcept {
  if (shift < 0) return false;
  const auto at = static_cast<std::size_t>(shift);
  if (at + 1 >= data.size() || data[at] != 0xFF) return false;
  const std::uint8_t code = data[at + 1];
  return code != 0x00 && (code < 0xD0 || code > 0xD7);
}

}  // namespace detail

// ===== Huffman scan validator ==============================================
//
// Two readers judge scan data. The reference reader (EntropyBitReader and
// the decode helpers after it) works bit by bit over the raw bytes and
// throws; it is there for the pixel decoder and as the definition the fast
// code is held to. The validator itself destuffs once and decodes each
// symbol by one lookup on the next 16 bits (the header's 65,536-entry
// tables, behind a small front for the short codes), with the reader state
// in locals and every rejection a plain return.
//
// Both validator paths run on the same core: the destuffed bytes of a
// "world" (the bytes a candidate may read: up to the first marker, or for a
// restart scan up to the next marker of its interval), read through a
// 64-bit window in which every byte past the world's end is zero. The two
// paths differ only in their bit limit:
//  - no restart markers: up to four zero bytes may be supplied past the end,
//    and every code lookup needs its full 16-bit window inside them, as the
//    rolling 23-bit reader would need them; so a lookup at bit p needs
//    p + 16 <= 8 * (end + 4) and every consumed bit must lie below that;
//  - restart markers: the bit-by-bit reader fetches a byte only for a bit it
//    consumes, so only consumed bits must lie inside the world; the zeros of
//    the window past the end can only complete a lookup whose code then
//    turns out to run past the end, which fails the same way. The tables of
//    a buildable layout are prefix-free (Annex C codes that fit the code
//    space), so the one code a lookup finds is the one the bit-by-bit search
//    would stop at.
//
// The exact fit. The entropy-coded data of a scan ends at the first marker
// (0xFF followed by a byte other than 0x00) after the start of its last
// restart interval that is not a restart marker, or at a final lone 0xFF,
// or at the end of the data when no such marker follows. Restart markers
// never end a scan: data after one is more of the scan, so a decode that
// stops right before a restart marker with data behind it has left bytes
// unread (a header one MCU row short would otherwise fit every photo with
// one interval per row); restart markers directly followed by the ending
// marker, or by the end of the data, hold no data and are passed over. The
// encoder pads the last byte with fill bits, so a complete decode that
// accounts for every byte ends inside the last byte: the bits consumed end
// past the start of that byte and not past its end. Fill bits are not
// checked (encoders differ and the byte may be damaged), and a decode that
// needs the zero fill beyond the data has not ended where the data ends.
// Any other marker that ends the data (EOI, the next segment of a
// progressive file, anything else) is the marker that ends the scan.

namespace detail {

// ---- Reference reader ------------------------------------------------------

std::uint8_t EntropyBitReader::next_byte() {
  if (pos_ >= n_) throw HuffmanDecodeError("data ran out");
  const std::uint8_t byte = data_[static_cast<std::size_t>(pos_)];
  ++pos_;
  if (byte != 0xFF) return byte;
  if (pos_ >= n_) throw HuffmanDecodeError("data ran out right after an 0xFF byte");
  const std::uint8_t next = data_[static_cast<std::size_t>(pos_)];
  if (next == 0x00) {
    ++pos_;
    return 0xFF;
  }
  if (next >= 0xD0 && next <= 0xD7) throw HuffmanDecodeError("restart marker that is not due");
  throw HuffmanDecodeError("marker inside the entropy data");
}

int EntropyBitReader::get_bit() {
  if (bitcount_ == 0) {
    bitbuf_ = next_byte();
    bitcount_ = 8;
  }
  --bitcount_;
  return (bitbuf_ >> bitcount_) & 1;
}

std::uint32_t EntropyBitReader::get_bits(int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 1) | static_cast<std::uint32_t>(get_bit());
  return value;
}

void EntropyBitReader::expect_restart(int expected_marker) {
  bitcount_ = 0;
  if (n_ - pos_ < 2 || data_[static_cast<std::size_t>(pos_)] != 0xFF ||
      data_[static_cast<std::size_t>(pos_ + 1)] != expected_marker) {
    throw HuffmanDecodeError("expected restart marker missing");
  }
  pos_ += 2;
}

std::uint8_t decode_huffman_symbol(EntropyBitReader& reader, const CodeTable& table) {
  std::uint32_t code = 0;
  for (int length = 1; length <= 16; ++length) {
    code = (code << 1) | static_cast<std::uint32_t>(reader.get_bit());
    if (const auto symbol = table.find(length, code)) return *symbol;
  }
  throw HuffmanDecodeError("no code matching within 16 bits");
}

std::int32_t receive_extend(EntropyBitReader& reader, int size) {
  if (size == 0) return 0;
  const auto v = static_cast<std::int32_t>(reader.get_bits(size));
  if (v < (std::int32_t{1} << (size - 1))) return v - (std::int32_t{1} << size) + 1;
  return v;
}

void decode_block(EntropyBitReader& reader, const CodeTable& dc_table, const CodeTable& ac_table) {
  const int dc_size = decode_huffman_symbol(reader, dc_table);
  if (dc_size > 11) throw HuffmanDecodeError("implausible DC size");
  receive_extend(reader, dc_size);
  int k = 1;
  while (k < 64) {
    const int rs = decode_huffman_symbol(reader, ac_table);
    if (rs == 0x00) break;
    if (rs == 0xF0) {
      k += 16;
      continue;
    }
    const int size = rs & 0x0F;
    if (size > 10) throw HuffmanDecodeError("implausible AC size");
    k += rs >> 4;
    if (k >= 64) throw HuffmanDecodeError("AC run past the end of the block");
    receive_extend(reader, size);
    ++k;
  }
}

namespace {

// ---- Destuffing --------------------------------------------------------------

// A marker that interrupts the entropy-coded bytes: an 0xFF followed by a
// byte other than 0x00, or a final lone 0xFF.
struct MarkerBreak {
  std::int64_t raw = 0;    // offset of the 0xFF in the raw bytes
  std::int64_t clean = 0;  // index in the destuffed bytes at which it stands
  int code = -1;           // the byte after the 0xFF; -1 for a final lone 0xFF
};

// The destuffed form of raw scan bytes. When the whole buffer is destuffed
// (not only up to its first marker), the marker's 0xFF is left out and the
// bytes after it are destuffed as if they began a new stream: that is what
// every stream starting behind the 0xFF reads, a restart interval included
// (its first byte is the one after the marker code, clean index + 1).
struct Destuffed {
  Bytes clean;
  std::vector<MarkerBreak> breaks;
  // Raw offsets of the 0x00 of every FF 00 pair (only when asked for).
  std::vector<std::int64_t> stuffed_zeros;
};

void destuff(ByteView raw, bool stop_at_first_marker, bool keep_stuffed_zeros, Destuffed& out) {
  const std::uint8_t* const base = raw.data();
  const std::int64_t n = static_cast<std::int64_t>(raw.size());
  out.clean.clear();
  out.clean.reserve(raw.size());
  std::int64_t i = 0;
  while (i < n) {
    const void* hit = std::memchr(base + i, 0xFF, static_cast<std::size_t>(n - i));
    const std::int64_t j = hit ? static_cast<const std::uint8_t*>(hit) - base : n;
    out.clean.insert(out.clean.end(), base + i, base + j);
    if (j >= n) break;
    if (j + 1 < n && base[j + 1] == 0x00) {
      out.clean.push_back(0xFF);
      if (keep_stuffed_zeros) out.stuffed_zeros.push_back(j + 1);
      i = j + 2;
      continue;
    }
    out.breaks.push_back({j, static_cast<std::int64_t>(out.clean.size()), j + 1 < n ? base[j + 1] : -1});
    if (stop_at_first_marker) break;
    i = j + 1;
  }
}

// ---- Table-driven core ---------------------------------------------------------

// The code tables of one block: DC and AC lookups, or DC alone (the DC
// first scan of a progressive file).
//
// Each 65,536-entry table has a 1,024-entry front indexed by the next 10
// bits: the entry itself for codes of up to 10 bits, which cover 64 or more
// aligned entries of the big table, and LONGER_CODE otherwise (the big
// table decides). Nearly every symbol of a real scan has a short code, and
// the 2 KiB front stays in the first-level cache where the 128 KiB table
// cannot; the answers are those of the big table.
inline constexpr std::uint16_t LONGER_CODE = 1;  // length 0: no real entry
using FrontTable = std::array<std::uint16_t, 1024>;

// For AC codes the front is doubled by an action table: for an ordinary
// run/size symbol of a short code, the bits it takes (code and value) in
// the low six bits and run + 1 in bits 8 to 12; ACTION_SPECIAL for
// everything else (EOB, ZRL, a size above 10, a longer or missing code),
// which the full rules handle.
inline constexpr std::uint16_t ACTION_SPECIAL = 0x8000;

struct BlockTables {
  const std::uint16_t* dc = nullptr;
  const std::uint16_t* ac = nullptr;
  const std::uint16_t* dc_front = nullptr;
  const std::uint16_t* ac_front = nullptr;
  const std::uint16_t* ac_action = nullptr;
};

// The blocks of one MCU in decoding order.
struct McuPlan {
  std::vector<BlockTables> blocks;
  std::vector<std::shared_ptr<const FrontTable>> fronts;  // owned by the plan
};

const std::uint16_t* find_lookup(const std::map<int, FastLookupTable>& map, int id) {
  const auto it = map.find(id);
  if (it == map.end() || it->second.size() != (std::size_t{1} << 16)) return nullptr;
  return it->second.data();
}

const std::uint16_t* front_of(McuPlan& plan, std::map<const std::uint16_t*, const std::uint16_t*>& made,
                              const std::uint16_t* big) {
  if (const auto it = made.find(big); it != made.end()) return it->second;
  auto front = std::make_shared<FrontTable>();
  for (std::size_t i = 0; i < front->size(); ++i) {
    const std::uint16_t e = big[i << 6];
    (*front)[i] = (e != 0 && fast_lookup_length(e) <= 10) ? e : LONGER_CODE;
  }
  plan.fronts.push_back(front);
  made[big] = front->data();
  return front->data();
}

const std::uint16_t* action_of(McuPlan& plan, std::map<const std::uint16_t*, const std::uint16_t*>& made,
                               const std::uint16_t* front) {
  if (const auto it = made.find(front); it != made.end()) return it->second;
  auto action = std::make_shared<FrontTable>();
  for (std::size_t i = 0; i < action->size(); ++i) {
    const std::uint16_t e = front[i];
    const int rs = e & 0xFF;
    const bool ordinary = e != LONGER_CODE && e != 0 && rs != 0x00 && rs != 0xF0 && (rs & 0x0F) <= 10;
    (*action)[i] = ordinary ? static_cast<std::uint16_t>(((rs >> 4) + 1) << 8 | (fast_lookup_length(e) + (rs & 0x0F)))
                            : ACTION_SPECIAL;
  }
  plan.fronts.push_back(action);
  made[front] = action->data();
  return action->data();
}

// Absent when a scan component has no frame record or no table.
std::optional<McuPlan> build_plan(const std::vector<ScanComponent>& scan_components,
                                  const std::map<int, FrameComponent>& by_id,
                                  const std::map<int, FastLookupTable>& dc_lookup,
                                  const std::map<int, FastLookupTable>& ac_lookup, bool dc_only) {
  McuPlan plan;
  std::map<const std::uint16_t*, const std::uint16_t*> made;
  for (const ScanComponent& sc : scan_components) {
    const auto rec = by_id.find(sc.selector);
    if (rec == by_id.end()) return std::nullopt;
    BlockTables tables;
    tables.dc = find_lookup(dc_lookup, sc.dc_table);
    if (!tables.dc) return std::nullopt;
    if (!dc_only) {
      tables.ac = find_lookup(ac_lookup, sc.ac_table);
      if (!tables.ac) return std::nullopt;
    }
    tables.dc_front = front_of(plan, made, tables.dc);
    if (tables.ac) {
      tables.ac_front = front_of(plan, made, tables.ac);
      tables.ac_action = action_of(plan, made, tables.ac_front);
    }
    const int count = int{rec->second.h} * int{rec->second.v};
    plan.blocks.insert(plan.blocks.end(), static_cast<std::size_t>(count), tables);
  }
  return plan;
}

// The bytes one decode may read: buf[0, end) holds real data; every byte
// at or past `end` reads as zero. No bit at or past `limit` may be used.
struct World {
  const std::uint8_t* buf = nullptr;
  std::int64_t end = 0;
  std::int64_t limit = 0;
};

// A failure whose cause lies past the world's real bytes (the zero fill, the
// bit limit) is specific to that world.
inline constexpr std::int64_t WORLD_SPECIFIC = std::numeric_limits<std::int64_t>::max();

// The 64 bits from bit `pos` on, zeros past the world's end.
inline std::uint64_t window_at(const World& w, std::int64_t pos) {
  const std::int64_t idx = pos >> 3;
  std::uint64_t v = 0;
  if (idx + 8 <= w.end) [[likely]] {
    std::memcpy(&v, w.buf + idx, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  } else {
    for (std::int64_t i = 0; i < 8 && idx + i < w.end; ++i) {
      v |= std::uint64_t{w.buf[idx + i]} << (56 - 8 * i);
    }
  }
  return v << (pos & 7);
}

// The reader state of the table-driven decode: the bit position, the start
// of the last lookup, and a 64-bit window of the bits from `pos` on of which
// `avail` are loaded. Callers keep it in locals.
struct BitCursor {
  std::int64_t pos = 0;
  std::int64_t last_lookup = 0;
  std::uint64_t win = 0;
  int avail = 0;
};

inline BitCursor cursor_at(const World& w, std::int64_t pos) {
  return {pos, pos, window_at(w, pos), 64 - static_cast<int>(pos & 7)};
}

// Decodes one block. On a failure of the data returns false with
// `fail_extent` the end of the bits the failing lookup saw. The bit limit
// is not tested here but by the caller once the block or MCU is done:
// positions only grow, so a lookup or a value past the limit anywhere shows
// in the last lookup's start or the final position, and bits past the
// world's end read as zeros meanwhile (a block is a bounded amount of work).
[[gnu::always_inline]] inline bool decode_block_bits(const World& w, const BlockTables& b, BitCursor& cur,
                                                     std::int64_t& fail_extent) {
  std::int64_t pos = cur.pos;
  std::int64_t last_lookup = cur.last_lookup;
  std::uint64_t win = cur.win;
  int avail = cur.avail;
  if (avail < 16) {
    win = window_at(w, pos);
    avail = 64 - static_cast<int>(pos & 7);
  }
  std::uint16_t e = b.dc_front[win >> 54];
  if (e == LONGER_CODE) [[unlikely]] e = b.dc[win >> 48];
  if (e == 0 || (e & 0xFF) > 11) [[unlikely]] {
    fail_extent = pos + 16;
    return false;
  }
  last_lookup = pos;
  int used = (e >> 8) + (e & 0xFF);
  pos += used;
  win <<= used;
  avail -= used;
  if (b.ac) {
    const std::uint16_t* const ac = b.ac;
    const std::uint16_t* const ac_front = b.ac_front;
    const std::uint16_t* const ac_action = b.ac_action;
    int k = 1;
    while (k < 64) {
      if (avail < 16) {
        win = window_at(w, pos);
        avail = 64 - static_cast<int>(pos & 7);
      }
      const std::uint16_t act = ac_action[win >> 54];
      if (!(act & ACTION_SPECIAL)) [[likely]] {
        // k + run reaching 64 fails; k + run + 1 reaching 64 ends the block.
        k += act >> 8;
        if (k > 64) [[unlikely]] {
          fail_extent = pos + 16;
          return false;
        }
        last_lookup = pos;
        used = act & 0x3F;
        pos += used;
        win <<= used;
        avail -= used;
        continue;
      }
      e = ac_front[win >> 54];
      if (e == LONGER_CODE) [[unlikely]] e = ac[win >> 48];
      if (e == 0) [[unlikely]] {
        fail_extent = pos + 16;
        return false;
      }
      last_lookup = pos;
      const int rs = e & 0xFF;
      used = e >> 8;
      if (rs == 0x00) {
        pos += used;
        win <<= used;
        avail -= used;
        break;
      }
      if (rs == 0xF0) {
        k += 16;
      } else {
        const int size = rs & 0x0F;
        k += rs >> 4;
        if (size > 10 || k >= 64) [[unlikely]] {
          fail_extent = pos + 16;
          return false;
        }
        used += size;
        ++k;
      }
      pos += used;
      win <<= used;
      avail -= used;
    }
  }
  cur = {pos, last_lookup, win, avail};
  return true;
}

// No restart markers: every lookup needs its whole 16-bit window inside
// the zero fill. Restart markers: only the consumed bits count.
template <bool kRestart>
inline bool within_limit(const World& w, const BitCursor& cur) {
  return cur.pos <= w.limit && (kRestart || cur.last_lookup + 16 <= w.limit);
}

// Decodes one MCU from bit `pos`. On success advances `pos`; on failure
// returns false with `fail_extent` the end of the bits the failing lookup
// saw, or WORLD_SPECIFIC when the failure came from the limit.
template <bool kRestart>
bool decode_mcu(const World& w, const McuPlan& plan, std::int64_t& pos_io, std::int64_t& fail_extent) {
  BitCursor cur = cursor_at(w, pos_io);
  for (const BlockTables& b : plan.blocks)
    if (!decode_block_bits(w, b, cur, fail_extent)) return false;
  if (!within_limit<kRestart>(w, cur)) [[unlikely]] {
    fail_extent = WORLD_SPECIFIC;
    return false;
  }
  pos_io = cur.pos;
  return true;
}

// Decodes the one block `b` from bit `pos`, limits included.
bool decode_block_in(bool restart, const World& w, const BlockTables& b, std::int64_t& pos,
                     std::int64_t& fail_extent) {
  BitCursor cur = cursor_at(w, pos);
  if (!decode_block_bits(w, b, cur, fail_extent)) return false;
  if (!(restart ? within_limit<true>(w, cur) : within_limit<false>(w, cur))) [[unlikely]] {
    fail_extent = WORLD_SPECIFIC;
    return false;
  }
  pos = cur.pos;
  return true;
}

// Decodes `count` MCUs from bit `pos`.
bool decode_mcus(bool restart, const World& w, const McuPlan& plan, std::int64_t count, std::int64_t& pos) {
  if (plan.blocks.empty()) return true;
  std::int64_t fail_extent = 0;
  if (restart) {
    for (std::int64_t i = 0; i < count; ++i)
      if (!decode_mcu<true>(w, plan, pos, fail_extent)) return false;
  } else {
    for (std::int64_t i = 0; i < count; ++i)
      if (!decode_mcu<false>(w, plan, pos, fail_extent)) return false;
  }
  return true;
}

inline std::int64_t ceil_bytes(std::int64_t bits) { return (bits + 7) >> 3; }

// The world of a no-restart stream of `end` destuffed bytes.
World no_restart_world(const std::uint8_t* buf, std::int64_t end) { return {buf, end, 8 * (end + 4)}; }
// The world of one restart interval ending before the marker at `end`.
World restart_world(const std::uint8_t* buf, std::int64_t end) { return {buf, end, 8 * end}; }

// A decode that ends inside the world's last byte, without zero fill.
inline bool ends_exactly(std::int64_t end_bits, std::int64_t end) {
  return end_bits > 8 * (end - 1) && end_bits <= 8 * end;
}

struct Outcome {
  bool valid = false;
  bool exact_fit = false;
};

inline bool is_restart_code(int code) { return code >= 0xD0 && code <= 0xD7; }

// Whether the scan's data ends at break `b` of a stream whose raw bytes end
// at `raw_end`: no entropy-coded byte follows before a marker that is not a
// restart marker (or before the end of the data).
bool scan_data_ends_at(const std::vector<MarkerBreak>& breaks, std::size_t b, std::int64_t raw_end) {
  while (b < breaks.size() && breaks[b].raw + 1 < raw_end && is_restart_code(breaks[b].code)) {
    const std::int64_t after = breaks[b].raw + 2;
    if (after >= raw_end) return true;
    if (b + 1 >= breaks.size() || breaks[b + 1].raw != after) return false;
    ++b;
  }
  return true;
}

// The whole verdict over stuffed scan bytes, both paths.
Outcome judge_tail(ByteView tail, const McuPlan& plan, std::int64_t count, int restart_interval) {
  const auto raw_end = static_cast<std::int64_t>(tail.size());
  Destuffed d;
  destuff(tail, false, false, d);
  if (count <= 0 || restart_interval == 0) {
    const std::int64_t end = d.breaks.empty() ? static_cast<std::int64_t>(d.clean.size()) : d.breaks[0].clean;
    const bool data_ends = scan_data_ends_at(d.breaks, 0, raw_end);
    // Nothing to decode: the fit asks whether the data ends right here.
    if (count <= 0) return {true, end == 0 && data_ends};
    const World w = no_restart_world(d.clean.data(), end);
    std::int64_t pos = 0;
    if (!decode_mcus(false, w, plan, count, pos)) return {};
    return {true, ends_exactly(pos, end) && data_ends};
  }
  const auto clean_size = static_cast<std::int64_t>(d.clean.size());
  std::size_t next_break = 0;
  std::int64_t seg_start = 0;
  std::int64_t done = 0;
  int expected = 0;
  while (true) {
    const std::int64_t end = next_break < d.breaks.size() ? d.breaks[next_break].clean : clean_size;
    const World w = restart_world(d.clean.data(), end);
    std::int64_t pos = 8 * seg_start;
    const std::int64_t n = std::min<std::int64_t>(restart_interval, count - done);
    if (!decode_mcus(true, w, plan, n, pos)) return {};
    done += n;
    if (done == count) return {true, ceil_bytes(pos) == end && scan_data_ends_at(d.breaks, next_break, raw_end)};
    // The reader fetched exactly the bytes that held bits of the interval;
    // the due marker must follow them at once.
    if (ceil_bytes(pos) != end || next_break >= d.breaks.size() ||
        d.breaks[next_break].code != 0xD0 + expected) {
      return {};
    }
    expected = (expected + 1) & 7;
    seg_start = end + 1;
    ++next_break;
  }
}

// The scan parameters (Ss, Se, Ah) of the SOS segment that ends the header.
struct ScanParams {
  int ss = 0;
  int se = 0;
  int ah = 0;
};

std::optional<ScanParams> trailing_scan_params(ByteView header, std::size_t ns) {
  const std::size_t ls = 6 + 2 * ns;
  if (header.size() < ls + 2) return std::nullopt;
  const std::size_t p = header.size() - ls - 2;
  if (header[p] != 0xFF || header[p + 1] != 0xDA) return std::nullopt;
  if ((std::size_t{header[p + 2]} << 8 | header[p + 3]) != ls || header[p + 4] != ns) return std::nullopt;
  return ScanParams{header[header.size() - 3], header[header.size() - 2], header[header.size() - 1] >> 4};
}

// What a header asks of the scan data that follows it.
struct ScanTask {
  enum class Kind {
    reject,        // no usable layout or tables: every candidate fails
    accept,        // progressive: the verdict is true without decoding
    decode,        // sequential: decode every MCU
  };
  Kind kind = Kind::reject;
  // Progressive headers: whether the fit is judged (a DC first scan) and
  // the plan for it; sequential headers: the plan of the verdict.
  bool fit_possible = false;
  std::optional<McuPlan> plan;  // absent: a table or component is missing
  std::int64_t total_mcus = 0;
  int restart_interval = 0;
  // The layout built here when none was given; the plan points into it.
  std::shared_ptr<const JpegLayout> own_layout;
};

ScanTask make_task(ByteView header, const JpegLayout* given) {
  ScanTask task;
  const bool progressive = is_progressive_header(header);
  if (progressive) task.kind = ScanTask::Kind::accept;
  const JpegLayout* layout = given;
  if (!layout) {
    auto built = JpegLayout::try_build(header);
    if (!built) return task;
    task.own_layout = std::make_shared<const JpegLayout>(std::move(*built));
    layout = task.own_layout.get();
  }
  if (!layout->scan_components) return task;
  task.total_mcus = layout->total_mcus;
  task.restart_interval = layout->restart_interval;
  if (progressive) {
    const auto params = trailing_scan_params(header, layout->scan_components->size());
    if (!params || params->ss != 0 || params->se != 0 || params->ah != 0) return task;
    task.plan = build_plan(*layout->scan_components, layout->by_id, layout->dc_lookup, layout->ac_lookup, true);
    task.fit_possible = task.plan.has_value();
    return task;
  }
  if (layout->dc_lookup.empty() || layout->ac_lookup.empty()) return task;
  task.kind = ScanTask::Kind::decode;
  task.plan = build_plan(*layout->scan_components, layout->by_id, layout->dc_lookup, layout->ac_lookup, false);
  task.fit_possible = true;
  return task;
}

// The MCU count a capped decode covers.
std::int64_t capped_count(std::int64_t total, std::optional<std::int64_t> max_mcus) {
  return max_mcus ? std::max<std::int64_t>(0, std::min(total, *max_mcus)) : total;
}

}  // namespace

Bytes destuff_no_restart(ByteView tail_bytes) {
  Destuffed d;
  destuff(tail_bytes, true, false, d);
  return std::move(d.clean);
}

bool fast_validate_no_restart(ByteView clean, const std::vector<ScanComponent>& scan_components,
                              const std::map<int, FrameComponent>& by_id,
                              const std::map<int, FastLookupTable>& dc_lookup_map,
                              const std::map<int, FastLookupTable>& ac_lookup_map,
                              std::int64_t total_mcus) noexcept {
  if (total_mcus <= 0) return true;
  try {
    const auto plan = build_plan(scan_components, by_id, dc_lookup_map, ac_lookup_map, false);
    if (!plan) return false;
    const World w = no_restart_world(clean.data(), static_cast<std::int64_t>(clean.size()));
    std::int64_t pos = 0;
    return decode_mcus(false, w, *plan, total_mcus, pos);
  } catch (...) {
    return false;
  }
}

ScanVerdict judge_scan(ByteView header, ByteView tail_bytes, const JpegLayout* layout) noexcept {
  try {
    const ScanTask task = make_task(header, layout);
    if (task.kind == ScanTask::Kind::reject) return {};
    const bool valid_without_decoding = task.kind == ScanTask::Kind::accept;
    if (!task.fit_possible) return {valid_without_decoding, false};
    if (task.total_mcus > 0 && !task.plan) return {valid_without_decoding, false};
    const McuPlan empty_plan;
    const Outcome o = judge_tail(tail_bytes, task.plan ? *task.plan : empty_plan, task.total_mcus,
                                 task.restart_interval);
    return {valid_without_decoding || o.valid, o.valid && o.exact_fit};
  } catch (...) {
    return {};
  }
}

bool scan_fits_exactly(ByteView header, ByteView tail_bytes, const JpegLayout* layout) noexcept {
  return judge_scan(header, tail_bytes, layout).exact_fit;
}

}  // namespace detail

bool huffman_scan_is_valid(ByteView header, ByteView tail_bytes, std::optional<std::int64_t> max_mcus,
                           const detail::JpegLayout* layout) noexcept {
  using namespace detail;
  try {
    if (is_progressive_header(header)) return true;
    const ScanTask task = make_task(header, layout);
    if (task.kind != ScanTask::Kind::decode) return false;
    const std::int64_t count = capped_count(task.total_mcus, max_mcus);
    if (count <= 0) return true;
    if (!task.plan) return false;
    return judge_tail(tail_bytes, *task.plan, count, task.restart_interval).valid;
  } catch (...) {
    return false;
  }
}

// ---- ScanJudge -------------------------------------------------------------------
//
// The validator keeps no predictors, so what happens from an MCU start at a
// given bit of the destuffed data depends only on that bit position, on how
// many MCUs are still wanted and on where the candidate's data ends. The
// same holds for a block start together with the block's place in its MCU,
// and a decode from a wrong byte falls into step at a block boundary before
// it reaches an MCU boundary, so the judge records block starts: it
// destuffs the whole buffer once and records every block start (with its
// place in the MCU) that a decode passes, as chains (the end of one block
// is the start of the next); a later decode that reaches a recorded start
// in the same place is answered from the chain. A step of a chain is reused
// only when it read real bytes of the asking candidate's data (it ended 16
// bits or more before that data's end), so the zero fill and a shorter tail
// are decoded afresh; those decodes near the end are remembered per
// (position, place, data end).
//
// With restart markers each interval begins at a fixed place after its
// marker, so whole intervals are judged once each (does the interval after
// marker k decode and end right before the next marker, numbered next?),
// and a candidate that reaches a due marker is answered by counting.

namespace detail {

struct ScanJudge::Impl {
  ByteView data;
  ScanTask task;
  std::int64_t n_raw = 0;
  Destuffed d;
  std::vector<std::int64_t> break_raw;  // raw offsets of d.breaks, ascending
  // Counting bitmaps over the raw bytes: the bytes left out of the
  // destuffed data (the 00 of a pair, the 0xFF of a marker), and the marker
  // 0xFFs alone; a count below any offset costs one popcount.
  struct RankBits {
    std::vector<std::uint64_t> bits;
    std::vector<std::int64_t> before;  // set bits in the words before
    void build(std::int64_t n) {
      bits.assign(static_cast<std::size_t>(n / 64 + 1), 0);
    }
    void set(std::int64_t i) { bits[static_cast<std::size_t>(i >> 6)] |= std::uint64_t{1} << (i & 63); }
    void finish() {
      before.resize(bits.size());
      std::int64_t total = 0;
      for (std::size_t w = 0; w < bits.size(); ++w) {
        before[w] = total;
        total += std::popcount(bits[w]);
      }
    }
    bool test(std::int64_t i) const { return (bits[static_cast<std::size_t>(i >> 6)] >> (i & 63)) & 1; }
    // Set bits at offsets below i (0 <= i <= n). The bit count is written
    // out because a baseline x86-64 build would call a library routine.
    std::int64_t below(std::int64_t i) const {
      const auto w = static_cast<std::size_t>(i >> 6);
      std::uint64_t x = bits[w] & ((std::uint64_t{1} << (i & 63)) - 1);
      x = x - ((x >> 1) & 0x5555555555555555ull);
      x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
      x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
      return before[w] + static_cast<std::int64_t>((x * 0x0101010101010101ull) >> 56);
    }
  };
  RankBits left_out;
  RankBits marker_ffs;
  std::int64_t max_mcu_bytes = 0;       // a bound on the bytes one MCU can span

  // Recorded block starts.
  enum class ChainEnd : std::uint8_t { open, failed, linked };
  struct Chain {
    std::int32_t first = 0;
    std::int32_t len = 0;
    ChainEnd end = ChainEnd::open;
    std::int32_t link = -1;             // linked: the node one block after the last
    std::int64_t fail_extent = 0;       // failed: end of the bits the failure saw
  };
  std::vector<std::int64_t> node_pos;
  std::vector<std::uint16_t> node_place;  // the block's index within its MCU
  std::vector<std::int32_t> node_chain;
  std::vector<Chain> chains;
  // One bit per bit position of the destuffed data: a recorded block start
  // there; and per 64-bit word the list of its nodes. Decodes move forward
  // through nearby positions, so both stay in cache.
  std::vector<std::uint64_t> recorded;
  std::vector<std::int32_t> word_head;
  std::vector<std::int32_t> node_next;
  // About 70 MB at most; past it decodes go on without recording.
  static constexpr std::size_t NODE_BUDGET = std::size_t{1} << 22;
  // The memos of decodes near a data end: candidates of a partial search
  // each bring their own data end, so they are dropped when they grow large.
  static constexpr std::size_t MEMO_BUDGET = std::size_t{1} << 16;
  std::int64_t blocks_per_mcu = 0;

  // Hash of a memo key of three 64-bit fields.
  template <typename Key>
  struct MemoHash {
    std::size_t operator()(const Key& key) const noexcept {
      const auto& [a, b, c] = key;
      // Unsigned arithmetic: the mixing may wrap, which signed integers may not.
      const auto u = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
      return std::hash<std::uint64_t>{}((u(a) * 1000003u ^ u(b)) * 1000003u ^ u(c));
    }
  };

  // Decodes near a data end: block end positions from (position, place,
  // data end) until the decode fails.
  struct TailKey {
    std::int64_t pos, place, end;
    bool operator==(const TailKey&) const = default;
  };
  std::unordered_map<TailKey, std::vector<std::int64_t>, MemoHash<TailKey>> tails;
  const std::vector<std::int64_t>* last_tail = nullptr;  // cleared with `tails`
  TailKey last_tail_key{};

  // Restart intervals: run[k] = how many whole intervals from the one after
  // marker k decode and end at a marker numbered in sequence; -1 unknown.
  std::vector<std::int64_t> run;
  struct FinalKey {
    std::int64_t k, count, end;
    bool operator==(const FinalKey&) const = default;
  };
  std::unordered_map<FinalKey, std::pair<bool, std::int64_t>, MemoHash<FinalKey>> finals;

  bool restart() const { return task.restart_interval != 0; }
  const McuPlan& plan() const { return *task.plan; }

  // ---- raw <-> clean ----
  bool is_stuffed_zero(std::int64_t raw) const {
    return raw < n_raw && left_out.test(raw) && !marker_ffs.test(raw);
  }
  // Clean index of a raw offset at which a destuffed stream can begin.
  std::int64_t clean_of(std::int64_t raw) const { return raw - left_out.below(raw); }
  std::size_t first_break_from(std::int64_t raw) const { return static_cast<std::size_t>(marker_ffs.below(raw)); }
  // Where the destuffed stream of raw[from, tail_end) ends, as a clean index.
  std::int64_t world_end(std::int64_t from, std::int64_t tail_end) const {
    const std::size_t b = first_break_from(from);
    if (b < d.breaks.size() && d.breaks[b].raw < tail_end) return d.breaks[b].clean;
    if (tail_end >= n_raw) return static_cast<std::int64_t>(d.clean.size());
    // A tail that ends between the FF and the 00 of a pair ends in a lone
    // 0xFF, which is dropped.
    if (is_stuffed_zero(tail_end)) return clean_of(tail_end - 1);
    return clean_of(tail_end);
  }
  World world(std::int64_t end) const {
    return restart() ? restart_world(d.clean.data(), end) : no_restart_world(d.clean.data(), end);
  }

  // ---- recorded positions ----
  std::int32_t lookup(std::int64_t pos, std::int64_t place) const {
    const auto word = static_cast<std::size_t>(pos >> 6);
    if (pos < 0 || word >= recorded.size() || !((recorded[word] >> (pos & 63)) & 1)) return -1;
    for (std::int32_t n = word_head[word]; n >= 0; n = node_next[static_cast<std::size_t>(n)]) {
      const auto ns = static_cast<std::size_t>(n);
      if (node_pos[ns] == pos && node_place[ns] == place) return n;
    }
    return -1;
  }
  bool may_record() const { return node_pos.size() < NODE_BUDGET && !recorded.empty(); }
  std::int32_t new_node(std::int64_t pos, std::int64_t place, std::int32_t chain) {
    const auto id = static_cast<std::int32_t>(node_pos.size());
    const auto word = static_cast<std::size_t>(pos >> 6);
    recorded[word] |= std::uint64_t{1} << (pos & 63);
    node_next.push_back(word_head[word]);
    word_head[word] = id;
    node_pos.push_back(pos);
    node_place.push_back(static_cast<std::uint16_t>(place));
    node_chain.push_back(chain);
    return id;
  }
  Chain& chain_of(std::int32_t node) {
    return chains[static_cast<std::size_t>(node_chain[static_cast<std::size_t>(node)])];
  }
  std::int32_t start_chain(std::int64_t pos, std::int64_t place) {
    chains.push_back({static_cast<std::int32_t>(node_pos.size()), 1, ChainEnd::open, -1, 0});
    return new_node(pos, place, static_cast<std::int32_t>(chains.size() - 1));
  }
  // Records the block start one block after `prev`, the last node of an
  // open chain.
  std::int32_t append_after(std::int32_t prev, std::int64_t pos, std::int64_t place) {
    Chain& ch = chain_of(prev);
    if (static_cast<std::size_t>(ch.first + ch.len) == node_pos.size()) {
      ++ch.len;
      return new_node(pos, place, node_chain[static_cast<std::size_t>(prev)]);
    }
    const std::int32_t node = start_chain(pos, place);
    Chain& old = chain_of(prev);
    old.end = ChainEnd::linked;
    old.link = node;
    return node;
  }

  struct PathResult {
    bool ok = false;
    std::int64_t end_bits = 0;
  };

  std::int64_t next_place(std::int64_t place) const { return place + 1 == blocks_per_mcu ? 0 : place + 1; }
  bool step(const World& w, std::int64_t place, std::int64_t& pos, std::int64_t& fail_extent) const {
    return decode_block_in(restart(), w, plan().blocks[static_cast<std::size_t>(place)], pos, fail_extent);
  }

  // Decodes from `pos` near the data end of `w`, memoised.
  PathResult tail_decode(std::int64_t pos, std::int64_t place, std::int64_t need, const World& w) {
    if (need == 0) return {true, pos};
    const TailKey key{pos, place, w.end};
    // Most candidates reach the same last node of the same path.
    if (!(last_tail && last_tail_key == key)) {
      if (tails.size() >= MEMO_BUDGET) tails.clear();
      auto [it, fresh] = tails.try_emplace(key);
      last_tail = &it->second;
      last_tail_key = key;
      if (fresh) fill_tail(pos, place, w, it->second);
    }
    const std::vector<std::int64_t>& ends = *last_tail;
    if (need <= static_cast<std::int64_t>(ends.size())) return {true, ends[static_cast<std::size_t>(need - 1)]};
    return {};
  }
  // A block reads at least one bit, so this ends at the bit limit.
  void fill_tail(std::int64_t pos, std::int64_t place, const World& w, std::vector<std::int64_t>& ends) const {
    std::int64_t fail_extent = 0;
    const std::int64_t most = task.total_mcus * blocks_per_mcu;
    while (static_cast<std::int64_t>(ends.size()) < most && step(w, place, pos, fail_extent)) {
      ends.push_back(pos);
      place = next_place(place);
    }
  }

  // From recorded node x, `need` blocks still wanted, data end of `w`:
  // either a final answer or the node from which decoding must go on.
  struct Advance {
    bool final = false;
    PathResult result;
    std::int32_t from = -1;   // go on decoding from this node
    std::int64_t need = 0;
    bool extend = false;      // `from` is the last node of an open chain
  };
  Advance advance(std::int32_t x, std::int64_t need, const World& w) {
    const std::int64_t safe = 8 * w.end - 16;
    while (true) {
      const auto xs = static_cast<std::size_t>(x);
      if (node_pos[xs] > safe) return {false, {}, x, need, false};
      const Chain& ch = chains[static_cast<std::size_t>(node_chain[xs])];
      const std::int64_t last = ch.first + ch.len - 1;
      const std::int64_t hi = std::min<std::int64_t>(last, x + need);
      const auto begin = node_pos.begin();
      // Usually the whole stretch was recorded for this same data end.
      const std::int64_t u = node_pos[static_cast<std::size_t>(hi)] <= safe
                                 ? hi
                                 : (std::upper_bound(begin + x, begin + hi + 1, safe) - begin) - 1;
      if (u == x + need) return {true, {true, node_pos[static_cast<std::size_t>(u)]}, -1, 0, false};
      if (u < hi) return {false, {}, static_cast<std::int32_t>(u), need - (u - x), false};
      need -= last - x;
      const auto last_node = static_cast<std::int32_t>(last);
      switch (ch.end) {
        case ChainEnd::linked:
          if (node_pos[static_cast<std::size_t>(ch.link)] > safe) return {false, {}, last_node, need, false};
          need -= 1;
          x = ch.link;
          continue;
        case ChainEnd::failed:
          if (ch.fail_extent <= 8 * w.end) return {true, {}, -1, 0, false};
          return {false, {}, last_node, need, false};
        case ChainEnd::open:
          return {false, {}, last_node, need, true};
      }
    }
  }

  // Decodes `need` blocks from the block start `pos` (global bits, block
  // `place` of its MCU) in `w`.
  PathResult run_path(std::int64_t pos, std::int64_t place, std::int64_t need, const World& w) {
    const std::int64_t safe = 8 * w.end - 16;
    std::int32_t prev = -1;  // the recorded node at `pos`, last of an open chain
    if (pos > safe) return tail_decode(pos, place, need, w);
    std::int32_t at = lookup(pos, place);
    if (at < 0 && may_record()) prev = start_chain(pos, place);
    while (true) {
      if (at >= 0) {
        const Advance a = advance(at, need, w);
        if (a.final) return a.result;
        const auto from = static_cast<std::size_t>(a.from);
        pos = node_pos[from];
        place = node_place[from];
        need = a.need;
        if (!a.extend) return tail_decode(pos, place, need, w);
        prev = a.from;
        at = -1;
      }
      if (need == 0) return {true, pos};
      std::int64_t q = pos;
      std::int64_t fail_extent = 0;
      if (!step(w, place, q, fail_extent)) {
        if (prev >= 0 && fail_extent <= 8 * w.end) {
          Chain& ch = chain_of(prev);
          ch.end = ChainEnd::failed;
          ch.fail_extent = fail_extent;
        }
        return {};
      }
      --need;
      pos = q;
      place = next_place(place);
      if (q > safe) return tail_decode(q, place, need, w);
      const std::int32_t hit = lookup(q, place);
      if (hit >= 0) {
        if (prev >= 0) {
          Chain& ch = chain_of(prev);
          ch.end = ChainEnd::linked;
          ch.link = hit;
        }
        prev = -1;
        at = hit;
        continue;
      }
      prev = (prev >= 0 && may_record()) ? append_after(prev, q, place) : -1;
    }
  }

  // The decode of `mcus` MCUs of a candidate that starts at raw `shift`, in
  // the world ending at clean index `end`. The end position is in global
  // bits (for a start on the 00 of a pair, shifted by the same whole bytes).
  PathResult run_candidate(std::int64_t shift, std::int64_t mcus, std::int64_t end) {
    const World w = world(end);
    const std::int64_t need = mcus * blocks_per_mcu;
    if (!is_stuffed_zero(shift)) return run_path(8 * clean_of(shift), 0, need, w);
    // A start on the 00 of an FF 00 pair reads that 00 as its first byte and
    // then the same bytes as a stream starting after the pair. Decode the
    // first blocks over a private copy until the decode has left that byte.
    const std::int64_t c1 = clean_of(shift + 1);
    const std::int64_t avail = std::max<std::int64_t>(0, end - c1);
    const std::int64_t window = std::min(avail, max_mcu_bytes + 16);
    const bool complete = window == avail;
    Bytes priv(static_cast<std::size_t>(window + 1), 0);
    std::memcpy(priv.data() + 1, d.clean.data() + c1, static_cast<std::size_t>(window));
    World pw{priv.data(), window + 1, w.limit - 8 * c1 + 8};
    std::int64_t pos = 0;
    std::int64_t place = 0;
    std::int64_t done = 0;
    std::int64_t fail_extent = 0;
    while (done < need && (complete || pos < 8)) {
      if (!step(pw, place, pos, fail_extent)) return {};
      place = next_place(place);
      ++done;
    }
    if (done == need) return {true, 8 * c1 + pos - 8};
    return run_path(8 * c1 + pos - 8, place, need - done, w);
  }

  // ---- restart intervals ----
  std::int64_t segment_end_after(std::size_t k) const {
    return k + 1 < d.breaks.size() ? d.breaks[k + 1].clean : static_cast<std::int64_t>(d.clean.size());
  }
  bool interval_ok(std::size_t k) const {
    if (!is_restart_code(d.breaks[k].code) || k + 1 >= d.breaks.size()) return false;
    const int want = 0xD0 + (((d.breaks[k].code - 0xD0) + 1) & 7);
    if (d.breaks[k + 1].code != want) return false;
    const std::int64_t end = segment_end_after(k);
    const World w = restart_world(d.clean.data(), end);
    std::int64_t pos = 8 * (d.breaks[k].clean + 1);
    if (!decode_mcus(true, w, plan(), task.restart_interval, pos)) return false;
    return ceil_bytes(pos) == end;
  }
  std::int64_t run_from(std::size_t k) {
    if (run[k] >= 0) return run[k];
    std::size_t j = k;
    while (j < d.breaks.size() && run[j] < 0 && interval_ok(j)) ++j;
    std::int64_t next = 0;
    if (j < d.breaks.size()) {
      if (run[j] < 0) run[j] = 0;
      next = run[j];
    }
    for (std::size_t i = j; i-- > k;) run[i] = ++next;
    return run[k];
  }

  Outcome judge_restart(std::int64_t shift, std::int64_t target, std::int64_t tail_end) {
    const std::int64_t ri = task.restart_interval;
    const std::int64_t e0 = world_end(shift, tail_end);
    const PathResult first = run_candidate(shift, std::min(ri, target), e0);
    if (!first.ok) return {};
    if (target <= ri) return {true, ceil_bytes(first.end_bits) == e0 && data_ends_after(shift, tail_end)};
    // Markers whose two bytes lie inside the tail.
    const auto usable_breaks = static_cast<std::int64_t>(
        std::upper_bound(break_raw.begin(), break_raw.end(), tail_end - 2) - break_raw.begin());
    const std::size_t b0 = first_break_from(shift);
    if (ceil_bytes(first.end_bits) != e0 || static_cast<std::int64_t>(b0) >= usable_breaks ||
        d.breaks[b0].code != 0xD0) {
      return {};
    }
    std::size_t k = b0;
    std::int64_t rem = target - ri;
    if (rem > ri) {
      const std::int64_t whole = (rem - 1) / ri;  // intervals that need a marker after them
      const std::int64_t room = usable_breaks - 1 - static_cast<std::int64_t>(k);
      if (std::min(run_from(k), room) < whole) return {};
      k += static_cast<std::size_t>(whole);
      rem -= whole * ri;
    }
    const std::int64_t end = world_end(d.breaks[k].raw + 2, tail_end);
    if (finals.size() >= MEMO_BUDGET) finals.clear();
    auto [it, fresh] = finals.try_emplace(FinalKey{static_cast<std::int64_t>(k), rem, end});
    if (fresh) {
      std::int64_t pos = 8 * (d.breaks[k].clean + 1);
      const bool ok = decode_mcus(true, restart_world(d.clean.data(), end), plan(), rem, pos);
      it->second = {ok, pos};
    }
    if (!it->second.first) return {};
    return {true, ceil_bytes(it->second.second) == end && data_ends_after(d.breaks[k].raw + 2, tail_end)};
  }

  // Whether the scan's data ends at the first marker from raw `from` on.
  bool data_ends_after(std::int64_t from, std::int64_t tail_end) const {
    return scan_data_ends_at(d.breaks, first_break_from(from), tail_end);
  }

  Outcome judge_candidate(std::int64_t shift, std::int64_t target, std::int64_t tail_end) {
    if (target <= 0) {
      return {true, !is_stuffed_zero(shift) && world_end(shift, tail_end) == clean_of(shift) &&
                        data_ends_after(shift, tail_end)};
    }
    if (!task.plan) return {};
    if (plan().blocks.empty() || shift == tail_end) {
      // Nothing to share: MCUs without blocks read no bits, an empty tail
      // has no bits to read.
      return judge_tail(data.subspan(static_cast<std::size_t>(shift), static_cast<std::size_t>(tail_end - shift)),
                        plan(), target, task.restart_interval);
    }
    if (restart()) return judge_restart(shift, target, tail_end);
    const std::int64_t end = world_end(shift, tail_end);
    const PathResult r = run_candidate(shift, target, end);
    if (!r.ok) return {};
    return {true, ends_exactly(r.end_bits, end) && data_ends_after(shift, tail_end)};
  }
};

ScanJudge::ScanJudge(ByteView header, const JpegLayout* layout, ByteView data) : impl_(new Impl) {
  Impl& m = *impl_;
  m.data = data;
  m.n_raw = static_cast<std::int64_t>(data.size());
  try {
    m.task = make_task(header, layout);
  } catch (...) {
    m.task = ScanTask{};
  }
  if (m.task.kind == ScanTask::Kind::reject || !m.task.fit_possible) return;
  destuff(data, false, true, m.d);
  m.break_raw.reserve(m.d.breaks.size());
  m.left_out.build(m.n_raw);
  m.marker_ffs.build(m.n_raw);
  for (const MarkerBreak& b : m.d.breaks) {
    m.break_raw.push_back(b.raw);
    m.left_out.set(b.raw);
    m.marker_ffs.set(b.raw);
  }
  for (const std::int64_t z : m.d.stuffed_zeros) m.left_out.set(z);
  m.left_out.finish();
  m.marker_ffs.finish();
  m.d.stuffed_zeros = {};
  m.run.assign(m.d.breaks.size(), -1);
  // Recorded positions lie below 8 * (destuffed size) - 16.
  m.recorded.assign(m.d.clean.size() / 8 + 1, 0);
  m.word_head.assign(m.recorded.size(), -1);
  m.blocks_per_mcu = m.task.plan ? static_cast<std::int64_t>(m.task.plan->blocks.size()) : 0;
  // One block: a DC code and value (16 + 11 bits), 63 coefficients of at
  // most 16 + 10 bits, and up to four ZRL codes of at most 16 bits.
  const std::int64_t block_bits = 27 + 63 * 26 + 4 * 16;
  if (!m.task.plan) return;
  m.max_mcu_bytes = (static_cast<std::int64_t>(m.task.plan->blocks.size()) * block_bits + 7) / 8 + 8;
}

ScanJudge::~ScanJudge() { delete impl_; }

ScanVerdict ScanJudge::judge(std::int64_t shift, std::optional<std::int64_t> max_mcus,
                             std::optional<std::int64_t> tail_end) noexcept {
  Impl& m = *impl_;
  const std::int64_t end = tail_end ? std::clamp<std::int64_t>(*tail_end, 0, m.n_raw) : m.n_raw;
  if (shift < 0 || shift > end) return {};
  try {
    const bool complete = !max_mcus || *max_mcus >= m.task.total_mcus;
    switch (m.task.kind) {
      case ScanTask::Kind::reject:
        return {};
      case ScanTask::Kind::accept: {
        if (!m.task.fit_possible || !complete) return {true, false};
        return {true, m.judge_candidate(shift, m.task.total_mcus, end).exact_fit};
      }
      case ScanTask::Kind::decode: {
        const std::int64_t count = capped_count(m.task.total_mcus, max_mcus);
        const Outcome o = m.judge_candidate(shift, count, end);
        return {o.valid, o.valid && o.exact_fit && complete};
      }
    }
  } catch (...) {
  }
  return {};
}

}  // namespace detail

// ===== Decode checks and shift acceptance ==================================

// A shift is accepted by a chain of checks of rising cost: the marker-span
// test, the byte-stuffing walk to a genuine EOI, a strict decode, the photo
// statistics and the complete Huffman decode. The statistics reject wrong
// shifts that still decode; an exact fit of the Huffman decode (every MCU
// consumed exactly the scan's entropy-coded data) overrides them, because
// some genuine photos (snow, ripples, charts, small grey pictures) are not
// smooth from row to row.
namespace detail {

Bytes candidate_bytes(ByteView header, ByteView corrupted, std::int64_t shift) {
  if (shift < 0) throw std::invalid_argument("negative shift");
  const auto size = static_cast<std::int64_t>(corrupted.size());
  const ByteView tail = shift >= size ? ByteView{} : corrupted.subspan(static_cast<std::size_t>(shift));
  Bytes out;
  out.reserve(header.size() + tail.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

bool try_decode(ByteView data, bool strict) noexcept {
  const DecodeOutcome outcome = decode_jpeg(data, strict ? DecodeMode::strict : DecodeMode::lenient);
  return outcome && !outcome.image->empty();
}

bool image_looks_like_photo(const Image& image, double min_std, double max_smoothness) noexcept {
  try {
    if (image.empty()) return false;
    Image storage;
    const Image* gray = &image;
    if (image.channels != 1) {
      storage = to_gray(image);
      gray = &storage;
    }
    // The variance floor comes first: a uniform image never reaches the
    // division by its std.
    if (stats::image_std(*gray) < min_std) return false;
    const std::optional<double> smooth = stats::smoothness(*gray);
    return smooth && *smooth <= max_smoothness;
  } catch (...) {
    return false;
  }
}

bool looks_like_photo(ByteView header, ByteView corrupted, std::int64_t shift, double min_std,
                      double max_smoothness) noexcept {
  try {
    const Bytes candidate = candidate_bytes(header, corrupted, shift);
    const DecodeOutcome outcome = decode_jpeg(candidate, DecodeMode::lenient);
    return outcome && image_looks_like_photo(*outcome.image, min_std, max_smoothness);
  } catch (...) {
    return false;
  }
}

bool shift_is_valid(ByteView header, ByteView corrupted, std::optional<std::int64_t> shift) noexcept {
  try {
    if (!shift || *shift < 0) return false;
    const std::int64_t s = *shift;
    if (shift_lands_in_marker(corrupted, s)) return false;
    const FfPositions ff = find_ff_positions(corrupted);
    const WalkMode mode = walk_mode_for(header);
    if (mode == WalkMode::progressive && begins_with_segment_marker(corrupted, s)) return false;
    if (!scan_ends_cleanly(corrupted, s, DEFAULT_MAX_TRAILING_SLACK, &ff, mode)) return false;
    bool photo = false;
    {
      const Bytes candidate = candidate_bytes(header, corrupted, s);
      const DecodeOutcome strict = decode_jpeg(candidate, DecodeMode::strict);
      if (!strict || strict.image->empty()) return false;
      // A strict decode that succeeds gives the pixels a lenient one would.
      photo = image_looks_like_photo(*strict.image);
    }
    const ByteView tail = s >= static_cast<std::int64_t>(corrupted.size())
                              ? ByteView{}
                              : corrupted.subspan(static_cast<std::size_t>(s));
    const ScanVerdict verdict = judge_scan(header, tail);
    if (!verdict.valid) return false;
    return photo || verdict.exact_fit;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

}  // namespace jpeg_repair
