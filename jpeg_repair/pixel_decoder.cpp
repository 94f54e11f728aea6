// Baseline scan decoder to pixels: Huffman-decodes every block of one
// sequential scan without restart markers (the validator's destuffing and
// lookup tables), dequantises, applies a double-precision matrix IDCT,
// upsamples chroma by repetition and converts YCbCr to 8-bit RGB. Either the
// whole picture comes back or an exception does.
#include "jpeg_repair/pixel_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jpeg_repair/codec.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jpeg_repair {

namespace detail {

const std::array<std::array<double, 8>, 8>& idct_basis() {
  static const std::array<std::array<double, 8>, 8> basis = [] {
    std::array<std::array<double, 8>, 8> m{};
    const double pi = std::acos(-1.0);
    for (int u = 0; u < 8; ++u) {
      const double c = u == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
      for (int x = 0; x < 8; ++x) m[u][x] = 0.5 * c * std::cos((2 * x + 1) * u * pi / 16.0);
    }
    return m;
  }();
  return basis;
}

namespace {
// Built when the engine is loaded, so concurrent first calls never race.
const auto& kBasis = idct_basis();
}  // namespace

namespace {

inline int extend(std::uint32_t v, int size) {
  return v >= (1u << (size - 1)) ? static_cast<int>(v) : static_cast<int>(v) - (1 << size) + 1;
}

// The block rule, handing each decoded value to `sink(k, value)` (k the
// zig-zag index; k = 0 carries the DC difference, given even when zero).
// A 16-bit lookup table with, in front of it, the same entries for codes
// of up to FRONT_BITS bits indexed by the top FRONT_BITS bits alone: the
// common short codes then hit a small table that stays in the L1 cache
// instead of a random spot in 128 KB. An entry of 0 in the front table
// sends the lookup on to the full table, which gives the same answer as
// looking there first.
struct TwoLevelLookup {
  static constexpr int FRONT_BITS = 9;
  std::array<std::uint16_t, 1u << FRONT_BITS> front{};
  const std::uint16_t* full = nullptr;

