// Tests of the Huffman scan validator: its verdict on the real photos (own
// scan accepted, middle of the scan rejected, what a few bytes off does),
// the exact fit, the bit-level rules on hand-built scans (Annex K codes,
// restart markers, zero fill, size and run limits), agreement of both fast
// paths with literal bit-by-bit references, and agreement of ScanJudge with
// the plain functions on real and synthetic data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"
#include "support/jpeg_segments.hpp"
#include "support/progressive_cases.hpp"
#include "support/scan_reference.hpp"
#include "support/synthetic_jpeg.hpp"

namespace {

using jpeg_repair::ByteView;
using jpeg_repair::Bytes;
using jpeg_repair::huffman_scan_is_valid;
using korvel_test::reference_verdict;
namespace d = jpeg_repair::detail;

// ---- Test tables -----------------------------------------------------------------

template <typename Range>
std::vector<int> ints(const Range& r) {
  return std::vector<int>(r.begin(), r.end());
}

// T.81 Annex K, tables K.3 and K.5.
const std::vector<int> K3_DC_COUNTS = ints(korvel_test::kLumDcCounts);
const std::vector<int> K3_DC_SYMBOLS = ints(korvel_test::kLumDcSymbols);
const std::vector<int> K5_AC_COUNTS = ints(korvel_test::kLumAcCounts);
const std::vector<int> K5_AC_SYMBOLS = ints(korvel_test::kLumAcSymbols);

// Test tables that reach the size and run limits: every code 4 bits long.
const std::vector<int> WIDE_DC_COUNTS{0, 0, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<int> WIDE_DC_SYMBOLS{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::vector<int> WIDE_AC_COUNTS{0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<int> WIDE_AC_SYMBOLS{0x00, 0xF0, 0x01, 0x0A, 0x0B, 0xE1, 0xF1, 0x3E, 0x10};

// ---- Hand-built headers -------------------------------------------------------------

struct TableSpec {
  int cls = 0;
  int id = 0;
  std::vector<int> counts;
  std::vector<int> symbols;
};

struct HeaderShape {
  int width = 8;
  int height = 8;
  struct Comp {
    int id, h, v;
  };
  std::vector<Comp> comps{{1, 1, 1}};
  struct ScanComp {
    int selector, dc, ac;
  };
  std::vector<ScanComp> scan{{1, 0, 0}};
  std::vector<TableSpec> tables{{0, 0, WIDE_DC_COUNTS, WIDE_DC_SYMBOLS}, {1, 0, WIDE_AC_COUNTS, WIDE_AC_SYMBOLS}};
  int restart_interval = 0;
  bool progressive = false;
  bool with_sos = true;
  int ss = 0, se = 63, ah = 0;
};

Bytes be16(int v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)}; }

Bytes make_header(const HeaderShape& shape) {
  using korvel_test::cat;
  using korvel_test::segment;
  Bytes dqt{0};
  dqt.insert(dqt.end(), 64, 1);
  Bytes sof = cat({{8}, be16(shape.height), be16(shape.width), {static_cast<std::uint8_t>(shape.comps.size())}});
  for (const auto& c : shape.comps)
    sof.insert(sof.end(), {static_cast<std::uint8_t>(c.id), static_cast<std::uint8_t>(c.h << 4 | c.v), 0});
  Bytes h = cat({{0xFF, 0xD8}, segment(0xDB, dqt), segment(shape.progressive ? 0xC2 : 0xC0, sof)});
  for (const auto& t : shape.tables) {
    std::array<std::uint8_t, 16> counts{};
    std::copy(t.counts.begin(), t.counts.end(), counts.begin());
    h = cat({h, segment(0xC4, korvel_test::dht_table(t.cls, t.id, counts, Bytes(t.symbols.begin(), t.symbols.end())))});
  }
  if (shape.restart_interval) h = cat({h, segment(0xDD, be16(shape.restart_interval))});
  if (shape.with_sos) {
    Bytes sos{static_cast<std::uint8_t>(shape.scan.size())};
    for (const auto& sc : shape.scan)
      sos.insert(sos.end(), {static_cast<std::uint8_t>(sc.selector), static_cast<std::uint8_t>(sc.dc << 4 | sc.ac)});
    sos.insert(sos.end(), {static_cast<std::uint8_t>(shape.ss), static_cast<std::uint8_t>(shape.se),
                           static_cast<std::uint8_t>(shape.ah << 4)});
    h = cat({h, segment(0xDA, sos)});
  }
  return h;
}

// Writes entropy-coded bits MSB first; whole bytes are stuffed.
class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<std::uint8_t>(acc_ << 1 | ((value >> i) & 1));
      if (++n_ == 8) flush_byte();
    }
  }
  // Pads the current byte with 1-bits.
  void align() {
    while (n_ != 0) bits(1, 1);
  }
  void raw(std::initializer_list<int> bytes) {
    align();
    for (int b : bytes) out_.push_back(static_cast<std::uint8_t>(b));
  }
  Bytes take() {
    align();
    return out_;
  }
  std::size_t bit_count() const { return out_.size() * 8 + static_cast<std::size_t>(n_); }

 private:
  void flush_byte() {
    out_.push_back(acc_);
    if (acc_ == 0xFF) out_.push_back(0x00);
    acc_ = 0;
    n_ = 0;
  }
  Bytes out_;
  std::uint8_t acc_ = 0;
  int n_ = 0;
};

// The code of `symbol` in `table` (by Annex C).
std::pair<std::uint32_t, int> code_of(const d::CodeTable& table, int symbol) {
  for (const auto& c : table.codes)
    if (c.symbol == symbol) return {c.code, c.length};
  ADD_FAILURE() << "symbol " << symbol << " not in table";
  return {0, 1};
}

