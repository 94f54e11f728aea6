// The non-inline half of the table-driven decode core: destuffing, the
// front and action tables built from a header's 65,536-entry lookups, the
// verdict over a whole scan.
#include "jpeg_repair/validation/huffman_core.hpp"

#include <algorithm>
#include <utility>

namespace jpeg_repair::detail {

// Destuffing splits raw scan bytes into clean data bytes and a list of marker breaks, each holding
// its raw and clean offset. The plan lists the tables of each block of an MCU in decoding order,
// with small front and action tables derived once per lookup. The verdict decodes the clean bytes
// through that plan, then compares the bit where decoding stopped with the breaks to tell whether
// the data ends there.
void destuff(ByteView raw, bool stop_at_first_marker, bool keep_stuffed_zeros, Destuffed& out) {
  const std::uint8_t* const base = raw.data();
  const std::int64_t n = static_cast<std::int64_t>(raw.size());
  // Only the clean bytes are reset. Breaks and stuffed zeros are appended, so a caller reusing the
  // same object must clear them first.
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
    // For 12 FF 00 34 FF D0 56 the clean bytes so far are 12 FF 34, and the break is raw 4, clean
    // 3, code D0.
    out.breaks.push_back({j, static_cast<std::int64_t>(out.clean.size()), j + 1 < n ? base[j + 1] : -1});
    if (stop_at_first_marker) break;
    // Only the FF is skipped, so the code byte lands in the clean bytes at the break's clean
    // index.
    i = j + 1;
  }
}

namespace {

const std::uint16_t* find_lookup(const std::map<int, FastLookupTable>& map, int id) {
  const auto it = map.find(id);
  // Decoding indexes with a full 16-bit value, so a table of another size counts as missing.
  if (it == map.end() || it->second.size() != (std::size_t{1} << 16)) return nullptr;
  return it->second.data();
}

const std::uint16_t* front_of(McuPlan& plan, std::map<const std::uint16_t*, const std::uint16_t*>& made,
                              const std::uint16_t* big) {
  if (const auto it = made.find(big); it != made.end()) return it->second;
  auto front = std::make_shared<FrontTable>();
  for (std::size_t i = 0; i < front->size(); ++i) {
    // Entry i << 6 is the first of the 64 sharing a 10-bit prefix. It speaks for them all only if
    // its code has at most 10 bits; an 11-bit code fills just 32.
    const std::uint16_t e = big[i << 6];
    (*front)[i] = (e != 0 && fast_lookup_length(e) <= 10) ? e : LONGER_CODE;
  }
  // The block tables hold raw pointers, so the plan must keep the storage alive.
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
    // A 4-bit code for symbol 0x12 (run 1, size 2) gives 0x0206: advance two coefficients, consume
    // six bits.
    const bool ordinary = e != LONGER_CODE && e != 0 && rs != 0x00 && rs != 0xF0 && (rs & 0x0F) <= 10;
    (*action)[i] = ordinary ? static_cast<std::uint16_t>(((rs >> 4) + 1) << 8 | (fast_lookup_length(e) + (rs & 0x0F)))
                            : ACTION_SPECIAL;
  }
  plan.fronts.push_back(action);
  made[front] = action->data();
  return action->data();
}

}  // namespace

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
    // Sampling factors of 2 by 2 add four identical entries.
    plan.blocks.insert(plan.blocks.end(), static_cast<std::size_t>(count), tables);
  }
  return plan;
}

bool scan_data_ends_at(const std::vector<MarkerBreak>& breaks, std::size_t b, std::int64_t raw_end) {
  while (b < breaks.size() && breaks[b].raw + 1 < raw_end && is_restart_code(breaks[b].code)) {
    const std::int64_t after = breaks[b].raw + 2;
    if (after >= raw_end) return true;
    // Behind a restart marker at raw 10, the next break must stand at 12; at 13, a data byte lies
    // between.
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
    // Even a restart marker bounds the readable bytes here.
    const std::int64_t end = d.breaks.empty() ? static_cast<std::int64_t>(d.clean.size()) : d.breaks[0].clean;
    const bool data_ends = scan_data_ends_at(d.breaks, 0, raw_end);
    // Nothing to decode: the fit asks whether the data ends right here.
    if (count <= 0) return {true, end == 0 && data_ends};
    const World w = no_restart_world(d.clean.data(), end);
    std::int64_t pos = 0;
    if (!decode_mcus(false, w, plan, count, pos)) return {};
    // With end 10, an exact fit needs pos from 73 to 80.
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
    // Positions count from the start of the whole clean buffer, and each interval begins on a byte
    // boundary.
    std::int64_t pos = 8 * seg_start;
    // The last interval may be shorter: 10 MCUs at interval 4 run as 4, 4, 2.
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
    // Restart codes cycle from D0 to D7 and back to D0.
    expected = (expected + 1) & 7;
    // Steps over the marker's code byte, which destuffing left in the clean bytes.
    seg_start = end + 1;
    ++next_break;
  }
}

}  // namespace jpeg_repair::detail
