// The Huffman verdict over a sequential scan, and its reference reader.
//
// Two readers judge scan data. The reference reader (EntropyBitReader and
// the decode helpers after it) works bit by bit over the raw bytes and
// throws; it is there for the pixel decoder and as the definition the fast
// code is held to. The validator itself destuffs once and decodes each
// symbol by one lookup on the next 16 bits (the header's 65,536-entry
// tables, behind a small front for the short codes; see huffman_core.hpp),
// with the reader state in locals and every rejection a plain return.
#include "jpeg_repair/validation/huffman_baseline.hpp"

#include <algorithm>
#include <utility>

#include "jpeg_repair/validation/huffman_core.hpp"
#include "jpeg_repair/validation/huffman_progressive.hpp"
#include "jpeg_repair/validation/scan_task.hpp"

namespace jpeg_repair {
namespace detail {

// ---- Reference reader ------------------------------------------------------

std::uint8_t EntropyBitReader::next_byte() {
  // pos_ moves past a byte only once that byte is accepted. When a marker stops the read, pos_ has
  // passed the 0xFF and rests on the marker's code byte.
  if (pos_ >= n_) throw HuffmanDecodeError("data ran out");
  const std::uint8_t byte = data_[static_cast<std::size_t>(pos_)];
  ++pos_;
  if (byte != 0xFF) return byte;
  if (pos_ >= n_) throw HuffmanDecodeError("data ran out right after an 0xFF byte");
  const std::uint8_t next = data_[static_cast<std::size_t>(pos_)];
  // A stuffed pair FF 00 stands for one data byte 0xFF, so both bytes are consumed and a single
  // 0xFF is returned.
  if (next == 0x00) {
    ++pos_;
    return 0xFF;
  }
  if (next >= 0xD0 && next <= 0xD7) throw HuffmanDecodeError("restart marker that is not due");
  throw HuffmanDecodeError("marker inside the entropy data");
}

// bitcount_ is the number of unread bits in bitbuf_, taken from the top down. After loading 0xA0
// the count drops to 7 and the shift by 7 yields 1, then 0, then 1.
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
  // Bytes are fetched lazily, so pos_ already points just past the byte in use. Clearing the count
  // discards its padding bits and leaves pos_ where the marker must begin.
  bitcount_ = 0;
  if (n_ - pos_ < 2 || data_[static_cast<std::size_t>(pos_)] != 0xFF ||
      data_[static_cast<std::size_t>(pos_ + 1)] != expected_marker) {
    throw HuffmanDecodeError("expected restart marker missing");
  }
  pos_ += 2;
}

// Huffman codes are prefix-free, so the first length that matches is the only possible one. The
// length is part of the lookup because 00 and 000 have the same numeric value.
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
  // A leading 0 bit marks a negative value. With size 3, the bits 101 stay 5, while 010 reads as
  // 2, is below 4 and becomes 2 - 8 + 1 = -5.
  if (v < (std::int32_t{1} << (size - 1))) return v - (std::int32_t{1} << size) + 1;
  return v;
}

void decode_block(EntropyBitReader& reader, const CodeTable& dc_table, const CodeTable& ac_table) {
  const int dc_size = decode_huffman_symbol(reader, dc_table);
  if (dc_size > 11) throw HuffmanDecodeError("implausible DC size");
  // The value is dropped, but its bits must still be read, or the next symbol would be decoded
  // from the wrong position.
  receive_extend(reader, dc_size);
  int k = 1;
  while (k < 64) {
    const int rs = decode_huffman_symbol(reader, ac_table);
    if (rs == 0x00) break;
    // This symbol stands for sixteen zero coefficients and has no value bits. If it carries k past
    // 63, the loop simply ends, whereas a run that leads to a coefficient must stay inside the
    // block.
    if (rs == 0xF0) {
      k += 16;
      continue;
    }
    const int size = rs & 0x0F;
    if (size > 10) throw HuffmanDecodeError("implausible AC size");
    // The high nibble counts the zeros skipped before the coefficient. With k = 5 and rs = 0x32, k
    // becomes 8, two value bits are read, and decoding goes on at 9. The bound is tested before
    // those bits are consumed.
    k += rs >> 4;
    if (k >= 64) throw HuffmanDecodeError("AC run past the end of the block");
    receive_extend(reader, size);
    ++k;
  }
}

// ---- Table-driven verdicts --------------------------------------------------

Bytes destuff_no_restart(ByteView tail_bytes) {
  Destuffed d;
  // The result is a member of a local, which is not moved implicitly on return; without the move
  // the whole buffer would be copied.
  destuff(tail_bytes, true, false, d);
  return std::move(d.clean);
}