struct Encoder {
  d::CodeTable dc, ac;
  BitWriter w;
  explicit Encoder(const Bytes& header) {
    auto tables = d::parse_dht(header);
    dc = tables.at({0, 0});
    ac = tables.at({1, 0});
  }
  void sym(const d::CodeTable& t, int s) {
    auto [code, len] = code_of(t, s);
    w.bits(code, len);
  }
  // DC of size `dc_size` (value bits all ones), then AC symbols, each with
  // its value bits all ones.
  void block(int dc_size, std::initializer_list<int> ac_symbols) {
    sym(dc, dc_size);
    w.bits(0xFFFFFFFFu, dc_size);
    for (int rs : ac_symbols) {
      sym(ac, rs);
      const int size = (rs == 0xF0) ? 0 : (rs & 0x0F);
      w.bits(0xFFFFFFFFu, size);
    }
  }
  void flat_block() { block(0, {0x00}); }
};

// ---- ScanJudge against the plain functions ------------------------------------------------

// Compares one candidate; returns a description of a mismatch or "".
std::string compare_judge(d::ScanJudge& judge, const Bytes& header, const d::JpegLayout* layout, ByteView data,
                          std::int64_t shift, std::optional<std::int64_t> cap, std::optional<std::int64_t> end) {
  const std::int64_t e = end ? *end : static_cast<std::int64_t>(data.size());
  const ByteView tail = data.subspan(static_cast<std::size_t>(shift), static_cast<std::size_t>(e - shift));
  const std::int64_t total = layout ? layout->total_mcus : 0;
  const bool complete = !cap || *cap >= total;
  bool valid = false, fit = false;
  if (complete) {
    const d::ScanVerdict v = d::judge_scan(header, tail, layout);
    valid = v.valid;
    fit = v.exact_fit;
  } else {
    valid = huffman_scan_is_valid(header, tail, cap, layout);
  }
  const d::ScanVerdict got = judge.judge(shift, cap, end);
  if (got.valid == valid && got.exact_fit == fit) return "";
  std::ostringstream s;
  s << "shift " << shift << " cap " << (cap ? std::to_string(*cap) : "-") << " end " << e << ": judge "
    << got.valid << "/" << got.exact_fit << " plain " << valid << "/" << fit;
  return s.str();
}

struct Probe {
  std::int64_t shift;
  std::optional<std::int64_t> cap;
  std::optional<std::int64_t> end;
};

// ---- Hand-built scans: the bit-level rules ---------------------------------------------

struct ScanCase {
  std::string name;
  Bytes header;
  Bytes tail;
  bool valid;
};

void expect_cases(const std::vector<ScanCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(huffman_scan_is_valid(c.header, c.tail), c.valid) << "case: " << c.name;
    EXPECT_EQ(reference_verdict(c.header, c.tail), c.valid) << "reference, case: " << c.name;
    d::ScanJudge judge(c.header, nullptr, c.tail);
    EXPECT_EQ(judge.judge(0).valid, c.valid) << "judge, case: " << c.name;
    EXPECT_EQ(judge.judge(0), d::judge_scan(c.header, c.tail)) << "judge fit, case: " << c.name;
  }
}

HeaderShape grey(int mcus, int restart_interval = 0) {
  HeaderShape s;
  s.width = 8 * mcus;
  s.restart_interval = restart_interval;
  return s;
}

// Blocks of the wide test tables, one per MCU (grey, 8 x 8 MCUs).
Bytes scan_of(const Bytes& header, const std::vector<std::pair<int, std::vector<int>>>& blocks) {
  Encoder e(header);
  for (const auto& [dc, ac] : blocks) {
    e.sym(e.dc, dc);
    e.w.bits(0xFFFFFFFFu, dc);
    for (int rs : ac) {
      e.sym(e.ac, rs);
      e.w.bits(0xFFFFFFFFu, rs == 0xF0 ? 0 : (rs & 15));
    }
  }
  return e.w.take();
}

TEST(HuffmanRules, SizeAndRunLimitsOnBothPaths) {
  struct Row {
    const char* name;
    std::vector<int> ac;
    int dc;
    bool valid;
  };
  const std::vector<Row> rows{
      {"DC size 11", {0x00}, 11, true},
      {"DC size 12", {0x00}, 12, false},
      {"AC size 10", {0x0A, 0x00}, 0, true},
      {"AC size 11", {0x0B, 0x00}, 0, false},
      {"ZRL at 49 ends the block at 65", {0xF0, 0xF0, 0xF0, 0xF0}, 0, true},
      {"run to 63, then 64 ends the block", {0xF0, 0xF0, 0xF0, 0xE1}, 0, true},
      {"run to 64", {0xF0, 0xF0, 0xF0, 0xF1}, 0, false},
      {"run 3 size 14", {0x3E, 0x00}, 0, false},
      {"run 1 size 0 is an ordinary symbol", {0x10, 0x00}, 0, true},
  };
  std::vector<ScanCase> cases;
  for (int ri : {0, 1}) {
    const Bytes header = make_header(grey(2, ri));
    for (const auto& r : rows) {
      // The block under test, then a flat block (with a restart marker
      // between them on the restart path).
      Encoder e(header);
      e.block(r.dc, {});
      for (int rs : r.ac) {
        e.sym(e.ac, rs);
        e.w.bits(0xFFFFFFFFu, rs == 0xF0 ? 0 : (rs & 15));
      }
      if (ri) e.w.raw({0xFF, 0xD0});
      e.flat_block();
      cases.push_back({std::string(r.name) + (ri ? " (restart path)" : ""), header, e.w.take(), r.valid});
    }
  }
  expect_cases(cases);
}

