// The baseline pixel decoder: real photos against libjpeg-turbo, hand-made
// scans that pin down the block rules, the DC predictor, cropping and the
// zero fill at the end of the data, and the errors that reach the caller.
#include "jpeg_repair/pixel_decoder.hpp"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <iostream>
#include <random>

#include "jpeg_repair/codec.hpp"
#include "support/fixtures.hpp"
#include "support/jpeg_segments.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;
using namespace korvel_test;  // segment builders and Annex K tables

// ---- libjpeg-turbo as the reference ---------------------------------------

struct ErrorBridge {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void bridge_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ErrorBridge*>(cinfo->err)->jump, 1);
}
void bridge_silent(j_common_ptr) {}

// Decodes to RGB the way our decoder reconstructs: chroma by plain
// replication (no fancy upsampling) and the floating-point IDCT.
bool reference_decode(const Bytes& jpeg, Image& out) {
  jpeg_decompress_struct cinfo{};
  ErrorBridge err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = bridge_exit;
  err.mgr.output_message = bridge_silent;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.dct_method = JDCT_FLOAT;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.channels = 3;
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3, 0);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * static_cast<std::size_t>(out.width) * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

struct Difference {
  int max = 0;
  double mean = 0;
  double share_above_2 = 0;  // of channel values differing by more than 2
};

Difference compare(const Image& a, const Image& b) {
  Difference d;
  double total = 0;
  std::size_t above = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const int diff = std::abs(int{a.pixels[i]} - int{b.pixels[i]});
    d.max = std::max(d.max, diff);
    total += diff;
    above += diff > 2;
  }
  const auto count = static_cast<double>(std::max<std::size_t>(a.pixels.size(), 1));
  d.mean = total / count;
  d.share_above_2 = static_cast<double>(above) / count;
  return d;
}

Image decode_whole_file(const Bytes& file) {
  const Bytes header = extract_reference_header(file, 0);
  return decode_image_from_shift(header, ByteView(file).subspan(header.size()));
}

// libjpeg-turbo rounds and range-limits Y, Cb and Cr to 8-bit integers
// after its IDCT and converts colour from those integers in fixed point;
// this decoder keeps the unclamped single-precision samples through the
// colour conversion and rounds only the final RGB. That moves about one
// value in three by 1 (grey photos match exactly). Larger differences come
// only where an IDCT sample overshoots 0..255 (saturated colours), which
// libjpeg clips before the conversion: a few values in ten thousand.
constexpr int kMaxDifference = 12;
constexpr double kMaxMean = 0.5;
constexpr double kMaxShareAbove2 = 0.001;

TEST(PixelDecoder, MatchesLibjpegOnRealPhotos) {
  // Every photo of the test data that is one sequential scan without
  // restart markers.
  for (const auto& facts : korvel_test::all_photos()) {
    if (facts.progressive || facts.restart_interval != 0) continue;
    const Bytes file = korvel_test::read_photo(facts.name);
    const Image ours = decode_whole_file(file);
    Image theirs;
    ASSERT_TRUE(reference_decode(file, theirs)) << "case: " << facts.name;
    ASSERT_EQ(ours.width, facts.width) << "case: " << facts.name;
    ASSERT_EQ(ours.height, facts.height) << "case: " << facts.name;
    ASSERT_EQ(ours.channels, 3) << "case: " << facts.name;
    ASSERT_EQ(ours.pixels.size(), theirs.pixels.size()) << "case: " << facts.name;
    const Difference d = compare(ours, theirs);
    std::cout << "[ measured ] " << facts.name << " (" << facts.subsampling << "): max abs difference "
              << d.max << ", mean " << d.mean << ", share above 2 " << d.share_above_2 << "\n";
    EXPECT_LE(d.max, kMaxDifference) << "case: " << facts.name;
    EXPECT_LT(d.mean, kMaxMean) << "case: " << facts.name;
    EXPECT_LT(d.share_above_2, kMaxShareAbove2) << "case: " << facts.name;
    if (facts.subsampling == "grey") {
      for (std::size_t i = 0; i < ours.pixels.size(); i += 3) {
        ASSERT_EQ(ours.pixels[i], ours.pixels[i + 1]) << "case: " << facts.name;
        ASSERT_EQ(ours.pixels[i], ours.pixels[i + 2]) << "case: " << facts.name;
      }
    }
  }
}