bool fast_validate_no_restart(ByteView clean, const std::vector<ScanComponent>& scan_components,
                              const std::map<int, FrameComponent>& by_id,
                              const std::map<int, FastLookupTable>& dc_lookup_map,
                              const std::map<int, FastLookupTable>& ac_lookup_map,
                              std::int64_t total_mcus) noexcept {
  // With no MCUs to decode the answer is true, before the tables or the data are looked at.
  if (total_mcus <= 0) return true;
  try {
    const auto plan = build_plan(scan_components, by_id, dc_lookup_map, ac_lookup_map, false);
    if (!plan) return false;
    const World w = no_restart_world(clean.data(), static_cast<std::int64_t>(clean.size()));
    // The end position stays local, so this verdict says nothing about bytes left over after the
    // last MCU.
    std::int64_t pos = 0;
    return decode_mcus(false, w, *plan, total_mcus, pos);
  } catch (...) {
    return false;
  }
}

ScanVerdict judge_scan(const HeaderInfo& header, ByteView tail_bytes) noexcept {
  try {
    const ScanTask task = make_task(header);
    if (task.kind == ScanTask::Kind::reject) return {};
    if (task.kind == ScanTask::Kind::progressive) return progressive_verdict(*task.progressive, tail_bytes);
    // A missing plan is fatal only when there are MCUs to decode; otherwise the empty plan below
    // takes its place.
    if (task.total_mcus > 0 && !task.plan) return {};
    const McuPlan empty_plan;
    const Outcome o = judge_tail(tail_bytes, task.plan ? *task.plan : empty_plan, task.total_mcus,
                                 task.restart_interval);
    // The fit is masked by validity, so exact_fit is never true on an invalid scan.
    // scan_fits_exactly relies on this when it returns exact_fit alone.
    return {o.valid, o.valid && o.exact_fit};
  } catch (...) {
    return {};
  }
}

bool scan_start_holds(const HeaderInfo& header, ByteView tail_bytes) noexcept {
  try {
    const ScanTask task = make_task(header);
    if (task.kind == ScanTask::Kind::reject) return false;
    if (task.kind == ScanTask::Kind::progressive) {
      const ProgressiveVerdict first = task.progressive->judge_first_scan(tail_bytes);
      return first.first_scan_fits && task.progressive->next_scan_holds(tail_bytes, first.first_scan_end);
    }
    // A scan of 4800 MCUs is tested on its first 300. For fewer than 16 the division gives 0, and
    // a cap of 0 could pass without reading any data, hence the minimum of one.
    return huffman_scan_is_valid(header, tail_bytes, std::max<std::int64_t>(1, task.total_mcus / 16));
  } catch (...) {
    return false;
  }
}

ScanVerdict progressive_verdict(const ProgressiveValidator& validator, ByteView tail_bytes) noexcept {
  const ProgressiveVerdict v = validator.judge(tail_bytes);
  return {v.valid, v.valid && v.first_scan_fits};
}

ScanVerdict judge_scan(ByteView header, ByteView tail_bytes, const JpegLayout* layout) noexcept {
  try {
    return judge_scan(header_info(header, layout), tail_bytes);
  } catch (...) {
    return {};
  }
}

bool scan_fits_exactly(ByteView header, ByteView tail_bytes, const JpegLayout* layout) noexcept {
  return judge_scan(header, tail_bytes, layout).exact_fit;
}

}  // namespace detail

bool huffman_scan_is_valid(const HeaderInfo& header, ByteView tail_bytes,
                           std::optional<std::int64_t> max_mcus) noexcept {
  using namespace detail;
  try {
    const ScanTask task = make_task(header);
    // max_mcus is not consulted here: a progressive stream is judged whole.
    if (task.kind == ScanTask::Kind::progressive) return progressive_verdict(*task.progressive, tail_bytes).valid;
    if (task.kind != ScanTask::Kind::decode) return false;
    const std::int64_t count = capped_count(task.total_mcus, max_mcus);
    // This comes before the plan test, so a count of zero is accepted even when no plan could be
    // built.
    if (count <= 0) return true;
    if (!task.plan) return false;
    // Only validity is returned, because under a cap the decode may stop well before the end of
    // the data, where an exact fit has no meaning.
    return judge_tail(tail_bytes, *task.plan, count, task.restart_interval).valid;
  } catch (...) {
    return false;
  }
}

bool huffman_scan_is_valid(ByteView header, ByteView tail_bytes, std::optional<std::int64_t> max_mcus,
                           const detail::JpegLayout* layout) noexcept {
  // Obtaining the header info happens inside the try, so a header that makes it throw gives false
  // instead of ending the program through noexcept.
  try {
    return huffman_scan_is_valid(detail::header_info(header, layout), tail_bytes, max_mcus);
  } catch (...) {
    return false;
  }
}

}  // namespace jpeg_repair