TEST(HuffmanRules, StuffingFillAndTrailingBytes) {
  const Bytes header = make_header(grey(2));
  const Bytes flat2 = scan_of(header, {{0, {0x00}}, {0, {0x00}}});
  const Bytes after_eoi = [&] {
    Bytes b = flat2;
    b.insert(b.end(), {0xFF, 0xD9, 0x12, 0xFF, 0x00, 0xFF, 0xC4});
    return b;
  }();
  // Zero fill: flat blocks of the wide tables are 8 bits of zeros (DC size
  // 0 = 0000, EOB = 0000), so MCUs past the data decode from the zero fill.
  const Bytes one_block = scan_of(header, {{0, {0x00}}});
  std::vector<ScanCase> cases{
      {"flat scan", header, flat2, true},
      {"scan then EOI then anything", header, after_eoi, true},
      {"data one MCU short: zero fill supplies it", header, one_block, true},
  };
  // Byte stuffing: DC size 4 (0100 1111), EOB + DC size 8 (0000 1000), a
  // value of eight ones (FF, stuffed), EOB + fill; then a long third block.
  {
    // Four MCUs: without the 00 the data ends after two bytes, and the last
    // two MCUs would need a fifth zero byte.
    const Bytes h3 = make_header(grey(4));
    const Bytes t = scan_of(h3, {{4, {0x00}}, {8, {0x00}}, {11, {0x0A, 0x0A, 0x0A, 0x00}}, {0, {0x00}}});
    ASSERT_EQ(t[2], 0xFF);
    ASSERT_EQ(t[3], 0x00);
    cases.push_back({"FF 00 in the data is one FF", h3, t, true});
    Bytes unstuffed = t;
    unstuffed.erase(unstuffed.begin() + 3);
    cases.push_back({"FF without its 00 ends the data", h3, unstuffed, false});
  }
  // The fill limit: n explicit blocks fill whole bytes; z more blocks come
  // from zeros. Block i of the fill has its AC lookup window at 8 * i + 4
  // .. 8 * i + 20 bits into the fill: z = 2 stays in four zero bytes, z = 3
  // needs a fifth.
  for (int z : {2, 3}) {
    const Bytes h = make_header(grey(2 + z));
    cases.push_back({"fill needing " + std::string(z == 2 ? "four" : "five") + " zero bytes", h,
                     scan_of(h, {{0, {0x00}}, {0, {0x00}}}), z == 2});
  }
  // The restart path supplies no fill at all.
  {
    const Bytes h = make_header(grey(2, 2));
    cases.push_back({"restart path: one MCU short", h, one_block, false});
    cases.push_back({"restart path: data ends right after the last MCU's byte", h, flat2, true});
  }
  // A final lone 0xFF is dropped (no-restart path): flat2 ends on a byte
  // boundary, so nothing after it is read.
  {
    Bytes t = flat2;
    t.push_back(0xFF);
    cases.push_back({"final lone FF", header, t, true});
  }
  expect_cases(cases);
}

TEST(HuffmanRules, RestartMarkerSequence) {
  // Restart interval 2, five MCUs: D0 before MCU 2, D1 before MCU 4.
  const Bytes header = make_header(grey(5, 2));
  auto scan = [&](const std::vector<std::vector<int>>& markers_after) {
    // markers_after[i]: raw bytes written after MCU i.
    Encoder e(header);
    for (int i = 0; i < 5; ++i) {
      e.flat_block();
      if (!markers_after[static_cast<std::size_t>(i)].empty()) {
        e.w.align();
        for (int b : markers_after[static_cast<std::size_t>(i)]) e.w.raw({b});
      }
    }
    return e.w.take();
  };
  const std::vector<ScanCase> cases{
      {"D0 and D1 where due", header, scan({{}, {0xFF, 0xD0}, {}, {0xFF, 0xD1}, {}}), true},
      {"D1 where D0 is due", header, scan({{}, {0xFF, 0xD1}, {}, {0xFF, 0xD1}, {}}), false},
      {"fill byte before the marker", header, scan({{}, {0xFF, 0xFF, 0xD0}, {}, {0xFF, 0xD1}, {}}), false},
      {"marker inside an interval", header, scan({{0xFF, 0xD0}, {0xFF, 0xD0}, {}, {0xFF, 0xD1}, {}}), false},
      {"marker missing", header, scan({{}, {}, {}, {0xFF, 0xD1}, {}}), false},
      {"marker after the last MCU is not read", header,
       scan({{}, {0xFF, 0xD0}, {}, {0xFF, 0xD1}, {0xFF, 0xD2}}), true},
      {"other marker where a restart is due", header, scan({{}, {0xFF, 0xD9}, {}, {0xFF, 0xD1}, {}}), false},
  };
  expect_cases(cases);
  // Without a restart interval the first marker ends the data: three MCUs
  // are missing, more than the zero fill can give.
  const Bytes plain = make_header(grey(5));
  EXPECT_FALSE(huffman_scan_is_valid(plain, cases[0].tail));
}