TEST(PixelDecoder, MatchesLibjpegOnFourTwoZeroEncodes) {
  // No real 4:2:0 photo is free of restart markers, so real content is
  // re-encoded by libjpeg-turbo, whose defaults subsample 4:2:0. The odd
  // size leaves partial MCUs on the right and at the bottom.
  const Image source = decode_whole_file(korvel_test::read_photo("canon_sx60hs_hdr_off.jpg"));
  struct Case {
    const char* name;
    int width, height;
  };
  for (const Case c : {Case{"whole picture", source.width, source.height}, Case{"odd crop", 203, 117}}) {
    Image picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.channels = 3;
    for (int y = 0; y < c.height; ++y) {
      const std::uint8_t* row = source.row(y + (source.height - c.height) / 2);
      picture.pixels.insert(picture.pixels.end(), row, row + static_cast<std::ptrdiff_t>(c.width) * 3);
    }
    const Bytes file = encode_jpeg(picture, 90);
    const Bytes header = extract_reference_header(file, 0);
    const JpegLayout layout(header);
    ASSERT_EQ(layout.h_max, 2) << "case: " << c.name;
    ASSERT_EQ(layout.v_max, 2) << "case: " << c.name;
    ASSERT_EQ(layout.restart_interval, 0) << "case: " << c.name;
    const Image ours = decode_image_from_shift(header, ByteView(file).subspan(header.size()), &layout);
    Image theirs;
    ASSERT_TRUE(reference_decode(file, theirs)) << "case: " << c.name;
    ASSERT_EQ(ours.width, c.width) << "case: " << c.name;
    ASSERT_EQ(ours.height, c.height) << "case: " << c.name;
    const Difference d = compare(ours, theirs);
    std::cout << "[ measured ] 4:2:0 " << c.name << ": max abs difference " << d.max << ", mean " << d.mean << ", share above 2 " << d.share_above_2 << "\n";
    EXPECT_LE(d.max, kMaxDifference) << "case: " << c.name;
    EXPECT_LT(d.mean, kMaxMean) << "case: " << c.name;
    EXPECT_LT(d.share_above_2, kMaxShareAbove2) << "case: " << c.name;
  }
}

// ---- Hand-made scans -------------------------------------------------------

struct Sampling {
  std::uint8_t h, v;
};

struct HeaderShape {
  int width = 8;
  int height = 8;
  std::vector<Sampling> components{{1, 1}};  // ids 1, 2, ...; all use table 0
  std::uint16_t q0 = 8;                      // Q[0]; Q[1..63] = 1
  int restart_interval = 0;
  Bytes dht = segment(0xC4, cat({dht_table(0, 0, kLumDcCounts, kLumDcSymbols), dht_table(1, 0, kLumAcCounts, kLumAcSymbols)}));
};

Bytes make_header(const HeaderShape& s) {
  Bytes q{0x00};
  for (int i = 0; i < 64; ++i) q.push_back(i == 0 ? static_cast<std::uint8_t>(s.q0) : 1);
  Bytes sof_payload{8, static_cast<std::uint8_t>(s.height >> 8), static_cast<std::uint8_t>(s.height),
                    static_cast<std::uint8_t>(s.width >> 8), static_cast<std::uint8_t>(s.width),
                    static_cast<std::uint8_t>(s.components.size())};
  Bytes sos_payload{static_cast<std::uint8_t>(s.components.size())};
  for (std::size_t i = 0; i < s.components.size(); ++i) {
    const auto id = static_cast<std::uint8_t>(i + 1);
    sof_payload.insert(sof_payload.end(), {id, static_cast<std::uint8_t>((s.components[i].h << 4) | s.components[i].v), 0});
    sos_payload.insert(sos_payload.end(), {id, 0x00});
  }
  sos_payload.insert(sos_payload.end(), {0, 63, 0});
  Bytes out = cat({Bytes{0xFF, 0xD8}, segment(0xDB, q), segment(0xC0, sof_payload), s.dht});
  if (s.restart_interval) {
    out = cat({out, segment(0xDD, {static_cast<std::uint8_t>(s.restart_interval >> 8),
                                   static_cast<std::uint8_t>(s.restart_interval)})});
  }
  return cat({out, segment(0xDA, sos_payload)});
}

// Writes Huffman-coded blocks with the tables of a header, stuffing FF
// bytes and padding the last byte with one bits.
class ScanWriter {
 public:
  explicit ScanWriter(const Bytes& header) : tables_(parse_dht(header)) {}