  explicit TwoLevelLookup(const FastLookupTable& table) : full(table.data()) {
    for (std::size_t i = 0; i < front.size(); ++i) {
      const std::uint16_t entry = table[i << (16 - FRONT_BITS)];
      if (entry != 0 && fast_lookup_length(entry) <= FRONT_BITS) front[i] = entry;
    }
  }
  std::uint16_t operator[](std::uint32_t bits16) const {
    const std::uint16_t entry = front[bits16 >> (16 - FRONT_BITS)];
    return entry != 0 ? entry : full[bits16];
  }
};

// The 16-bit table alone, for the one-block entry point.
struct FullLookup {
  const std::uint16_t* full;
  std::uint16_t operator[](std::uint32_t bits16) const { return full[bits16]; }
};

template <class Lookup, class Sink>
inline void decode_block_into(FastBitReader& reader, const Lookup& dc_lookup,
                              const Lookup& ac_lookup, Sink&& sink) {
  const std::uint16_t dc_entry = dc_lookup[reader.peek(16)];
  if (dc_entry == 0) throw HuffmanDecodeError("no DC code matches");
  reader.consume(fast_lookup_length(dc_entry));
  const int dc_size = fast_lookup_symbol(dc_entry);
  if (dc_size > 11) throw HuffmanDecodeError("implausible DC size");
  int dc = 0;
  if (dc_size != 0) {
    dc = extend(reader.peek(dc_size), dc_size);
    reader.consume(dc_size);
  }
  sink(0, dc);

  int k = 1;
  while (k < 64) {
    const std::uint16_t entry = ac_lookup[reader.peek(16)];
    if (entry == 0) throw HuffmanDecodeError("no AC code matches");
    reader.consume(fast_lookup_length(entry));
    const int rs = fast_lookup_symbol(entry);
    if (rs == 0x00) break;
    if (rs == 0xF0) {
      k += 16;  // reaching 64 or beyond just ends the block
      continue;
    }
    const int size = rs & 0x0F;
    if (size > 10) throw HuffmanDecodeError("implausible AC size");
    k += rs >> 4;
    if (k >= 64) throw HuffmanDecodeError("AC run past the end of the block");
    int value = 0;
    if (size != 0) {
      value = extend(reader.peek(size), size);
      reader.consume(size);
    }
    sink(k, value);
    ++k;
  }
}

// transpose(B) * F * B over the rows and columns of F named in the masks
// (every other row and column of F is zero), written as 8 rows of 8 floats
// `stride` apart; with `out_rows`, only the sample rows named there (the
// others are left alone). Each output is the sum of its non-zero terms in
// ascending index order, exactly as in the full products, so the zero rows
// and columns skipped change no result (at most the sign of a zero), and
// neither do the sample rows left out.
inline void idct_masked(const double* f, unsigned row_mask, unsigned col_mask, float* out,
                        std::int64_t stride, unsigned out_rows = 0xFF) {
  int rows[8];
  int cols[8];
  int n_rows = 0;
  int n_cols = 0;
  for (int i = 0; i < 8; ++i) {
    if (row_mask & (1u << i)) rows[n_rows++] = i;
    if (col_mask & (1u << i)) cols[n_cols++] = i;
  }
  if (out_rows != 0xFF) {
    int xs[8];
    int n_xs = 0;
    for (int x = 0; x < 8; ++x)
      if (out_rows & (1u << x)) xs[n_xs++] = x;
    double t[8][8];
    for (int ci = 0; ci < n_cols; ++ci) {
      const int v = cols[ci];
      double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int ri = 0; ri < n_rows; ++ri) {
        const int u = rows[ri];
        const double fuv = f[u * 8 + v];
        const double* bu = kBasis[static_cast<std::size_t>(u)].data();
        for (int i = 0; i < n_xs; ++i) acc[i] += bu[xs[i]] * fuv;
      }
      for (int i = 0; i < n_xs; ++i) t[ci][i] = acc[i];
    }
    for (int i = 0; i < n_xs; ++i) {
      double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int ci = 0; ci < n_cols; ++ci) {
        const double txv = t[ci][i];
        const double* bv = kBasis[static_cast<std::size_t>(cols[ci])].data();
        for (int y = 0; y < 8; ++y) acc[y] += txv * bv[y];
      }
      float* row = out + xs[i] * stride;
      for (int y = 0; y < 8; ++y) row[y] = static_cast<float>(acc[y]);
    }
    return;
  }
  // Column v of T = transpose(B) * F, as t[ci][x].
  double t[8][8];
  for (int ci = 0; ci < n_cols; ++ci) {
    const int v = cols[ci];
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int ri = 0; ri < n_rows; ++ri) {
      const int u = rows[ri];
      const double fuv = f[u * 8 + v];
      const double* bu = kBasis[static_cast<std::size_t>(u)].data();
      for (int x = 0; x < 8; ++x) acc[x] += bu[x] * fuv;
    }
    for (int x = 0; x < 8; ++x) t[ci][x] = acc[x];
  }
  // S = T * B, one output row x at a time.
  for (int x = 0; x < 8; ++x) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int ci = 0; ci < n_cols; ++ci) {
      const double txv = t[ci][x];
      const double* bv = kBasis[static_cast<std::size_t>(cols[ci])].data();
      for (int y = 0; y < 8; ++y) acc[y] += txv * bv[y];
    }
    float* row = out + x * stride;
    for (int y = 0; y < 8; ++y) row[y] = static_cast<float>(acc[y]);
  }
}

}  // namespace

int receive_extend_fast(FastBitReader& reader, int size) {
  if (size == 0) return 0;
  const int value = extend(reader.peek(size), size);
  reader.consume(size);
  return value;
}

void decode_block_fast(FastBitReader& reader, const FastLookupTable& dc_lookup,
                       const FastLookupTable& ac_lookup, std::array<int, 64>& coeffs_out) {
  decode_block_into(reader, FullLookup{dc_lookup.data()}, FullLookup{ac_lookup.data()},
                    [&](int k, int value) { coeffs_out[static_cast<std::size_t>(k)] = value; });
}

void inverse_dct(const std::array<double, 64>& f, std::array<float, 64>& samples,
                 unsigned sample_rows) {
  unsigned row_mask = 0;
  unsigned col_mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (f[static_cast<std::size_t>(i)] != 0.0) {
      row_mask |= 1u << (i >> 3);
      col_mask |= 1u << (i & 7);
    }
  }
  idct_masked(f.data(), row_mask, col_mask, samples.data(), 8, sample_rows & 0xFF);
}