TEST(HuffmanRules, AnnexKCodes) {
  HeaderShape shape = grey(3);
  shape.tables = {{0, 0, K3_DC_COUNTS, K3_DC_SYMBOLS}, {1, 0, K5_AC_COUNTS, K5_AC_SYMBOLS}};
  const Bytes header = make_header(shape);
  // K.3: symbol 0 is 00, symbols 1..5 are 010..110, 11 is 111111110.
  const auto tables = d::parse_dht(header);
  EXPECT_EQ(code_of(tables.at({0, 0}), 0), std::make_pair(0u, 2));
  EXPECT_EQ(code_of(tables.at({0, 0}), 5), std::make_pair(6u, 3));
  EXPECT_EQ(code_of(tables.at({0, 0}), 11), std::make_pair(510u, 9));
  // K.5: EOB is 1010, ZRL 11111111001, 0x01 is 00.
  EXPECT_EQ(code_of(tables.at({1, 0}), 0x00), std::make_pair(0xAu, 4));
  EXPECT_EQ(code_of(tables.at({1, 0}), 0xF0), std::make_pair(0x7F9u, 11));
  EXPECT_EQ(code_of(tables.at({1, 0}), 0x01), std::make_pair(0u, 2));
  // A real camera header with the standard tables carries exactly these.
  const Bytes photo = korvel_test::read_photo("nikon_e5700_444.jpg");
  const auto real = d::parse_dht(d::extract_reference_header(photo));
  EXPECT_EQ(real.at({0, 0}).codes, tables.at({0, 0}).codes);
  EXPECT_EQ(real.at({1, 0}).codes, tables.at({1, 0}).codes);

  BitWriter w;
  // MCU 0: DC size 0 (00), EOB (1010). MCU 1: DC size 1 (010) value 1,
  // 0x01 (00) value 0, EOB. MCU 2: ZRL then 0x01 at index 17, EOB.
  w.bits(0b00, 2);
  w.bits(0b1010, 4);
  w.bits(0b010, 3);
  w.bits(1, 1);
  w.bits(0b00, 2);
  w.bits(0, 1);
  w.bits(0b1010, 4);
  w.bits(0b00, 2);
  w.bits(0x7F9, 11);
  w.bits(0b00, 2);
  w.bits(1, 1);
  w.bits(0b1010, 4);
  const Bytes tail = w.take();
  std::vector<ScanCase> cases{{"Annex K codes", header, tail, true}};
  // All ones is no code of K.3 within 16 bits.
  cases.push_back({"all ones", header, Bytes{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}, false});
  expect_cases(cases);
}

TEST(HuffmanRules, HeadersThatCannotBeValidated) {
  const Bytes scan = [] {
    const Bytes h = make_header(grey(2));
    return scan_of(h, {{0, {0x00}}, {0, {0x00}}});
  }();
  HeaderShape no_sos = grey(2);
  no_sos.with_sos = false;
  HeaderShape no_dht = grey(2);
  no_dht.tables.clear();
  HeaderShape dc_only = grey(2);
  dc_only.tables.resize(1);
  HeaderShape stranger = grey(2);
  stranger.scan = {{9, 0, 0}};
  HeaderShape no_ac1 = grey(2);
  no_ac1.scan = {{1, 0, 1}};
  HeaderShape restart_stranger = stranger;
  restart_stranger.restart_interval = 1;
  HeaderShape zero_width = grey(2);
  zero_width.width = 0;
  HeaderShape no_components = grey(2);
  no_components.scan.clear();
  HeaderShape progressive = grey(2);
  progressive.progressive = true;
  struct Row {
    const char* name;
    Bytes header;
    Bytes tail;
    bool valid;
  };
  const std::vector<Row> rows{
      {"no SOS", make_header(no_sos), scan, false},
      {"no DHT", make_header(no_dht), scan, false},
      {"DC tables only", make_header(dc_only), scan, false},
      {"scan component not in the frame", make_header(stranger), scan, false},
      {"AC table id without a table", make_header(no_ac1), scan, false},
      {"restart path: component not in the frame", make_header(restart_stranger), scan, false},
      {"zero MCUs", make_header(zero_width), Bytes{0xFF, 0xFF}, true},
      {"SOS without components", make_header(no_components), Bytes{}, true},
      {"progressive, empty tail", make_header(progressive), Bytes{}, false},
      {"garbage header", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00}, scan, false},
      {"empty header", Bytes{}, scan, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(huffman_scan_is_valid(r.header, r.tail), r.valid) << "case: " << r.name;
    d::ScanJudge judge(r.header, nullptr, r.tail);
    EXPECT_EQ(judge.judge(0), d::judge_scan(r.header, r.tail)) << "case: " << r.name;
    EXPECT_EQ(judge.judge(0).valid, r.valid) << "case: " << r.name;
  }
}