  // One block: the DC difference, then (zig-zag index, value) pairs.
  ScanWriter& block(int dc_diff, const std::vector<std::pair<int, int>>& ac = {}) {
    const int dc_size = size_of(dc_diff);
    put_symbol(tables_.at({0, 0}), static_cast<std::uint8_t>(dc_size));
    put_value(dc_diff, dc_size);
    int last = 0;
    for (const auto& [k, value] : ac) {
      int run = k - last - 1;
      while (run > 15) {
        put_symbol(tables_.at({1, 0}), 0xF0);
        run -= 16;
      }
      const int size = size_of(value);
      put_symbol(tables_.at({1, 0}), static_cast<std::uint8_t>((run << 4) | size));
      put_value(value, size);
      last = k;
    }
    if (last < 63) put_symbol(tables_.at({1, 0}), 0x00);
    return *this;
  }

  Bytes finish() {
    while (bits_.size() % 8 != 0) bits_.push_back(1);
    Bytes out;
    for (std::size_t i = 0; i < bits_.size(); i += 8) {
      std::uint8_t byte = 0;
      for (std::size_t j = 0; j < 8; ++j) byte = static_cast<std::uint8_t>((byte << 1) | bits_[i + j]);
      out.push_back(byte);
      if (byte == 0xFF) out.push_back(0x00);
    }
    return out;
  }

 private:
  static int size_of(int value) {
    int size = 0;
    for (int a = std::abs(value); a != 0; a >>= 1) ++size;
    return size;
  }
  void put_bits(std::uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) bits_.push_back(static_cast<std::uint8_t>((code >> i) & 1));
  }
  void put_symbol(const CodeTable& table, std::uint8_t symbol) {
    for (const HuffmanCode& c : table.codes) {
      if (c.symbol == symbol) {
        put_bits(c.code, c.length);
        return;
      }
    }
    throw std::logic_error("symbol not in the table");
  }
  void put_value(int value, int size) {
    if (size) put_bits(static_cast<std::uint32_t>(value >= 0 ? value : value + (1 << size) - 1), size);
  }

  HuffmanTables tables_;
  std::vector<std::uint8_t> bits_;
};

std::uint8_t grey_at(const Image& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + 3 * x;
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[0], p[2]);
  return p[0];
}

TEST(PixelDecoder, FlatDcOnlyBlock) {
  // Every sample is predictor * Q[0] / 8 before the level shift of 128.
  struct Case {
    const char* name;
    std::uint16_t q0;
    int dc;
    int expected;
  };
  const Case cases[] = {
      {"positive", 12, 10, 128 + 15},    {"negative, rounded", 3, -37, 114},  // 128 - 13.875
      {"zero", 50, 0, 128},              {"clamped high", 255, 2047, 255},
      {"clamped low", 255, -2047, 0},    {"half rounds to even", 4, 1, 128},  // 128.5
      {"half rounds to even, odd", 4, 3, 130},                                  // 129.5
  };
  for (const Case& c : cases) {
    HeaderShape shape;
    shape.q0 = c.q0;
    const Bytes header = make_header(shape);
    const Image image = decode_image_from_shift(header, ScanWriter(header).block(c.dc).finish());
    ASSERT_EQ(image.width, 8) << "case: " << c.name;
    ASSERT_EQ(image.height, 8) << "case: " << c.name;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(grey_at(image, x, y), c.expected) << "case: " << c.name;
  }
}

TEST(PixelDecoder, DcPredictorCarriesAcrossMcuRowsAndCropping) {
  // 13 x 9 grey: 2 x 2 MCUs of one block, cropped to the declared size.
  HeaderShape shape;
  shape.width = 13;
  shape.height = 9;
  const Bytes header = make_header(shape);
  // Differences 4, -1, 3, 2 give the predictors 4, 3, 6, 8; with Q[0] = 8
  // each block is flat at 128 + predictor.
  const Bytes scan = ScanWriter(header).block(4).block(-1).block(3).block(2).finish();
  const Image image = decode_image_from_shift(header, scan);
  ASSERT_EQ(image.width, 13);
  ASSERT_EQ(image.height, 9);
  ASSERT_EQ(image.pixels.size(), 13u * 9u * 3u);
  EXPECT_EQ(grey_at(image, 0, 0), 132);
  EXPECT_EQ(grey_at(image, 12, 0), 131);
  EXPECT_EQ(grey_at(image, 0, 8), 134) << "first block of the second MCU row";
  EXPECT_EQ(grey_at(image, 12, 8), 136);
  EXPECT_EQ(grey_at(image, 7, 7), 132);
  EXPECT_EQ(grey_at(image, 8, 7), 131);
}

