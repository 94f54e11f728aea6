// Progressive scan validator (T.81 Annex G): the progressive scans of a
// stream decoded over destuffed data with one table lookup per symbol (the
// four kinds of scan, progressive_scans.hpp), the restart intervals and scan
// boundaries checked byte for byte, and the progression (which coefficient
// bits each scan may carry) checked as a decoder that accepts only a
// well-formed file would.
//
// The steps of one stream, in this file's order: the frame's geometry and
// each scan header (geometry_of, parse_scan_header), the progression
// (advance_progression), the tables and decode plan of each scan
// (apply_dht, make_plan), where each scan's data ends (scan_data_end), and
// the validator that walks the stream from a candidate shift (Impl).
#include "jpeg_repair/validation/huffman_progressive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/validation/huffman_core.hpp"
#include "jpeg_repair/validation/progressive_scans.hpp"
#include "jpeg_repair/validation/walks.hpp"

namespace jpeg_repair::detail {
namespace {

constexpr int TABLE_SLOTS = 4;           // table ids 0 to 3
constexpr int MAX_POINT_TRANSFORM = 13;  // T.81 Table B.3

constexpr std::uint8_t CODE_DHT = 0xC4;
constexpr std::uint8_t CODE_EOI = 0xD9;
constexpr std::uint8_t CODE_SOS = 0xDA;
constexpr std::uint8_t CODE_DQT = 0xDB;
constexpr std::uint8_t CODE_DRI = 0xDD;

std::int64_t read_be16(ByteView data, std::int64_t at) {
  return (std::int64_t{data[static_cast<std::size_t>(at)]} << 8) | data[static_cast<std::size_t>(at) + 1];
}

// ---- Frame and scan headers ---------------------------------------------------

struct ComponentGeometry {
  std::uint8_t id = 0;
  int h = 1;
  int v = 1;
  // The component's own blocks (T.81 A.2.2): what a scan of it alone covers.
  std::int64_t blocks_wide = 0;
  std::int64_t blocks_high = 0;
  // Per zig-zag position, the largest magnitude a quantised coefficient can
  // have: the DCT of samples of this precision stays within 2^(P+2) (1,024
  // at 8 bits, T.81 A.3), divided by the component's quantiser, with one
  // step to spare for rounding.
  std::array<std::int32_t, 64> coefficient_limit{};
};

struct Geometry {
  std::vector<ComponentGeometry> components;
  std::int64_t mcus_per_line = 0;  // interleaved scans
  std::int64_t mcu_lines = 0;
  int precision = 8;
};

// Limits for a quantisation table, or the precision's own limit where the
// table is unknown (a quantiser of 1).
std::array<std::int32_t, 64> coefficient_limits(int precision, const std::vector<std::uint16_t>* table) {
  std::array<std::int32_t, 64> limits{};
  const std::int32_t range = std::int32_t{1} << std::clamp(precision + 2, 2, 16);
  const bool usable = table != nullptr && table->size() >= 64 &&
                      std::find(table->begin(), table->begin() + 64, std::uint16_t{0}) == table->begin() + 64;
  for (std::size_t k = 0; k < 64; ++k) limits[k] = usable ? range / (*table)[k] + 1 : range;
  return limits;
}

std::optional<Geometry> geometry_of(const JpegLayout& layout) {
  if (layout.width <= 0 || layout.height <= 0 || layout.components.empty()) return std::nullopt;
  if (layout.h_max <= 0 || layout.v_max <= 0) return std::nullopt;
  Geometry g;
  g.mcus_per_line = layout.mcus_per_line;
  g.mcu_lines = layout.mcu_lines;
  g.precision = layout.precision;
  std::int64_t blocks = 0;
  for (const FrameComponent& fc : layout.components) {
    if (fc.h < 1 || fc.h > 4 || fc.v < 1 || fc.v > 4) return std::nullopt;
    ComponentGeometry c;
    c.id = fc.id;
    c.h = fc.h;
    c.v = fc.v;
    // Ceiling of X * H / Hmax samples, then of samples / 8 blocks.
    const std::int64_t samples_wide = (std::int64_t{layout.width} * fc.h + layout.h_max - 1) / layout.h_max;
    const std::int64_t samples_high = (std::int64_t{layout.height} * fc.v + layout.v_max - 1) / layout.v_max;
    c.blocks_wide = (samples_wide + 7) / 8;
    c.blocks_high = (samples_high + 7) / 8;
    const auto q = layout.dqt.find(fc.tq);
    c.coefficient_limit = coefficient_limits(layout.precision, q == layout.dqt.end() ? nullptr : &q->second);
    blocks += c.blocks_wide * c.blocks_high;
    g.components.push_back(c);
  }
  // One 64-bit mask per block is a sixteenth of what a coefficient decode
  // holds; refuse frames the codec could not hold either.
  if (blocks * 8 > MAX_DECODE_BYTES / 16) return std::nullopt;
  return g;
}

struct ScanHeader {
  int count = 0;
  std::array<int, MAX_SCAN_COMPONENTS> component{};  // indices into the frame
  std::array<int, MAX_SCAN_COMPONENTS> dc_table{};
  std::array<int, MAX_SCAN_COMPONENTS> ac_table{};
  int ss = 0;
  int se = 0;
  int ah = 0;
  int al = 0;
};

// One whole SOS segment, from its 0xFF to its declared end.
std::optional<ScanHeader> parse_scan_header(ByteView segment, const Geometry& g) {
  if (segment.size() < 5 || segment[0] != 0xFF || segment[1] != CODE_SOS) return std::nullopt;
  const int ns = segment[4];
  if (ns < 1 || ns > MAX_SCAN_COMPONENTS) return std::nullopt;
  if (read_be16(segment, 2) != 6 + 2 * ns || segment.size() != static_cast<std::size_t>(8 + 2 * ns))
    return std::nullopt;
  ScanHeader s;
  s.count = ns;
  for (int i = 0; i < ns; ++i) {
    const std::uint8_t selector = segment[static_cast<std::size_t>(5 + 2 * i)];
    const std::uint8_t tables = segment[static_cast<std::size_t>(6 + 2 * i)];
    const auto it = std::find_if(g.components.begin(), g.components.end(),
                                 [&](const ComponentGeometry& c) { return c.id == selector; });
    if (it == g.components.end()) return std::nullopt;
    const int index = static_cast<int>(it - g.components.begin());
    for (int j = 0; j < i; ++j)
      if (s.component[static_cast<std::size_t>(j)] == index) return std::nullopt;
    s.component[static_cast<std::size_t>(i)] = index;
    s.dc_table[static_cast<std::size_t>(i)] = tables >> 4;
    s.ac_table[static_cast<std::size_t>(i)] = tables & 0x0F;
    if ((tables >> 4) >= TABLE_SLOTS || (tables & 0x0F) >= TABLE_SLOTS) return std::nullopt;
  }
  const auto tail = static_cast<std::size_t>(5 + 2 * ns);
  s.ss = segment[tail];
  s.se = segment[tail + 1];
  s.ah = segment[tail + 2] >> 4;
  s.al = segment[tail + 2] & 0x0F;
  return s;
}

// ---- Progression -------------------------------------------------------------------

// Per component and coefficient: the point transform (Al) of the last scan
// that carried it, or -1 before its first scan.
using CoefficientBits = std::vector<std::array<std::int8_t, 64>>;

// Whether `s` may come next (T.81 G.1.1.1): a DC scan holds the DC alone, an
// AC scan one component's band after that component's DC; a first scan
// (Ah = 0) carries coefficients never carried before, a refinement the next
// bit (Al = Ah - 1) of coefficients whose last scan ended at Ah. Updates
// `bits` when it may.
bool advance_progression(CoefficientBits& bits, const ScanHeader& s) {
  if (s.ss == 0) {
    if (s.se != 0) return false;
  } else if (s.se < s.ss || s.se > 63 || s.count != 1) {
    return false;
  }
  if (s.ah != 0 && s.al != s.ah - 1) return false;
  if (s.al > MAX_POINT_TRANSFORM) return false;
  for (int i = 0; i < s.count; ++i) {
    auto& cb = bits[static_cast<std::size_t>(s.component[static_cast<std::size_t>(i)])];
    if (s.ss > 0 && cb[0] < 0) return false;
    for (int k = s.ss; k <= s.se; ++k) {
      const int previous = cb[static_cast<std::size_t>(k)];
      if (s.ah == 0 ? previous >= 0 : previous != s.ah) return false;
    }
    for (int k = s.ss; k <= s.se; ++k) cb[static_cast<std::size_t>(k)] = static_cast<std::int8_t>(s.al);
  }
  return true;
}

bool progression_complete(const CoefficientBits& bits) {
  for (const auto& cb : bits)
    for (const std::int8_t b : cb)
      if (b != 0) return false;
  return true;
}

// ---- Tables and the decoding state of one stream ------------------------------

struct StreamState {
  std::array<const std::uint16_t*, TABLE_SLOTS> dc{};
  std::array<const std::uint16_t*, TABLE_SLOTS> ac{};
  std::vector<FastLookupTable> own_tables;  // tables defined inside the stream
  int restart_interval = 0;
  bool quant_redefined = false;  // a DQT between scans: its tables are not followed
  CoefficientBits bits;
  std::vector<std::vector<std::uint64_t>> masks;  // per component, made by its first AC scan
  Destuffed scratch;                              // the destuffed interval being decoded
};

// A DHT segment between scans replaces the tables it defines. A lookup
// table's storage stays where it is when `own_tables` grows.
bool apply_dht(StreamState& state, ByteView segment) {
  const HuffmanTables tables = parse_dht(segment);
  if (tables.empty()) return false;
  for (const auto& [key, table] : tables) {
    const auto [table_class, id] = key;
    if (table_class > 1 || id >= TABLE_SLOTS || table.codes.size() > 256) return false;
  }
  for (const auto& [key, table] : tables) {
    state.own_tables.push_back(build_fast_lookup(table));
    auto& slots = key.first == 0 ? state.dc : state.ac;
    slots[static_cast<std::size_t>(key.second)] = state.own_tables.back().data();
  }
  return true;
}

int bit_length(std::int64_t v) { return v <= 0 ? 0 : static_cast<int>(std::bit_width(static_cast<std::uint64_t>(v))); }

// A first scan codes coefficients shifted right by Al: an AC value of at
// most limit >> Al, a DC difference of two such values. T.81 caps the
// categories at P + 3 bits for DC differences and P + 2 for AC values.
void set_size_limits(ScanPlan& plan, const ScanHeader& s, const StreamState& state, const Geometry& g) {
  const auto limits_of = [&](int component) {
    return state.quant_redefined ? coefficient_limits(g.precision, nullptr)
                                 : g.components[static_cast<std::size_t>(component)].coefficient_limit;
  };
  const int dc_cap = std::max(1, g.precision + 3 - s.al);
  const int ac_cap = std::max(1, g.precision + 2 - s.al);
  int b = 0;
  for (int i = 0; i < s.count; ++i) {
    const int component = s.component[static_cast<std::size_t>(i)];
    const auto limits = limits_of(component);
    const auto dc_max = static_cast<std::uint8_t>(
        std::min(dc_cap, bit_length(2 * std::int64_t{limits[0] >> s.al} + 1)));
    // An arithmetic shift right: the low end rounds towards minus infinity.
    plan.dc_low[static_cast<std::size_t>(i)] = -((limits[0] + (1 << s.al) - 1) >> s.al);
    plan.dc_high[static_cast<std::size_t>(i)] = limits[0] >> s.al;
    const ComponentGeometry& c = g.components[static_cast<std::size_t>(component)];
    const int blocks = s.count == 1 ? 1 : c.h * c.v;
    for (int n = 0; n < blocks && b < MAX_BLOCKS_IN_MCU; ++n) {
      plan.dc_slot[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i);
      plan.dc_max[static_cast<std::size_t>(b++)] = dc_max;
    }
    if (i == 0) {
      for (std::size_t k = 0; k < 64; ++k) {
        plan.ac_limit[k] = limits[k] >> s.al;
        plan.ac_max[k] = static_cast<std::uint8_t>(std::min(ac_cap, bit_length(plan.ac_limit[k])));
      }
    }
  }
}

std::optional<ScanPlan> make_plan(const ScanHeader& s, StreamState& state, const Geometry& g) {
  ScanPlan plan;
  plan.ss = s.ss;
  plan.se = s.se;
  const bool dc = s.ss == 0;
  plan.kind = dc ? (s.ah == 0 ? ScanPlan::Kind::dc_first : ScanPlan::Kind::dc_refine)
                 : (s.ah == 0 ? ScanPlan::Kind::ac_first : ScanPlan::Kind::ac_refine);
  if (s.count == 1) {
    const auto c = static_cast<std::size_t>(s.component[0]);
    plan.units = g.components[c].blocks_wide * g.components[c].blocks_high;
    plan.blocks_per_unit = 1;
    plan.dc[0] = state.dc[static_cast<std::size_t>(s.dc_table[0])];
  } else {
    plan.units = g.mcus_per_line * g.mcu_lines;
    int b = 0;
    for (int i = 0; i < s.count; ++i) {
      const ComponentGeometry& c = g.components[static_cast<std::size_t>(s.component[static_cast<std::size_t>(i)])];
      for (int n = 0; n < c.h * c.v; ++n) {
        if (b == MAX_BLOCKS_IN_MCU) return std::nullopt;
        plan.dc[static_cast<std::size_t>(b++)] = state.dc[static_cast<std::size_t>(s.dc_table[static_cast<std::size_t>(i)])];
      }
    }
    plan.blocks_per_unit = b;
  }
  if (plan.units <= 0) return std::nullopt;
  set_size_limits(plan, s, state, g);
  switch (plan.kind) {
    case ScanPlan::Kind::dc_first:
      for (int b = 0; b < plan.blocks_per_unit; ++b)
        if (plan.dc[static_cast<std::size_t>(b)] == nullptr) return std::nullopt;
      break;
    case ScanPlan::Kind::dc_refine:
      break;
    case ScanPlan::Kind::ac_first:
    case ScanPlan::Kind::ac_refine: {
      plan.ac = state.ac[static_cast<std::size_t>(s.ac_table[0])];
      if (plan.ac == nullptr) return std::nullopt;
      auto& masks = state.masks[static_cast<std::size_t>(s.component[0])];
      if (masks.empty()) masks.assign(static_cast<std::size_t>(plan.units), 0);
      plan.masks = masks.data();
      break;
    }
  }
  return plan;
}

// Offset of the marker (its 0xFF) that ends a scan's data, when the data's
// last unit ended right before `marker`: restart markers there hold no data
// and are passed over when another marker follows them directly.
std::optional<std::int64_t> scan_end_at(ByteView data, std::int64_t marker) {
  const auto n = static_cast<std::int64_t>(data.size());
  while (marker + 1 < n && is_restart_code(data[static_cast<std::size_t>(marker) + 1])) {
    const std::int64_t next = marker + 2;
    if (next + 1 >= n || data[static_cast<std::size_t>(next)] != 0xFF || data[static_cast<std::size_t>(next) + 1] == 0x00)
      return std::nullopt;
    marker = next;
  }
  return marker;
}

// Where the entropy-coded data from data[start] ends, without decoding it:
// the first marker that is neither a stuffed byte nor a restart marker.
std::optional<std::int64_t> scan_data_end(ByteView data, std::int64_t start) {
  const auto n = static_cast<std::int64_t>(data.size());
  const std::uint8_t* const base = data.data();
  std::int64_t p = start;
  while (p < n) {
    const void* hit = std::memchr(base + p, 0xFF, static_cast<std::size_t>(n - p));
    if (hit == nullptr) return std::nullopt;
    const std::int64_t j = static_cast<const std::uint8_t*>(hit) - base;
    if (j + 1 >= n) return std::nullopt;
    if (base[j + 1] != 0x00 && !is_restart_code(base[j + 1])) return j;
    p = j + 2;
  }
  return std::nullopt;
}

// Decodes the scan whose entropy-coded data begins at data[start]; the
// offset of the marker that ends it, or absent. Each restart interval is
// destuffed into `buffer` up to the marker that ends it.
std::optional<std::int64_t> decode_scan(const ScanPlan& plan, int restart_interval, ByteView data,
                                        std::int64_t start, Destuffed& buffer) {
  const auto n = static_cast<std::int64_t>(data.size());
  std::int64_t p = start;
  std::int64_t unit = 0;
  int expected = 0;
  while (true) {
    const std::int64_t count = restart_interval > 0 ? std::min<std::int64_t>(restart_interval, plan.units - unit)
                                                    : plan.units - unit;
    buffer.breaks.clear();
    destuff(data.subspan(static_cast<std::size_t>(p)), true, false, buffer);
    const auto end = static_cast<std::int64_t>(buffer.clean.size());
    const std::int64_t marker = buffer.breaks.empty() ? n : p + buffer.breaks.front().raw;
    if (!decode_interval(plan, buffer.clean.data(), end, unit, count)) return std::nullopt;
    unit += count;
    if (unit == plan.units) return scan_end_at(data, marker);
    if (marker + 1 >= n || data[static_cast<std::size_t>(marker) + 1] != 0xD0 + expected) return std::nullopt;
    expected = (expected + 1) & 7;
    p = marker + 2;
  }
}

}  // namespace

struct ProgressiveValidator::Impl {
  explicit Impl(const HeaderInfo& info) : header(info) {}
  Geometry geometry;
  ScanHeader first;
  int restart_interval = 0;
  std::array<const std::uint16_t*, TABLE_SLOTS> dc{};
  std::array<const std::uint16_t*, TABLE_SLOTS> ac{};
  HeaderInfo header;                             // holds the layout whose tables are read
  CoefficientBits after_first;                   // the progression once the first scan is in