TEST(HuffmanRules, CapsPrefixesAndTheExactFit) {
  const Bytes header = make_header(grey(4));
  Bytes tail = scan_of(header, {{0, {0x0A, 0x00}}, {0, {0x00}}, {1, {0x00}}});
  const Bytes fitted = tail;
  // Stuffed FF bytes: no code of the wide DC table starts with 1111.
  tail.insert(tail.end(), {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00});
  ASSERT_FALSE(huffman_scan_is_valid(header, tail));
  EXPECT_TRUE(huffman_scan_is_valid(header, tail, 3));
  EXPECT_TRUE(huffman_scan_is_valid(header, tail, 0));
  EXPECT_TRUE(huffman_scan_is_valid(header, tail, -1));
  EXPECT_FALSE(huffman_scan_is_valid(header, tail, 4));
  EXPECT_FALSE(huffman_scan_is_valid(header, tail, 100));
  const auto layout = d::JpegLayout::try_build(header);
  ASSERT_TRUE(layout);
  d::ScanJudge judge(header, &*layout, tail);
  for (std::int64_t cap : {0, 1, 2, 3, 4, 5, 100}) {
    for (std::int64_t end = 0; end <= static_cast<std::int64_t>(tail.size()); ++end) {
      for (std::int64_t shift = 0; shift <= end; ++shift) {
        for (const auto c : {std::optional<std::int64_t>(cap), std::optional<std::int64_t>()}) {
          const std::string m = compare_judge(judge, header, &*layout, tail, shift, c, end);
          EXPECT_TRUE(m.empty()) << m;
        }
      }
    }
  }
  // The exact fit: three MCUs ending in the last byte before a marker, or
  // before the end of the data.
  const Bytes header3 = make_header(grey(3));
  struct Row {
    const char* name;
    Bytes tail;
    bool valid, fit;
  };
  auto with = [&](std::initializer_list<int> extra) {
    Bytes b = fitted;
    for (int x : extra) b.push_back(static_cast<std::uint8_t>(x));
    return b;
  };
  const std::vector<Row> rows{
      {"ends at the end of the data", fitted, true, true},
      {"ends before EOI", with({0xFF, 0xD9, 1, 2, 3}), true, true},
      {"ends before fill bytes and EOI", with({0xFF, 0xFF, 0xD9}), true, true},
      {"ends before a final lone FF", with({0xFF}), true, true},
      {"a whole byte left before EOI", with({0x12, 0xFF, 0xD9}), true, false},
      {"a stuffed FF left before EOI", with({0xFF, 0x00, 0xFF, 0xD9}), true, false},
      {"decode needs the zero fill", Bytes(fitted.begin(), fitted.end() - 1), true, false},
      {"a restart marker with data behind it does not end the scan", with({0xFF, 0xD3, 0x12, 0xFF, 0xD9}), true,
       false},
      {"empty restart intervals before EOI", with({0xFF, 0xD3, 0xFF, 0xD4, 0xFF, 0xD9}), true, true},
      {"a restart marker at the end of the data", with({0xFF, 0xD3}), true, true},
  };
  for (const auto& r : rows) {
    const d::ScanVerdict v = d::judge_scan(header3, r.tail);
    EXPECT_EQ(v.valid, r.valid) << "case: " << r.name;
    EXPECT_EQ(v.exact_fit, r.fit) << "case: " << r.name;
    d::ScanJudge j(header3, nullptr, r.tail);
    EXPECT_EQ(j.judge(0), v) << "case: " << r.name;
  }
  // With restart markers the due markers belong to the scan.
  const Bytes rheader = make_header(grey(3, 1));
  Encoder e(rheader);
  e.flat_block();
  e.w.raw({0xFF, 0xD0});
  e.flat_block();
  e.w.raw({0xFF, 0xD1});
  e.flat_block();
  Bytes rtail = e.w.take();
  const d::ScanVerdict rv = d::judge_scan(rheader, rtail);
  EXPECT_TRUE(rv.valid && rv.exact_fit);
  rtail.push_back(0x00);
  EXPECT_FALSE(d::judge_scan(rheader, rtail).exact_fit);
}

// ---- The real photos ---------------------------------------------------------------------

struct PhotoData {
  const korvel_test::PhotoFacts* facts;
  Bytes file;
  Bytes header;
  ByteView tail() const { return ByteView(file).subspan(static_cast<std::size_t>(facts->sos_end)); }
};

std::vector<PhotoData> sequential_photos() {
  std::vector<PhotoData> out;
  for (const auto& p : korvel_test::all_photos()) {
    if (p.progressive) continue;
    PhotoData pd{&p, korvel_test::read_photo(p.name), {}};
    pd.header.assign(pd.file.begin(), pd.file.begin() + p.sos_end);
    out.push_back(std::move(pd));
  }
  return out;
}

TEST(HuffmanPhotos, OwnScanAcceptedMiddleRejectedAndExactFit) {
  for (const auto& p : sequential_photos()) {
    const auto layout = d::JpegLayout::try_build(p.header);
    ASSERT_TRUE(layout) << p.facts->name;
    EXPECT_TRUE(huffman_scan_is_valid(p.header, p.tail())) << p.facts->name;
    EXPECT_TRUE(huffman_scan_is_valid(p.header, p.tail(), std::nullopt, &*layout)) << p.facts->name;
    const d::ScanVerdict v = d::judge_scan(p.header, p.tail(), &*layout);
    EXPECT_TRUE(v.valid && v.exact_fit) << "exact fit at the true shift: " << p.facts->name;
    const auto scan_len = static_cast<std::int64_t>(p.tail().size());
    for (int quarter = 1; quarter <= 3; ++quarter) {
      const std::int64_t at = scan_len * quarter / 4;
      EXPECT_FALSE(huffman_scan_is_valid(p.header, p.tail().subspan(static_cast<std::size_t>(at)), std::nullopt,
                                         &*layout))
          << p.facts->name << " from the middle at +" << at;
    }
  }
}