TEST(PixelDecoder, FourTwoZeroBlockPlacementAndChroma) {
  // 20 x 12 at 4:2:0: two MCUs of 16 x 16, each four luma blocks then one
  // Cb and one Cr block, cropped to 20 x 12.
  HeaderShape shape;
  shape.width = 20;
  shape.height = 12;
  shape.components = {{2, 2}, {1, 1}, {1, 1}};
  const Bytes header = make_header(shape);
  ScanWriter writer(header);
  // Luma predictors 10, 20, 30, 40 | 50, 60, 70, 80; chroma neutral in the
  // first MCU, Cr raised by 16 in the second.
  writer.block(10).block(10).block(10).block(10).block(0).block(0);
  writer.block(10).block(10).block(10).block(10).block(0).block(16);
  const Image image = decode_image_from_shift(header, writer.finish());
  ASSERT_EQ(image.width, 20);
  ASSERT_EQ(image.height, 12);
  const int luma[2][4] = {{10, 20, 30, 40}, {50, 60, 70, 80}};
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int block = (y / 8) * 2 + (x % 16) / 8;
      ASSERT_EQ(grey_at(image, x, y), 128 + luma[0][block]) << x << "," << y;
    }
    for (int x = 16; x < 20; ++x) {
      const std::uint8_t* p = image.row(y) + 3 * x;
      const int lum = 128 + luma[1][(y / 8) * 2];
      // R = Y + 1.402 * 16, G = Y - 0.714136 * 16, B = Y.
      EXPECT_EQ(p[0], std::min(255, static_cast<int>(std::lrint(lum + 1.402 * 16)))) << x << "," << y;
      EXPECT_EQ(p[1], static_cast<int>(std::lrint(lum - 0.714136 * 16))) << x << "," << y;
      EXPECT_EQ(p[2], lum) << x << "," << y;
    }
  }
}

TEST(PixelDecoder, AcCoefficientsAndLayoutPassedIn) {
  // A block with AC terms decodes to the inverse DCT of its coefficients,
  // with or without a prebuilt layout.
  HeaderShape shape;
  shape.q0 = 4;
  const Bytes header = make_header(shape);
  const Bytes scan = ScanWriter(header).block(20, {{1, 30}, {2, -12}, {5, 7}, {63, 3}}).finish();
  const JpegLayout layout(header);
  const Image a = decode_image_from_shift(header, scan);
  const Image b = decode_image_from_shift(header, scan, &layout);
  EXPECT_EQ(a.pixels, b.pixels);
  std::array<double, 64> f{};
  f[0] = 80;
  f[ZIGZAG[1]] = 30;
  f[ZIGZAG[2]] = -12;
  f[ZIGZAG[5]] = 7;
  f[ZIGZAG[63]] = 3;
  std::array<float, 64> samples{};
  inverse_dct(f, samples);
  for (int i = 0; i < 64; ++i) {
    const float v = samples[static_cast<std::size_t>(i)] + 128.0f;
    const int expected = std::clamp(static_cast<int>(std::nearbyint(v)), 0, 255);
    EXPECT_EQ(a.pixels[static_cast<std::size_t>(i) * 3], expected) << "sample " << i;
  }
}

TEST(PixelDecoder, FactorsThatDoNotDivideTheLargest) {
  // Luma 3x1 beside chroma 2x1 and 1x1: the 2x1 plane is not enlarged
  // (3 / 2 = 1), the 1x1 plane three times. Neutral chroma leaves grey.
  HeaderShape shape;
  shape.width = 24;
  shape.components = {{3, 1}, {2, 1}, {1, 1}};
  const Bytes header = make_header(shape);
  const Bytes scan = ScanWriter(header).block(10).block(10).block(10).block(0).block(0).block(0).finish();
  const Image image = decode_image_from_shift(header, scan);
  ASSERT_EQ(image.width, 24);
  ASSERT_EQ(image.height, 8);
  for (int x = 0; x < 24; ++x) EXPECT_EQ(grey_at(image, x, 5), 128 + 10 * (x / 8 + 1)) << "column " << x;
}