  StreamState fresh_state() const {
    StreamState state;
    state.dc = dc;
    state.ac = ac;
    state.restart_interval = restart_interval;
    std::array<std::int8_t, 64> none;
    none.fill(-1);
    state.bits.assign(geometry.components.size(), none);
    state.masks.resize(geometry.components.size());
    return state;
  }

  // The stream after a scan, from the marker at `q`: first its structure
  // alone (segments, scan headers and the progression, each scan's data
  // passed over to its ending marker), which rejects most wrong streams at
  // the cost of a byte search, then the same walk decoding every scan.
  // A segment that cannot be parsed (a table that overflows its code
  // space, say) is an invalid stream like any other failure.
  // With `decoded_scans`, only that many scans are decoded after the
  // structure: an answer true then means no proof against the stream yet.
  ProgressiveVerdict stream_from(StreamState& state, ByteView data, std::int64_t q,
                                 std::optional<int> decoded_scans = std::nullopt) const noexcept {
    try {
      CoefficientBits bits = state.bits;
      if (!walk_stream(state, bits, data, q, 0).valid) return {};
      return walk_stream(state, state.bits, data, q, decoded_scans.value_or(-1));
    } catch (...) {
      return {};
    }
  }

  // Between scans stand tables, a restart interval, quantisation tables,
  // comments and a DNL; nothing else, and nothing between the segments.
  // Decodes `decode` scans (all of them when negative) and passes over the
  // data of the rest; where it decodes nothing, only `bits` changes.
  ProgressiveVerdict walk_stream(StreamState& state, CoefficientBits& bits, ByteView data, std::int64_t q,
                                 int decode) const {
    const auto n = static_cast<std::int64_t>(data.size());
    while (true) {
      if (q < 0 || q + 1 >= n || data[static_cast<std::size_t>(q)] != 0xFF) return {};
      const std::uint8_t code = data[static_cast<std::size_t>(q) + 1];
      if (code == CODE_EOI) {
        if (!progression_complete(bits)) return {};
        return {true, true, -1, q};
      }
      if (!may_stand_between_scans(code) || q + 4 > n) return {};
      const std::int64_t length = read_be16(data, q + 2);
      const std::int64_t end = q + 2 + length;
      if (length < 2 || end > n) return {};
      const ByteView segment = data.subspan(static_cast<std::size_t>(q), static_cast<std::size_t>(end - q));
      if (code == CODE_SOS) {
        if (decode == 0) {
          const std::optional<ScanHeader> scan = parse_scan_header(segment, geometry);
          if (!scan || !advance_progression(bits, *scan)) return {};
          const std::optional<std::int64_t> scan_end = scan_data_end(data, end);
          if (!scan_end) return {};
          q = *scan_end;
          continue;
        }
        const std::optional<ScanHeader> scan = parse_scan_header(segment, geometry);
        if (!scan || !advance_progression(bits, *scan)) return {};
        const std::optional<std::int64_t> scan_end = decode_next_scan(state, *scan, data, end);
        if (!scan_end) return {};
        q = *scan_end;
        if (decode > 0 && --decode == 0) return {true, true, -1, -1};
        continue;
      }
      if (decode && code == CODE_DHT && !apply_dht(state, segment)) return {};
      if (code == CODE_DRI) {
        if (length != 4) return {};
        if (decode) state.restart_interval = static_cast<int>(read_be16(data, q + 4));
      }
      if (decode && code == CODE_DQT) state.quant_redefined = true;
      q = end;
    }
  }