// The cheap start check that a caller runs before it starts a decode beside
// the verdict: never false where the whole verdict holds, false for random
// bytes at the start of a scan and inside a progressive stream's first scan.
TEST(ScanStart, HoldsAtTheTrueStartAndFailsOnDamageThere) {
  for (const auto& p : sequential_photos()) {
    const jpeg_repair::HeaderInfo header(p.header);
    EXPECT_TRUE(d::scan_start_holds(header, p.tail())) << p.facts->name;
    const Bytes damaged = korvel_test::overwrite_random(p.file, static_cast<std::size_t>(p.facts->sos_end),
                                                        static_cast<std::size_t>(p.facts->sos_end) + 2000, 5);
    EXPECT_FALSE(d::scan_start_holds(header, ByteView(damaged).subspan(static_cast<std::size_t>(p.facts->sos_end))))
        << p.facts->name;
  }
  for (const korvel_test::ProgressiveCase& c : korvel_test::progressive_cases()) {
    const jpeg_repair::HeaderInfo header(korvel_test::header_of(c));
    const std::vector<korvel_test::ScanExtent> scans = korvel_test::scans_of(c.jpeg);
    EXPECT_TRUE(d::scan_start_holds(header, korvel_test::tail_of(c.jpeg, c.sos_end))) << c.name;
    const std::size_t middle = (scans[0].begin + scans[0].end) / 2;
    const Bytes damaged = korvel_test::overwrite_random(c.jpeg, middle, std::min(middle + 2000, scans[0].end), 6);
    EXPECT_FALSE(d::scan_start_holds(header, korvel_test::tail_of(damaged, c.sos_end))) << c.name;
  }
}

// Offset of the frame's SOF marker, by the segment lengths.
std::size_t sof_offset(const Bytes& header) {
  std::size_t p = 2;
  while (p + 4 <= header.size() && header[p] == 0xFF) {
    const int code = header[p + 1];
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) return p;
    p += 2 + (std::size_t{header[p + 2]} << 8 | header[p + 3]);
  }
  return header.size();
}

TEST(HuffmanPhotos, ExactFitFailsForAnotherFrameSize) {
  for (const auto& p : sequential_photos()) {
    const int w = p.facts->width, h = p.facts->height;
    const int mcu_h = p.facts->subsampling == "4:2:0" ? 16 : 8;
    const int mcu_w = (p.facts->subsampling == "4:4:4" || p.facts->subsampling == "grey") ? 8 : 16;
    // Frame sizes one MCU row or column off.
    const std::vector<std::pair<int, int>> sizes{{w, h + mcu_h}, {w, h - mcu_h}, {w + mcu_w, h}, {w - mcu_w, h}};
    for (const auto& [nw, nh] : sizes) {
      Bytes header = d::with_height(p.header, nh);
      const std::size_t sof = sof_offset(header);
      ASSERT_LT(sof + 9, header.size()) << p.facts->name;
      header[sof + 7] = static_cast<std::uint8_t>(nw >> 8);
      header[sof + 8] = static_cast<std::uint8_t>(nw & 0xFF);
      ASSERT_EQ(d::header_dimensions(header), std::make_pair(nw, nh)) << p.facts->name;
      EXPECT_FALSE(d::scan_fits_exactly(header, p.tail())) << p.facts->name << " declared " << nw << " x " << nh;
    }
  }
}

// What the verdict says a few bytes off the true start. Not asserted: a
// decode a few bytes late often falls into step inside the first MCU.
TEST(HuffmanPhotos, ReportShiftsNearTheTrueStart) {
  std::ostringstream report;
  for (const auto& p : sequential_photos()) {
    const auto layout = d::JpegLayout::try_build(p.header);
    ASSERT_TRUE(layout);
    // Random bytes in place of the last 8 bytes of the header.
    Bytes damaged = korvel_test::overwrite_random(p.file, static_cast<std::size_t>(p.facts->sos_end - 8),
                                                  static_cast<std::size_t>(p.facts->sos_end), 77);
    d::ScanJudge judge(p.header, &*layout, damaged);
    std::string accepted_late, accepted_early, fits_late, fits_early;
    for (int off = -8; off <= 8; ++off) {
      if (off == 0) continue;
      const std::int64_t shift = p.facts->sos_end + off;
      const ByteView tail = ByteView(damaged).subspan(static_cast<std::size_t>(shift));
      const d::ScanVerdict v = d::judge_scan(p.header, tail, &*layout);
      EXPECT_EQ(judge.judge(shift), v) << p.facts->name << " " << off;
      EXPECT_EQ(v.valid, huffman_scan_is_valid(p.header, tail, std::nullopt, &*layout));
      auto note = [off](std::string& list) {
        if (!list.empty()) list.push_back(',');
        if (off > 0) list.push_back('+');
        list.append(std::to_string(off));
      };
      if (v.valid) note(off > 0 ? accepted_late : accepted_early);
      if (v.exact_fit) note(off > 0 ? fits_late : fits_early);
    }
    report << p.facts->name << ": accepted [" << accepted_early << "] [" << accepted_late << "], exact fit ["
           << fits_early << "] [" << fits_late << "]\n";
  }
  std::cout << "Shifts around the SOS end (-8..-1 with random bytes in front, +1..+8):\n" << report.str();
}

TEST(HuffmanPhotos, RestartPathMatchesTheBitByBitReader) {
  for (const auto& p : sequential_photos()) {
    if (p.facts->restart_interval == 0) continue;
    const auto tail = p.tail();
    std::mt19937_64 rng(5);
    const std::int64_t ri = p.facts->restart_interval;
    const bool small = p.file.size() < 300000;
    const auto whole = small ? std::nullopt : std::optional<std::int64_t>(7 * ri + 3);
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> probes{
        {0, whole}, {1, whole}, {2, 3 * ri}, {3, 50}, {0, 5}, {0, ri}, {0, ri + 1}};
    for (int i = 0; i < 6; ++i)
      probes.push_back({static_cast<std::int64_t>(rng() % 4096), static_cast<std::int64_t>(1 + rng() % 3000)});
    for (const auto& [off, cap] : probes) {
      const ByteView t = tail.subspan(static_cast<std::size_t>(off));
      EXPECT_EQ(huffman_scan_is_valid(p.header, t, cap), reference_verdict(p.header, t, cap))
          << p.facts->name << " +" << off;
    }
  }
}