TEST(PixelDecoder, HugeFrameOverLittleDataFailsOnTheData) {
  // A large frame within the decode budget, with ten bytes of scan: the
  // decode fails once the data and its zero fill are used up, long before
  // anything of the picture's size is allocated.
  HeaderShape shape;
  shape.width = 16000;
  shape.height = 16000;
  EXPECT_THROW(decode_image_from_shift(make_header(shape), Bytes(10, 0x55)), HuffmanDecodeError);
  shape.components = {{2, 2}, {1, 1}, {1, 1}};
  EXPECT_THROW(decode_image_from_shift(make_header(shape), Bytes(10, 0x55)), HuffmanDecodeError);
  // The largest frame the header can declare is over the budget: refused
  // before any data is read.
  shape.width = 65535;
  shape.height = 65535;
  EXPECT_THROW(decode_image_from_shift(make_header(shape), Bytes(10, 0x55)), RepairError);
  shape.components = {{1, 1}};
  EXPECT_THROW(decode_image_from_shift(make_header(shape), Bytes(10, 0x55)), RepairError);
}

// ---- Block rules and the bit reader ----------------------------------------

TEST(PixelDecoder, ZeroFillEndsAtTheFourthByte) {
  // One-code tables: '0' is DC size 0 and '0' is EOB, so every block takes
  // two zero bits. From empty data each 16-bit look-ahead is served by the
  // fill: eight blocks reach exactly the fourth zero byte, a ninth needs a
  // fifth and fails.
  HeaderShape shape;
  std::array<std::uint8_t, 16> one{};
  one[0] = 1;
  shape.dht = segment(0xC4, cat({dht_table(0, 0, one, {0x00}), dht_table(1, 0, one, {0x00})}));
  shape.width = 64;
  const Image eight = decode_image_from_shift(make_header(shape), {});
  ASSERT_EQ(eight.width, 64);
  for (std::uint8_t v : eight.pixels) ASSERT_EQ(v, 128);
  shape.width = 72;
  EXPECT_THROW(decode_image_from_shift(make_header(shape), {}), HuffmanDecodeError);
  // One byte of real data moves the limit by eight bits: four more blocks.
  shape.width = 96;
  EXPECT_NO_THROW(decode_image_from_shift(make_header(shape), Bytes{0x00}));
  shape.width = 104;
  EXPECT_THROW(decode_image_from_shift(make_header(shape), Bytes{0x00}), HuffmanDecodeError);

  // The reader itself.
  FastBitReader reader(ByteView{});
  EXPECT_EQ(reader.peek(16), 0u);
  reader.consume(16);
  EXPECT_EQ(reader.peek(16), 0u);
  EXPECT_EQ(reader.padded_bytes(), 4);
  reader.consume(15);
  EXPECT_EQ(reader.peek(1), 0u);
  reader.consume(1);
  EXPECT_THROW(reader.peek(1), HuffmanDecodeError);

  const Bytes data{0xA5, 0x0F};
  FastBitReader r2(data);
  EXPECT_EQ(r2.peek(4), 0xAu);
  r2.consume(4);
  EXPECT_EQ(r2.peek(8), 0x50u);
  r2.consume(8);
  EXPECT_EQ(r2.peek(16), 0xF000u);
  EXPECT_EQ(r2.padded_bytes(), 2);
}