  std::optional<std::int64_t> decode_next_scan(StreamState& state, const ScanHeader& scan, ByteView data,
                                               std::int64_t start) const {
    const std::optional<ScanPlan> plan = make_plan(scan, state, geometry);
    if (!plan) return std::nullopt;
    return decode_scan(*plan, state.restart_interval, data, start, state.scratch);
  }

  ProgressiveVerdict first_scan(StreamState& state, ByteView tail) const {
    CoefficientBits bits = state.bits;
    if (!advance_progression(bits, first)) return {};
    state.bits = std::move(bits);
    const std::optional<ScanPlan> plan = make_plan(first, state, geometry);
    if (!plan) return {};
    const std::optional<std::int64_t> end = decode_scan(*plan, state.restart_interval, tail, 0, state.scratch);
    if (!end) return {};
    return {false, true, *end, -1};
  }
};

ProgressiveValidator::ProgressiveValidator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProgressiveValidator::~ProgressiveValidator() = default;

std::shared_ptr<const ProgressiveValidator> ProgressiveValidator::for_header(const HeaderInfo& header) noexcept {
  try {
    const JpegLayout* layout = header.layout();
    const std::optional<ByteView> sos = header.final_sos();
    if (!header.progressive() || layout == nullptr || !sos) return nullptr;
    auto impl = std::make_unique<Impl>(header);
    const std::optional<Geometry> geometry = geometry_of(*layout);
    if (!geometry) return nullptr;
    impl->geometry = *geometry;
    impl->restart_interval = layout->restart_interval;
    for (const auto& [id, table] : layout->dc_lookup)
      if (id >= 0 && id < TABLE_SLOTS && table.size() == (std::size_t{1} << 16))
        impl->dc[static_cast<std::size_t>(id)] = table.data();
    for (const auto& [id, table] : layout->ac_lookup)
      if (id >= 0 && id < TABLE_SLOTS && table.size() == (std::size_t{1} << 16))
        impl->ac[static_cast<std::size_t>(id)] = table.data();
    const std::optional<ScanHeader> first = parse_scan_header(*sos, impl->geometry);
    if (!first) return nullptr;
    impl->first = *first;
    StreamState state = impl->fresh_state();
    if (!advance_progression(state.bits, impl->first) || !make_plan(impl->first, state, impl->geometry))
      return nullptr;
    impl->after_first = std::move(state.bits);
    return std::shared_ptr<const ProgressiveValidator>(new ProgressiveValidator(std::move(impl)));
  } catch (...) {
    return nullptr;
  }
}

ProgressiveVerdict ProgressiveValidator::judge(ByteView tail) const noexcept {
  try {
    StreamState state = impl_->fresh_state();
    const ProgressiveVerdict first = impl_->first_scan(state, tail);
    if (!first.first_scan_fits) return {};
    ProgressiveVerdict rest = impl_->stream_from(state, tail, first.first_scan_end);
    rest.first_scan_fits = true;
    rest.first_scan_end = first.first_scan_end;
    return rest;
  } catch (...) {
    return {};
  }
}

ProgressiveVerdict ProgressiveValidator::judge_first_scan(ByteView tail) const noexcept {
  try {
    StreamState state = impl_->fresh_state();
    return impl_->first_scan(state, tail);
  } catch (...) {
    return {};
  }
}

ProgressiveVerdict ProgressiveValidator::judge_after_first_scan(ByteView data, std::int64_t marker) const noexcept {
  try {
    StreamState state = impl_->fresh_state();
    state.bits = impl_->after_first;
    ProgressiveVerdict rest = impl_->stream_from(state, data, marker);
    rest.first_scan_fits = true;
    rest.first_scan_end = marker;
    return rest;
  } catch (...) {
    return {};
  }
}

bool ProgressiveValidator::next_scan_holds(ByteView data, std::int64_t marker) const noexcept {
  try {
    StreamState state = impl_->fresh_state();
    state.bits = impl_->after_first;
    return impl_->stream_from(state, data, marker, 1).valid;
  } catch (...) {
    return false;
  }
}

ProgressiveVerdict judge_progressive_stream(const HeaderInfo& header, ByteView tail) noexcept {
  const auto validator = ProgressiveValidator::for_header(header);
  if (!validator) return {};
  return validator->judge(tail);
}

ProgressiveVerdict judge_progressive_stream(ByteView header, ByteView tail) noexcept {
  try {
    return judge_progressive_stream(HeaderInfo(header), tail);
  } catch (...) {
    return {};
  }
}

}  // namespace jpeg_repair::detail