// Candidate probes in random order: near `start`, around stuffed zeros,
// inside `damage`, and spread over the data; with and without caps and
// prefixes (some cut inside an FF 00 pair or just before a marker).
// A random value in [0, n) (0 when n < 1).
std::int64_t below(std::mt19937_64& rng, std::int64_t n) {
  return n < 1 ? 0 : static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(n));
}

std::vector<Probe> make_probes(ByteView data, std::int64_t start, std::pair<std::int64_t, std::int64_t> damage,
                               std::int64_t total_mcus, int spread, std::uint64_t seed, int full_tails) {
  std::mt19937_64 rng(seed);
  const auto n = static_cast<std::int64_t>(data.size());
  std::vector<std::int64_t> shifts;
  for (std::int64_t s = std::max<std::int64_t>(0, start - 24); s <= std::min(n, start + 40); ++s) shifts.push_back(s);
  std::vector<std::int64_t> ffs;
  for (std::int64_t i = start; i + 1 < n && ffs.size() < 40; ++i)
    if (data[static_cast<std::size_t>(i)] == 0xFF) ffs.push_back(i);
  for (std::int64_t f : ffs) {
    shifts.push_back(f);
    shifts.push_back(f + 1);
    shifts.push_back(f + 2);
  }
  for (int i = 0; i < spread; ++i) shifts.push_back(start + below(rng, n - start));
  for (int i = 0; i < spread; ++i) {
    const std::int64_t lo = std::max<std::int64_t>(0, damage.first - 64);
    const std::int64_t hi = std::min(n, damage.second + 64);
    shifts.push_back(lo + below(rng, hi - lo));
  }
  std::shuffle(shifts.begin(), shifts.end(), rng);
  std::vector<Probe> probes;
  int full = 0;
  for (std::int64_t s : shifts) {
    Probe p{s, std::nullopt, std::nullopt};
    switch (rng() % 6) {
      case 0:
        if (full++ < full_tails) break;
        [[fallthrough]];
      case 1:
        p.cap = static_cast<std::int64_t>(rng() % 64);
        p.end = std::min(n, s + static_cast<std::int64_t>(rng() % 20000));
        break;
      case 2:
        p.cap = 1 + below(rng, total_mcus);
        p.end = std::min(n, s + static_cast<std::int64_t>(rng() % 200000));
        break;
      case 3: {
        // A prefix that ends inside an FF 00 pair or right at an 0xFF.
        std::int64_t e = std::min(n, s + static_cast<std::int64_t>(rng() % 30000));
        while (e < n && e > s && data[static_cast<std::size_t>(e - 1)] != 0xFF) ++e;
        p.end = std::min(n, e + static_cast<std::int64_t>(rng() % 2));
        p.cap = static_cast<std::int64_t>(rng() % 3000);
        break;
      }
      case 4:
        p.cap = static_cast<std::int64_t>(rng() % 500);
        break;
      default:
        p.end = std::min(n, s + static_cast<std::int64_t>(rng() % 4000));
        break;
    }
    if (p.end && *p.end < s) p.end = s;
    probes.push_back(p);
  }
  return probes;
}

TEST(ScanJudgeEquivalence, RealPhotosNearTheStartInsideTheScanAndInDamage) {
  for (const auto& p : korvel_test::all_photos()) {
    const Bytes file = korvel_test::read_photo(p.name);
    const Bytes header(file.begin(), file.begin() + p.sos_end);
    const auto layout = d::JpegLayout::try_build(header);
    ASSERT_TRUE(layout) << p.name;
    // Header damage before the scan and one random chunk inside it.
    const std::int64_t scan_len = static_cast<std::int64_t>(file.size()) - p.sos_end;
    const std::int64_t chunk_at = p.sos_end + scan_len * 3 / 5;
    const std::int64_t chunk_len = std::min<std::int64_t>(4096, scan_len / 10);
    Bytes damaged = korvel_test::overwrite_random(file, static_cast<std::size_t>(p.sos_end / 3),
                                                  static_cast<std::size_t>(p.sos_end - 5), 11);
    damaged = korvel_test::overwrite_random(damaged, static_cast<std::size_t>(chunk_at),
                                            static_cast<std::size_t>(chunk_at + chunk_len), 12);
    const bool big = file.size() > 1000000;
    const auto probes = make_probes(damaged, p.sos_end, {chunk_at, chunk_at + chunk_len}, layout->total_mcus,
                                    big ? 25 : 60, 99, big ? 6 : 30);
    // With a prebuilt layout and without one.
    for (const d::JpegLayout* lp : {&*layout, static_cast<const d::JpegLayout*>(nullptr)}) {
      d::ScanJudge judge(header, lp, damaged);
      int mismatches = 0;
      for (const auto& pr : probes) {
        const std::string m = compare_judge(judge, header, &*layout, damaged, pr.shift, pr.cap, pr.end);
        if (!m.empty() && ++mismatches <= 5) ADD_FAILURE() << p.name << ": " << m;
      }
      EXPECT_EQ(mismatches, 0) << p.name;
      if (lp == nullptr) break;
    }
  }
}

// ---- Synthetic photos from libjpeg-turbo -------------------------------------------------------

// A small smooth-and-noisy picture, so that the scan holds many symbols.
Bytes encode_picture(int width, int height, int components, int h0, int v0, int restart_interval, bool progressive,
                     std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * components));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        pixels[static_cast<std::size_t>((y * width + x) * components + c)] =
            static_cast<std::uint8_t>((x * 3 + y * 5 + c * 40) % 256 ^ (rng() % 64));
  return korvel_test::encode_with_libjpeg(pixels, width, height,
                                          {.quality = 90,
                                           .color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB,
                                           .h = h0,
                                           .v = v0,
                                           .restart_interval = static_cast<unsigned>(restart_interval),
                                           .progressive = progressive});
}