TEST(PixelDecoder, ReceiveExtend) {
  struct Case {
    int size;
    std::uint32_t bits;
    int value;
  };
  const Case cases[] = {{1, 0, -1}, {1, 1, 1}, {2, 0, -3}, {2, 1, -2}, {2, 2, 2}, {2, 3, 3},
                        {3, 3, -4}, {3, 4, 4}, {11, 0, -2047}, {11, 1024, 1024}, {11, 2047, 2047}};
  for (const Case& c : cases) {
    // The value bits at the top of a two-byte buffer.
    const std::uint32_t word = c.bits << (16 - c.size);
    const Bytes data{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    FastBitReader reader(data);
    EXPECT_EQ(receive_extend_fast(reader, c.size), c.value) << "case: size " << c.size << " bits " << c.bits;
    EXPECT_EQ(reader.peek(16 - c.size), 0u);
  }
  FastBitReader empty(ByteView{});
  EXPECT_EQ(receive_extend_fast(empty, 0), 0);
  EXPECT_EQ(empty.padded_bytes(), 0) << "size 0 reads nothing";
}

TEST(PixelDecoder, BlockRules) {
  // Tables where each symbol under test has a short code: DC '0' = size 0,
  // '10' = size 11, '11' = size 12; AC codes of length 3 for EOB, ZRL and
  // run/size symbols.
  std::array<std::uint8_t, 16> dc_counts{};
  dc_counts[0] = 1;
  dc_counts[1] = 2;
  std::array<std::uint8_t, 16> ac_counts{};
  ac_counts[2] = 8;
  const Bytes ac_symbols{0x00, 0xF0, 0xE1, 0xF1, 0x0A, 0x0B, 0x01, 0xD1};
  const Bytes header = cat({Bytes{0xFF, 0xD8},
                            segment(0xC4, cat({dht_table(0, 0, dc_counts, {0, 11, 12}),
                                               dht_table(1, 0, ac_counts, ac_symbols)}))});
  const HuffmanTables tables = parse_dht(header);
  const FastLookupTable dc = build_fast_lookup(tables.at({0, 0}));
  const FastLookupTable ac = build_fast_lookup(tables.at({1, 0}));
  // AC codes: 000 EOB, 001 ZRL, 010 run 14 size 1, 011 run 15 size 1,
  // 100 size 10, 101 size 11, 110 size 1, 111 run 13 size 1.
  struct Case {
    const char* name;
    std::string bits;  // '0'/'1', padded with zeros
    bool ok;
    int index = -1;  // a zig-zag index expected to be set
    int value = 0;
  };
  const std::vector<Case> cases{
      {"DC size 11", "10" "11111111111" "000", true, 0, 2047},
      {"DC size 12 fails", "11" "000000000000" "000", false},
      {"AC size 10", "0" "100" "1000000000" "000", true, 1, 512},
      {"AC size 11 fails", "0" "101" "00000000000" "000", false},
      // Three ZRLs take k to 49; a fourth takes it to 65 and ends the block.
      {"ZRL past the end ends the block", "0" "001001001001", true},
      // Three ZRLs (k = 49), run 13: k = 62, set, k = 63; size 1 at 63.
      {"run reaching index 63", "0" "001001001" "111" "1" "110" "1", true, 63, 1},
      // Three ZRLs (k = 49), run 14 lands on 63 and 15 on 64.
      {"run 14 to index 63", "0" "001001001" "010" "1", true, 63, 1},
      {"run to index 64 fails", "0" "001001001" "011" "1", false},
  };
  for (const Case& c : cases) {
    Bytes data((c.bits.size() + 7) / 8 + 2, 0);
    for (std::size_t i = 0; i < c.bits.size(); ++i)
      if (c.bits[i] == '1') data[i / 8] = static_cast<std::uint8_t>(data[i / 8] | (0x80 >> (i % 8)));
    FastBitReader reader(data);
    std::array<int, 64> coeffs{};
    if (!c.ok) {
      EXPECT_THROW(decode_block_fast(reader, dc, ac, coeffs), HuffmanDecodeError) << "case: " << c.name;
      continue;
    }
    EXPECT_NO_THROW(decode_block_fast(reader, dc, ac, coeffs)) << "case: " << c.name;
    if (c.index >= 0) {
      EXPECT_EQ(coeffs[static_cast<std::size_t>(c.index)], c.value) << "case: " << c.name;
    }
  }
  // An empty entry is a bad code: a table without the all-ones codes.
  std::array<std::uint8_t, 16> sparse{};
  sparse[1] = 1;  // only '00'
  const auto sparse_tables = parse_dht(cat({Bytes{0xFF, 0xD8}, segment(0xC4, dht_table(0, 0, sparse, {0}))}));
  const FastLookupTable sparse_lookup = build_fast_lookup(sparse_tables.at({0, 0}));
  const Bytes ones{0xFF, 0xFF, 0xFF};
  FastBitReader reader(ones);
  std::array<int, 64> coeffs{};
  EXPECT_THROW(decode_block_fast(reader, sparse_lookup, sparse_lookup, coeffs), HuffmanDecodeError);
}

TEST(PixelDecoder, InverseDctSkipsNothingThatCounts) {
  // Against the full products transpose(B) * F * B, summed in index order:
  // equal bit for bit, dense and sparse blocks alike.
  const auto& basis = idct_basis();
  EXPECT_DOUBLE_EQ(basis[0][3], 0.5 / std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(basis[1][0], 0.5 * std::cos(std::acos(-1.0) / 16));
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::array<double, 64> f{};
    const int density = round % 5;
    for (std::size_t i = 0; i < 64; ++i) {
      if (density == 4 || rng() % 8 < static_cast<unsigned>(density)) {
        f[i] = static_cast<double>(static_cast<int>(rng() % 4001) - 2000);
      }
    }
    if (round % 7 == 0) f[0] = 0;
    double t[8][8];
    for (int x = 0; x < 8; ++x)
      for (int v = 0; v < 8; ++v) {
        double s = 0;
        for (int u = 0; u < 8; ++u) s += basis[u][x] * f[static_cast<std::size_t>(u * 8 + v)];
        t[x][v] = s;
      }
    std::array<float, 64> got{};
    inverse_dct(f, got);
    // Some of the rows only (the edge rows that seams use among them): the
    // rows asked for as in the whole block, the others untouched.
    const unsigned rows = round % 3 == 0 ? 0xC3u : static_cast<unsigned>(rng() % 256);
    std::array<float, 64> some;
    some.fill(-7.0f);
    inverse_dct(f, some, rows);
    for (int x = 0; x < 8; ++x)
      for (int y = 0; y < 8; ++y) {
        double s = 0;
        for (int v = 0; v < 8; ++v) s += t[x][v] * basis[v][y];
        const float expected = static_cast<float>(s);
        const std::size_t i = static_cast<std::size_t>(x * 8 + y);
        ASSERT_EQ(got[i] + 0.0f, expected + 0.0f) << "round " << round;
        if (rows & (1u << x)) {
          ASSERT_EQ(some[i] + 0.0f, expected + 0.0f) << "round " << round << " rows " << rows;
        } else {
          ASSERT_EQ(some[i], -7.0f) << "round " << round << " rows " << rows;
        }
      }
  }
}

// ---- Errors that reach the caller --------------------------------------------

TEST(PixelDecoder, RestartIntervalFailsBeforeAnyDataIsRead) {
  HeaderShape shape;
  shape.restart_interval = 1;
  const Bytes header = make_header(shape);
  for (const Bytes& tail : {Bytes{}, korvel_test::random_bytes(100, 9), Bytes{0xFF, 0xD0, 0xFF}}) {
    try {
      decode_image_from_shift(header, tail);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "decode_image_from_shift only supports scans with no restart markers");
    }
  }
  // A real photo with a restart interval.
  const Bytes phone = korvel_test::read_photo("nikon_e950_444.jpg");
  EXPECT_THROW(decode_whole_file(phone), std::invalid_argument);
}