namespace {

// Everything the MCU loop needs about one scan component, resolved once.
struct ScanPlane {
  const TwoLevelLookup* dc = nullptr;
  const TwoLevelLookup* ac = nullptr;
  const std::vector<std::uint16_t>* quant = nullptr;
  int h = 0;
  int v = 0;
  std::int64_t scale_x = 1;
  std::int64_t scale_y = 1;
  std::int64_t rows = 0;  // of the whole plane, whole MCUs
  std::int64_t cols = 0;
  std::int64_t first_row = 0;  // plane row held at the start of `samples`
  std::int64_t predictor = 0;
  std::vector<float> samples;
};

const char* const kRestartMessage =
    "decode_image_from_shift only supports scans with no restart markers";

// Round half to even, then clamp to 0..255, as 8 bits. Clamping to
// [-1, 256] first keeps the value where adding 1.5 * 2^23 rounds it in the
// default rounding mode, which is half to even, and changes no result.
inline std::uint8_t to_byte(float value) {
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23
  float v = std::min(std::max(value, -1.0f), 256.0f);
  v = (v + kRound) - kRound;
  return static_cast<std::uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
}

// One plane row enlarged across to the output width: a pointer into the
// plane when no enlargement is needed, else repetition into `scratch`.
const float* widened_row(const ScanPlane& p, std::int64_t y, std::int64_t width,
                         std::vector<float>& scratch) {
  const float* src = p.samples.data() + (y / p.scale_y - p.first_row) * p.cols;
  if (p.scale_x == 1) return src;
  for (std::int64_t x = 0; x < width; ++x) scratch[static_cast<std::size_t>(x)] = src[x / p.scale_x];
  return scratch.data();
}

// Level shift, colour conversion and rounding of output rows [y0, y1),
// in single precision, each value exactly as the formulas read; the loops
// are kept simple so that the compiler runs them four values at a time.
void convert_rows(const std::vector<ScanPlane>& planes, std::int64_t width, std::int64_t y0,
                  std::int64_t y1, std::uint8_t* out) {
  const auto w = static_cast<std::size_t>(width);
  std::vector<float> scratch_y(w), scratch_cb(w), scratch_cr(w);
  std::vector<std::uint8_t> r(w), g(w), b(w);
  for (std::int64_t y = y0; y < y1; ++y, out += width * 3) {
    const float* yrow = widened_row(planes[0], y, width, scratch_y);
    if (planes.size() != 3) {
      for (std::size_t x = 0; x < w; ++x) r[x] = to_byte(yrow[x] + 128.0f);
      for (std::size_t x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = r[x];
      continue;
    }
    const float* cbrow = widened_row(planes[1], y, width, scratch_cb);
    const float* crrow = widened_row(planes[2], y, width, scratch_cr);
    std::size_t x = 0;
#if defined(__SSE2__)
    // Four pixels at a time with the same single-precision operations; the
    // conversion to integers rounds half to even (the default MXCSR mode)
    // and the saturating packs clamp to 0..255, as to_byte does.
    const __m128 k128 = _mm_set1_ps(128.0f);
    const __m128 lo = _mm_set1_ps(-1.0f);
    const __m128 hi = _mm_set1_ps(256.0f);
    auto store4 = [&](__m128 v, std::uint8_t* dst) {
      const __m128i i32 = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(v, lo), hi));
      const __m128i i16 = _mm_packs_epi32(i32, i32);
      const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(i16, i16));
      std::memcpy(dst, &bytes, 4);
    };
    for (; x + 4 <= w; x += 4) {
      const __m128 lum = _mm_add_ps(_mm_loadu_ps(yrow + x), k128);
      const __m128 cb = _mm_sub_ps(_mm_add_ps(_mm_loadu_ps(cbrow + x), k128), k128);
      const __m128 cr = _mm_sub_ps(_mm_add_ps(_mm_loadu_ps(crrow + x), k128), k128);
      store4(_mm_add_ps(lum, _mm_mul_ps(_mm_set1_ps(1.402f), cr)), r.data() + x);
      store4(_mm_sub_ps(_mm_sub_ps(lum, _mm_mul_ps(_mm_set1_ps(0.344136f), cb)),
                        _mm_mul_ps(_mm_set1_ps(0.714136f), cr)),
             g.data() + x);
      store4(_mm_add_ps(lum, _mm_mul_ps(_mm_set1_ps(1.772f), cb)), b.data() + x);
    }
#endif
    for (; x < w; ++x) {
      const float lum = yrow[x] + 128.0f;
      const float cb = cbrow[x] + 128.0f;
      const float cr = crrow[x] + 128.0f;
      r[x] = to_byte(lum + 1.402f * (cr - 128.0f));
      g[x] = to_byte(lum - 0.344136f * (cb - 128.0f) - 0.714136f * (cr - 128.0f));
      b[x] = to_byte(lum + 1.772f * (cb - 128.0f));
    }
    for (std::size_t i = 0; i < w; ++i) {
      out[3 * i] = r[i];
      out[3 * i + 1] = g[i];
      out[3 * i + 2] = b[i];
    }
  }
}

}  // namespace
}  // namespace detail