TEST(ScanJudgeEquivalence, SyntheticPicturesEveryShift) {
  struct Pic {
    const char* name;
    int w, h, comps, h0, v0, restart;
    bool progressive;
  };
  const std::vector<Pic> pics{
      {"grey 64x40", 64, 40, 1, 1, 1, 0, false},
      {"4:2:0 72x40", 72, 40, 3, 2, 2, 0, false},
      {"4:2:2 restart 1", 48, 32, 3, 2, 1, 1, false},
      {"4:4:4 restart 3", 40, 40, 3, 1, 1, 3, false},
      {"grey restart 2", 64, 24, 1, 1, 1, 2, false},
      {"progressive 4:2:0", 64, 48, 3, 2, 2, 0, true},
      {"progressive restart 2", 48, 32, 3, 2, 2, 2, true},
  };
  for (const auto& pic : pics) {
    const Bytes file = encode_picture(pic.w, pic.h, pic.comps, pic.h0, pic.v0, pic.restart, pic.progressive, 3);
    const Bytes header = d::extract_reference_header(file);
    const auto layout = d::JpegLayout::try_build(header);
    ASSERT_TRUE(layout) << pic.name;
    const auto sos_end = static_cast<std::int64_t>(header.size());
    EXPECT_TRUE(huffman_scan_is_valid(header, ByteView(file).subspan(header.size()))) << pic.name;
    EXPECT_TRUE(d::scan_fits_exactly(header, ByteView(file).subspan(header.size()))) << pic.name;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      // Random bytes before the scan and one damaged stretch inside it.
      Bytes data = korvel_test::random_bytes(static_cast<std::size_t>(50 + seed * 7), seed);
      const auto offset = static_cast<std::int64_t>(data.size());
      data.insert(data.end(), file.begin() + sos_end, file.end());
      const auto n = static_cast<std::int64_t>(data.size());
      if (seed != 1) {
        const std::int64_t at = offset + (n - offset) / 2;
        data = korvel_test::overwrite_random(data, static_cast<std::size_t>(at), static_cast<std::size_t>(at + 40),
                                             seed);
      }
      std::mt19937_64 rng(seed * 31);
      std::vector<std::int64_t> shifts;
      for (std::int64_t s = 0; s <= n; ++s) shifts.push_back(s);
      std::shuffle(shifts.begin(), shifts.end(), rng);
      d::ScanJudge judge(header, seed == 2 ? nullptr : &*layout, data);
      int mismatches = 0;
      for (std::int64_t s : shifts) {
        std::vector<Probe> probes{{s, std::nullopt, std::nullopt}};
        probes.push_back({s, static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(layout->total_mcus + 2)),
                          std::nullopt});
        probes.push_back({s, std::nullopt, s + below(rng, n - s + 1)});
        for (const auto& pr : probes) {
          const std::string m = compare_judge(judge, header, &*layout, data, pr.shift, pr.cap, pr.end);
          if (!m.empty() && ++mismatches <= 5) ADD_FAILURE() << pic.name << " seed " << seed << ": " << m;
        }
      }
      EXPECT_EQ(mismatches, 0) << pic.name;
      // The true start is accepted and fits.
      if (seed == 1) {
        const d::ScanVerdict v = judge.judge(offset);
        EXPECT_TRUE(v.valid && v.exact_fit) << pic.name;
      }
    }
    // The fast paths agree with the literal references at every shift of
    // the intact scan.
    if (!pic.progressive) {
      for (std::int64_t s = sos_end; s < static_cast<std::int64_t>(file.size()); s += 3) {
        const ByteView t = ByteView(file).subspan(static_cast<std::size_t>(s));
        EXPECT_EQ(huffman_scan_is_valid(header, t), reference_verdict(header, t)) << pic.name << " " << s;
        EXPECT_EQ(huffman_scan_is_valid(header, t, 2), reference_verdict(header, t, 2)) << pic.name << " " << s;
      }
    }
  }
}

TEST(HuffmanProgressive, WholeStreamVerdictAndFirstScanFit) {
  const auto& facts = korvel_test::photo("panasonic_lc70_progressive.jpg");
  const Bytes file = korvel_test::read_photo(facts.name);
  const Bytes header(file.begin(), file.begin() + facts.sos_end);
  const ByteView tail = ByteView(file).subspan(static_cast<std::size_t>(facts.sos_end));
  EXPECT_TRUE(huffman_scan_is_valid(header, tail));
  EXPECT_FALSE(huffman_scan_is_valid(header, ByteView{}));
  const d::ScanVerdict v = d::judge_scan(header, tail);
  EXPECT_TRUE(v.valid);
  EXPECT_TRUE(v.exact_fit) << "the DC first scan ends at the next segment";
  EXPECT_FALSE(d::scan_fits_exactly(d::with_height(header, facts.height + 8), tail));
  EXPECT_FALSE(huffman_scan_is_valid(d::with_height(header, facts.height + 8), tail));
  // A progressive header whose first scan cannot begin a progression.
  Bytes ac_first = header;
  ac_first[ac_first.size() - 2] = 5;  // Se
  EXPECT_FALSE(d::scan_fits_exactly(ac_first, tail));
  EXPECT_FALSE(huffman_scan_is_valid(ac_first, tail));
}

}  // namespace