TEST(PixelDecoder, ErrorsReachTheCaller) {
  HeaderShape grey;
  const Bytes good = make_header(grey);
  const Bytes scan = ScanWriter(good).block(1, {{1, 5}}).finish();
  // The same header with its scan's DC selector pointing at table 1.
  Bytes no_dc_table = good;
  no_dc_table[no_dc_table.size() - 4] = 0x10;
  // ... at a component the frame does not declare.
  Bytes no_component = good;
  no_component[no_component.size() - 5] = 9;
  // A second frame component with h = 0, listed in the scan.
  HeaderShape two;
  two.components = {{1, 1}, {0, 1}};
  const Bytes zero_factor = make_header(two);
  struct Case {
    const char* name;
    Bytes header;
    Bytes tail;
    const char* kind;
  };
  const std::vector<Case> cases{
      {"missing DC table", no_dc_table, scan, "lookup"},
      {"undeclared component", no_component, scan, "lookup"},
      {"no scan header", Bytes(good.begin(), good.end() - 10), scan, "lookup"},
      {"no frame", cat({Bytes{0xFF, 0xD8}, segment(0xDA, {1, 1, 0, 0, 63, 0})}), scan, "layout"},
      {"garbage data", good, Bytes(40, 0xFE), "huffman"},
      {"data ends at a marker", good, Bytes{0xFF, 0xD9, 0x12, 0x34}, "huffman"},
      {"zero sampling factor", zero_factor, scan, "layout"},
  };
  for (const Case& c : cases) {
    const char* got = "none";
    try {
      decode_image_from_shift(c.header, c.tail);
    } catch (const HuffmanDecodeError&) {
      got = "huffman";
    } catch (const HeaderParseError&) {
      got = "layout";
    } catch (const std::out_of_range&) {
      got = "lookup";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_STREQ(got, c.kind) << "case: " << c.name;
  }
}

}  // namespace