Image decode_image_from_shift(ByteView header, ByteView tail_bytes, const detail::JpegLayout* layout) {
  using namespace detail;
  std::optional<JpegLayout> own;
  if (layout == nullptr) {
    own.emplace(header);
    layout = &*own;
  }
  const JpegLayout& lay = *layout;
  if (lay.restart_interval != 0) throw std::invalid_argument(kRestartMessage);
  if (!lay.scan_components) throw std::out_of_range("header has no scan header");
  const auto& scan = *lay.scan_components;
  if (scan.empty()) throw std::out_of_range("scan header lists no components");

  const std::int64_t width = lay.width;
  const std::int64_t height = lay.height;
  const std::int64_t mcu_height = 8 * std::int64_t{lay.v_max};
  const std::int64_t padded_cols = lay.mcus_per_line * 8 * lay.h_max;
  const std::int64_t padded_rows = lay.mcu_lines * mcu_height;

  // One front table per distinct lookup table of the scan.
  std::vector<std::unique_ptr<TwoLevelLookup>> lookups;
  auto lookup_for = [&](const FastLookupTable& table) -> const TwoLevelLookup& {
    for (const auto& l : lookups)
      if (l->full == table.data()) return *l;
    lookups.push_back(std::make_unique<TwoLevelLookup>(table));
    return *lookups.back();
  };

  std::vector<ScanPlane> planes(scan.size());
  std::int64_t blocks_per_mcu = 0;
  bool banded = true;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    const FrameComponent& fc = lay.by_id.at(scan[i].selector);
    ScanPlane& p = planes[i];
    p.dc = &lookup_for(lay.dc_lookup.at(scan[i].dc_table));
    p.ac = &lookup_for(lay.ac_lookup.at(scan[i].ac_table));
    p.quant = &lay.dqt.at(fc.tq);
    p.h = fc.h;
    p.v = fc.v;
    if (p.h == 0 || p.v == 0) {
      throw HeaderParseError("a scan component with a zero sampling factor has no pixels");
    }
    p.scale_x = lay.h_max / p.h;
    p.scale_y = lay.v_max / p.v;
    p.cols = padded_cols / p.scale_x;
    p.rows = padded_rows / p.scale_y;
    // Factors that do not divide the largest ones leave an enlarged plane
    // smaller than the picture; there is nothing sound to show there.
    if (p.cols * p.scale_x < width || p.rows * p.scale_y < height) {
      throw HeaderParseError("sampling factors do not tile the frame");
    }
    // When they do divide, MCU row m holds exactly the plane rows that
    // output rows of MCU row m enlarge, so one band per component suffices.
    if (lay.h_max % p.h != 0 || lay.v_max % p.v != 0) banded = false;
    blocks_per_mcu += std::int64_t{p.h} * p.v;
  }

  // A hostile or mismatched header may declare up to 65,535 x 65,535
  // pixels; refuse, before allocating anything, a frame whose picture and
  // sample planes would not fit the engine's decode budget.
  const std::int64_t row_bytes = width * 3;
  std::int64_t needed = row_bytes * height;
  for (const ScanPlane& p : planes)
    needed += static_cast<std::int64_t>(sizeof(float)) * p.cols * (banded ? 8 * p.v : p.rows);
  if (needed > MAX_DECODE_BYTES) {
    throw RepairError("a decoded picture of " + format_thousands(width) + " x " +
                      format_thousands(height) + " pixels needs " + format_thousands(needed) +
                      " bytes, more than the " + format_thousands(MAX_DECODE_BYTES) +
                      " bytes allowed");
  }

  const Bytes clean = destuff_no_restart(tail_bytes);
  FastBitReader reader(clean);

  // Every block takes at least two bits (a DC and an AC code), so a frame
  // whose blocks cannot fit in the data is bound to fail: its buffers grow
  // as MCU rows complete instead of being allocated whole up front.
  const std::int64_t available_bits =
      8 * (static_cast<std::int64_t>(clean.size()) + FastBitReader::MAX_PADDING_BYTES);
  const bool plausible =
      lay.total_mcus <= available_bits / 2 / std::max<std::int64_t>(blocks_per_mcu, 1);

  Image image;
  image.width = lay.width;
  image.height = lay.height;
  image.channels = 3;
  if (banded) {
    for (ScanPlane& p : planes) p.samples.resize(static_cast<std::size_t>(8 * p.v * p.cols));
    if (plausible) image.pixels.reserve(static_cast<std::size_t>(row_bytes * height));
  } else if (plausible) {
    for (ScanPlane& p : planes) p.samples.reserve(static_cast<std::size_t>(p.rows * p.cols));
  }

  std::array<double, 64> f{};
  std::array<int, 64> written{};  // natural positions set in `f`
  for (std::int64_t mcu_row = 0; mcu_row < lay.mcu_lines; ++mcu_row) {
    for (ScanPlane& p : planes) {
      if (banded) {
        p.first_row = mcu_row * 8 * p.v;
      } else {
        const std::int64_t rows_now = std::min(p.rows, (mcu_row + 1) * p.v * 8);
        p.samples.resize(static_cast<std::size_t>(rows_now * p.cols));
      }
    }
    for (std::int64_t mcu_col = 0; mcu_col < lay.mcus_per_line; ++mcu_col) {
      for (ScanPlane& p : planes) {
        const std::uint16_t* q = p.quant->data();
        const std::size_t q_size = p.quant->size();
        for (int by = 0; by < p.v; ++by) {
          for (int bx = 0; bx < p.h; ++bx) {
            int n_written = 0;
            unsigned row_mask = 1;
            unsigned col_mask = 1;
            decode_block_into(reader, *p.dc, *p.ac, [&](int k, int value) {
              if (k == 0) {
                p.predictor += value;
                if (q_size == 0) throw std::out_of_range("quantization table is missing values");
                f[0] = static_cast<double>(p.predictor * q[0]);
                return;
              }
              if (value == 0) return;
              if (static_cast<std::size_t>(k) >= q_size) {
                throw std::out_of_range("quantization table is missing values");
              }
              const int natural = ZIGZAG[static_cast<std::size_t>(k)];
              f[static_cast<std::size_t>(natural)] = static_cast<double>(value * static_cast<std::int64_t>(q[k]));
              written[static_cast<std::size_t>(n_written++)] = natural;
              row_mask |= 1u << (natural >> 3);
              col_mask |= 1u << (natural & 7);
            });
            const std::int64_t top = (mcu_row * p.v + by) * 8 - p.first_row;
            const std::int64_t left = (mcu_col * p.h + bx) * 8;
            idct_masked(f.data(), row_mask, col_mask, p.samples.data() + top * p.cols + left, p.cols);
            for (int i = 0; i < n_written; ++i) f[static_cast<std::size_t>(written[static_cast<std::size_t>(i)])] = 0.0;
          }
        }
      }
    }
    if (banded) {
      const std::int64_t y0 = mcu_row * mcu_height;
      const std::int64_t y1 = std::min(height, y0 + mcu_height);
      if (y0 < y1) {
        image.pixels.resize(static_cast<std::size_t>(y1 * row_bytes));
        convert_rows(planes, width, y0, y1, image.pixels.data() + y0 * row_bytes);
      }
    }
  }

  if (!banded) {
    image.pixels.resize(static_cast<std::size_t>(height * row_bytes));
    convert_rows(planes, width, 0, height, image.pixels.data());
  }
  // A frame of zero width still reports its rows.
  image.pixels.resize(static_cast<std::size_t>(height * row_bytes));
  return image;
}

namespace detail {

struct BlockDecoder::Tables {
  TwoLevelLookup dc;
  TwoLevelLookup ac;
};

BlockDecoder::BlockDecoder(const FastLookupTable& dc_lookup, const FastLookupTable& ac_lookup)
    : tables_(std::make_unique<Tables>(Tables{TwoLevelLookup(dc_lookup), TwoLevelLookup(ac_lookup)})) {}
BlockDecoder::~BlockDecoder() = default;
BlockDecoder::BlockDecoder(BlockDecoder&&) noexcept = default;
BlockDecoder& BlockDecoder::operator=(BlockDecoder&&) noexcept = default;

int BlockDecoder::decode(FastBitReader& reader, std::int16_t* natural) const {
  int dc = 0;
  decode_block_into(reader, tables_->dc, tables_->ac, [&](int k, int value) {
    if (k == 0) {
      dc = value;
    } else {
      natural[ZIGZAG[static_cast<std::size_t>(k)]] = static_cast<std::int16_t>(value);
    }
  });
  return dc;
}

void BlockDecoder::skip(FastBitReader& reader) const {
  decode_block_into(reader, tables_->dc, tables_->ac, [](int, int) {});
}

}  // namespace detail
}  // namespace jpeg_repair
