// libjpeg-turbo wrapper: in-memory decode in strict or lenient mode, top-rows
// decode, and the two encoders.
//
// libjpeg reports errors through its error manager, whose error_exit must not
// return. The bridge here is the classic one: a struct with jpeg_error_mgr
// first and a jmp_buf, error_exit formats the message and longjmps back. Each
// function that calls setjmp holds only plain values in its frame (everything
// it writes lives in a job struct set up by its caller), so a longjmp never
// skips a destructor; each job attaches the bridge when it is made and
// releases its libjpeg object when it goes, in the caller's frame. Warnings
// go through emit_message: strict mode turns libjpeg's "data ran out"
// warning into a failure, every other warning is damage that libjpeg
// repaired itself. output_message is silenced.
#include "jpeg_repair/codec.hpp"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>

namespace jpeg_repair {

namespace {

// Rows handed to libjpeg per read or write call.
constexpr int ROW_BATCH = 16;

// Decoded rows below a codec error are filled with this value, the same
// mid-grey libjpeg gives blocks it could not decode, so they come out flat.
constexpr std::uint8_t FLAT_FILL = 128;

// Memory libjpeg may take for its own buffers; a progressive picture keeps
// every coefficient in memory (128 bytes per 8x8 block).
constexpr std::int64_t MAX_CODEC_MEMORY = 2 * MAX_DECODE_BYTES + (std::int64_t{64} << 20);

struct ErrorBridge {
  jpeg_error_mgr pub;  // must stay first: libjpeg hands back a pointer to it
  std::jmp_buf jump;
  bool strict = false;
  bool ran_out = false;
  char message[JMSG_LENGTH_MAX] = {};
};

ErrorBridge* bridge_of(j_common_ptr cinfo) { return reinterpret_cast<ErrorBridge*>(cinfo->err); }

[[noreturn]] void bridge_error_exit(j_common_ptr cinfo) {
  ErrorBridge* bridge = bridge_of(cinfo);
  (*cinfo->err->format_message)(cinfo, bridge->message);
  std::longjmp(bridge->jump, 1);
}

void bridge_emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level >= 0) return;  // trace output
  ErrorBridge* bridge = bridge_of(cinfo);
  ++cinfo->err->num_warnings;
  // The memory source answers running out of data with this warning and a
  // fake EOI; lenient decoding goes on with the rest of the picture flat.
  if (cinfo->err->msg_code == JWRN_JPEG_EOF) {
    bridge->ran_out = true;
    if (bridge->strict) {
      std::snprintf(bridge->message, sizeof bridge->message,
                    "the data ends before the last row of the picture");
      std::longjmp(bridge->jump, 1);
    }
  }
}

void bridge_output_message(j_common_ptr) {}

// Works for both libjpeg objects: each has its error manager pointer.
template <typename Cinfo>
void install_bridge(ErrorBridge& bridge, Cinfo& cinfo, bool strict) {
  jpeg_std_error(&bridge.pub);
  bridge.pub.error_exit = bridge_error_exit;
  bridge.pub.emit_message = bridge_emit_message;
  bridge.pub.output_message = bridge_output_message;
  bridge.strict = strict;
  cinfo.err = &bridge.pub;
}

// ---- Decoding --------------------------------------------------------------

// Destroying a decompressor that was never created (or whose creation
// failed) is harmless: the struct starts zeroed.
struct DecodeJob {
  DecodeJob(ByteView bytes, DecodeMode mode) : data(bytes) {
    install_bridge(err, cinfo, mode == DecodeMode::strict);
  }
  ~DecodeJob() { jpeg_destroy_decompress(&cinfo); }
  DecodeJob(const DecodeJob&) = delete;
  DecodeJob& operator=(const DecodeJob&) = delete;

  // Reads the marker segments up to the first SOS. Only from a function
  // that has set err.jump.
  void read_header() {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
  }

  ErrorBridge err;
  jpeg_decompress_struct cinfo{};
  ByteView data;
  bool cmyk = false;
  bool inverted_cmyk = false;
  int out_channels = 0;
  JDIMENSION rows_wanted = 0;
  JDIMENSION rows_done = 0;
  std::uint8_t* pixels = nullptr;          // rows_wanted rows of output
  std::uint8_t* cmyk_row = nullptr;        // one row of 4-channel samples
  JSAMPROW row_pointers[ROW_BATCH] = {};
};

// Reads the marker segments up to the first SOS and chooses the output
// colour space. False when the data cannot be opened.
bool open_for_decode(DecodeJob& job, DecodeOutput output) {
  if (setjmp(job.err.jump)) return false;
  job.read_header();
  const bool luma = output == DecodeOutput::grey && job.cinfo.jpeg_color_space == JCS_YCbCr;
  switch (luma ? JCS_GRAYSCALE : job.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      job.cinfo.out_color_space = JCS_GRAYSCALE;
      job.out_channels = 1;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      job.cinfo.out_color_space = JCS_CMYK;
      job.cmyk = true;
      // Adobe applications store CMYK inverted (0 = full ink).
      job.inverted_cmyk = job.cinfo.saw_Adobe_marker != 0;
      job.out_channels = 3;
      break;
    default:
      job.cinfo.out_color_space = JCS_RGB;
      job.out_channels = 3;
      break;
  }
  jpeg_calc_output_dimensions(&job.cinfo);
  job.cinfo.mem->max_memory_to_use = static_cast<long>(MAX_CODEC_MEMORY);
  return true;
}

void cmyk_row_to_rgb(const std::uint8_t* in, std::uint8_t* out, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, in += 4, out += 3) {
    unsigned k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<std::uint8_t>((ink * k + 127u) / 255u);
    }
  }
}

// Decodes rows_wanted rows into job.pixels. False on a codec error (or, in
// strict mode, when the data ran out); job.rows_done counts the rows that
// were complete before it.
bool decode_rows(DecodeJob& job) {
  if (setjmp(job.err.jump)) return false;
  jpeg_start_decompress(&job.cinfo);
  const std::size_t stride = static_cast<std::size_t>(job.cinfo.output_width) *
                             static_cast<std::size_t>(job.out_channels);
  while (job.rows_done < job.rows_wanted) {
    if (job.cmyk) {
      job.row_pointers[0] = job.cmyk_row;
      if (jpeg_read_scanlines(&job.cinfo, job.row_pointers, 1) != 1) return false;
      cmyk_row_to_rgb(job.cmyk_row, job.pixels + job.rows_done * stride, job.cinfo.output_width,
                      job.inverted_cmyk);
      ++job.rows_done;
      continue;
    }
    JDIMENSION batch = job.rows_wanted - job.rows_done;
    if (batch > ROW_BATCH) batch = ROW_BATCH;
    for (JDIMENSION i = 0; i < batch; ++i)
      job.row_pointers[i] = job.pixels + (job.rows_done + i) * stride;
    const JDIMENSION got = jpeg_read_scanlines(&job.cinfo, job.row_pointers, batch);
    if (got == 0) return false;  // cannot happen with a memory source
    job.rows_done += got;
  }
  return true;
}

std::string describe_size(std::int64_t width, std::int64_t height) {
  return format_thousands(width) + " x " + format_thousands(height);
}

DecodeOutcome decode_impl(ByteView data, DecodeMode mode, int max_rows, DecodeOutput output) {
  DecodeJob job(data, mode);
  if (data.empty()) return {std::nullopt, "cannot open the JPEG data: it is empty"};

  if (!open_for_decode(job, output))
    return {std::nullopt, std::string("cannot open the JPEG data: ") + job.err.message};

  const std::int64_t width = job.cinfo.output_width;
  const std::int64_t height = job.cinfo.output_height;
  if (width <= 0 || height <= 0 || width > MAX_JPEG_DIMENSION || height > MAX_JPEG_DIMENSION)
    return {std::nullopt, "cannot decode a picture of " + describe_size(width, height) + " pixels"};
  const std::int64_t rows = (max_rows > 0 && max_rows < height) ? max_rows : height;
  const std::int64_t bytes = width * rows * job.out_channels;
  if (bytes > MAX_DECODE_BYTES)
    return {std::nullopt, "a decoded picture of " + describe_size(width, rows) + " pixels needs " +
                              format_thousands(bytes) + " bytes, more than the " +
                              format_thousands(MAX_DECODE_BYTES) + " bytes allowed"};

  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(rows);
  image.channels = job.out_channels;
  image.pixels.resize(static_cast<std::size_t>(bytes));
  std::vector<std::uint8_t> cmyk_row;
  if (job.cmyk) cmyk_row.resize(static_cast<std::size_t>(width) * 4);
  job.pixels = image.pixels.data();
  job.cmyk_row = cmyk_row.data();
  job.rows_wanted = static_cast<JDIMENSION>(rows);

  if (!decode_rows(job)) {
    if (mode == DecodeMode::strict)
      return {std::nullopt, std::string("cannot decode the JPEG data: ") + job.err.message};
    // Lenient: keep the rows decoded before the error, the rest flat.
    const std::size_t done = static_cast<std::size_t>(job.rows_done) *
                             static_cast<std::size_t>(image.stride());
    std::memset(image.pixels.data() + done, FLAT_FILL, image.pixels.size() - done);
  }
  // The job destroys the decompressor; whatever libjpeg has not read yet
  // (the rest of the scan, trailing data) is simply dropped.
  return {std::move(image), {}};
}

// ---- Encoding --------------------------------------------------------------

// The part every encode shares: the bridge (strict: an encode has no
// lenient mode), the compressor and libjpeg's memory destination.
struct CompressJob {
  CompressJob() { install_bridge(err, cinfo, true); }
  ~CompressJob() {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
  CompressJob(const CompressJob&) = delete;
  CompressJob& operator=(const CompressJob&) = delete;

  // Only from a function that has set err.jump.
  void create() {
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &out_size);
  }
  // The first `kept` bytes of the output, or CodecError with libjpeg's
  // message when the encode failed.
  Bytes result(bool done) const {
    if (!done) throw CodecError(std::string("JPEG encoding failed: ") + err.message);
    return Bytes(out, out + kept);
  }

  ErrorBridge err;
  jpeg_compress_struct cinfo{};
  unsigned char* out = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long out_size = 0;
  std::size_t kept = 0;  // what the encode keeps of the output
};

struct EncodeJob : CompressJob {
  // Source rows: either a whole image or one row reused for every line.
  const std::uint8_t* source = nullptr;
  std::size_t stride = 0;
  bool reuse_row = false;
  bool stop_after_headers = false;
  // Settings.
  int width = 0;
  int height = 0;
  int channels = 0;
  int quality = 95;
  bool custom = false;  // black placeholder settings below apply
  int subsampling_code = 0;
  bool progressive = false;
  JSAMPROW row_pointers[ROW_BATCH] = {};
};

bool run_encode(EncodeJob& job) {
  if (setjmp(job.err.jump)) return false;
  job.create();
  job.cinfo.image_width = static_cast<JDIMENSION>(job.width);
  job.cinfo.image_height = static_cast<JDIMENSION>(job.height);
  job.cinfo.input_components = job.channels;
  job.cinfo.in_color_space = job.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&job.cinfo);
  job.cinfo.mem->max_memory_to_use = static_cast<long>(MAX_CODEC_MEMORY);
  jpeg_set_quality(&job.cinfo, job.quality, TRUE);
  if (job.custom) {
    // Without optimisation a baseline encode uses the typical tables of
    // T.81 Annex K; libjpeg fits the tables of a progressive encode to the
    // picture whatever this flag says.
    job.cinfo.optimize_coding = FALSE;
    static constexpr int h_factor[3] = {1, 2, 2};
    static constexpr int v_factor[3] = {1, 1, 2};
    job.cinfo.comp_info[0].h_samp_factor = h_factor[job.subsampling_code];
    job.cinfo.comp_info[0].v_samp_factor = v_factor[job.subsampling_code];
    for (int c = 1; c < 3; ++c) {
      job.cinfo.comp_info[c].h_samp_factor = 1;
      job.cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (job.progressive) jpeg_simple_progression(&job.cinfo);
  }
  jpeg_start_compress(&job.cinfo, TRUE);
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    JDIMENSION batch = job.cinfo.image_height - job.cinfo.next_scanline;
    if (batch > ROW_BATCH) batch = ROW_BATCH;
    // A baseline encode (tables not fitted) writes its headers with the
    // first row, so a header-only run stops after one row.
    const bool headers_only = job.stop_after_headers && !job.cinfo.optimize_coding;
    if (headers_only) batch = 1;
    for (JDIMENSION i = 0; i < batch; ++i) {
      const std::size_t y = job.reuse_row ? 0 : job.cinfo.next_scanline + i;
      job.row_pointers[i] = const_cast<JSAMPROW>(job.source + y * job.stride);
    }
    jpeg_write_scanlines(&job.cinfo, job.row_pointers, batch);
    if (headers_only) {
      // Nothing written later in the file changes those headers.
      job.kept = static_cast<std::size_t>(job.cinfo.dest->next_output_byte - job.out);
      return true;
    }
  }
  jpeg_finish_compress(&job.cinfo);
  job.kept = job.out_size;
  return true;
}

Bytes encode_impl(EncodeJob& job) { return job.result(run_encode(job)); }

void check_encode_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0)
    throw CodecError("cannot encode a picture of " + describe_size(width, height) + " pixels");
  if (width > MAX_JPEG_DIMENSION || height > MAX_JPEG_DIMENSION)
    throw CodecError("a JPEG picture can be at most " + format_thousands(MAX_JPEG_DIMENSION) +
                     " pixels wide and high; " + describe_size(width, height) + " is too large");
}

Bytes encode_black(int width, int height, int quality, int subsampling_code, bool progressive,
                   bool stop_after_headers) {
  check_encode_size(width, height);
  if (subsampling_code < 0 || subsampling_code > 2)
    throw CodecError("unknown subsampling code " + std::to_string(subsampling_code));
  if (progressive) {
    // libjpeg keeps every coefficient of a progressive picture in memory.
    const int h = subsampling_code == 0 ? 1 : 2;
    const int v = subsampling_code == 2 ? 2 : 1;
    const std::int64_t mcus = ((width + 8 * h - 1) / (8 * h)) *
                              static_cast<std::int64_t>((height + 8 * v - 1) / (8 * v));
    const std::int64_t need = mcus * (h * v + 2) * 128;
    if (need > MAX_CODEC_MEMORY)
      throw CodecError("a progressive JPEG of " + describe_size(width, height) + " pixels needs " +
                       format_thousands(need) + " bytes of codec memory, more than the " +
                       format_thousands(MAX_CODEC_MEMORY) + " bytes allowed");
  }
  const std::vector<std::uint8_t> black_row(static_cast<std::size_t>(width) * 3, 0);
  EncodeJob job;
  job.source = black_row.data();
  job.stride = black_row.size();
  job.reuse_row = true;
  job.stop_after_headers = stop_after_headers;
  job.width = width;
  job.height = height;
  job.channels = 3;
  job.quality = quality;
  job.custom = true;
  job.subsampling_code = subsampling_code;
  job.progressive = progressive;
  return encode_impl(job);
}

}  // namespace

namespace {
std::atomic<std::int64_t> g_decode_count{0};
}  // namespace

std::int64_t detail::decode_count() noexcept { return g_decode_count.load(std::memory_order_relaxed); }

DecodeOutcome decode_jpeg(ByteView data, DecodeMode mode, int max_rows, DecodeOutput output) noexcept {
  g_decode_count.fetch_add(1, std::memory_order_relaxed);
  try {
    return decode_impl(data, mode, max_rows, output);
  } catch (const std::bad_alloc&) {
    return {std::nullopt, "out of memory while decoding"};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

namespace {
bool read_size(DecodeJob& job) {
  if (setjmp(job.err.jump)) return false;
  job.read_header();
  return true;
}
}  // namespace

std::optional<std::pair<int, int>> read_jpeg_size(ByteView data) noexcept {
  if (data.empty()) return std::nullopt;
  DecodeJob job(data, DecodeMode::lenient);
  if (!read_size(job)) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(job.cinfo.image_width),
                             static_cast<int>(job.cinfo.image_height)};
}

Bytes encode_jpeg(const Image& image, int quality) {
  if (image.channels != 1 && image.channels != 3)
    throw CodecError("cannot encode a picture with " + std::to_string(image.channels) +
                     " channels");
  check_encode_size(image.width, image.height);
  if (static_cast<std::int64_t>(image.pixels.size()) < image.stride() * image.height)
    throw CodecError("the picture's pixel buffer is shorter than its size");
  EncodeJob job;
  job.source = image.pixels.data();
  job.stride = static_cast<std::size_t>(image.stride());
  job.width = image.width;
  job.height = image.height;
  job.channels = image.channels;
  job.quality = quality;
  return encode_impl(job);
}

Bytes encode_black_jpeg(int width, int height, int quality, int subsampling_code,
                        bool progressive) {
  return encode_black(width, height, quality, subsampling_code, progressive, false);
}

Bytes encode_black_jpeg_header(int width, int height, int quality, int subsampling_code,
                               bool progressive) {
  return encode_black(width, height, quality, subsampling_code, progressive, true);
}

// ---- Coefficient-level encoding --------------------------------------------

namespace {

struct CoefficientJob : CompressJob {
  const CoefficientImage* image = nullptr;
  // Block grid of each component as libjpeg sizes it (whole MCUs).
  JDIMENSION grid_wide[MAX_COMPONENTS] = {};
  JDIMENSION grid_high[MAX_COMPONENTS] = {};
  jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};
};

bool run_coefficient_encode(CoefficientJob& job) {
  if (setjmp(job.err.jump)) return false;
  job.create();
  const CoefficientImage& image = *job.image;
  const int count = static_cast<int>(image.components.size());
  job.cinfo.image_width = static_cast<JDIMENSION>(image.width);
  job.cinfo.image_height = static_cast<JDIMENSION>(image.height);
  job.cinfo.input_components = count;
  job.cinfo.in_color_space = count == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_set_defaults(&job.cinfo);
  job.cinfo.mem->max_memory_to_use = static_cast<long>(MAX_CODEC_MEMORY);
  job.cinfo.optimize_coding = FALSE;
  for (int c = 0; c < count; ++c) {
    const CoefficientComponent& source = image.components[static_cast<std::size_t>(c)];
    jpeg_component_info* comp = &job.cinfo.comp_info[c];
    comp->h_samp_factor = source.h;
    comp->v_samp_factor = source.v;
    // One table per component: the coefficients are only right with the
    // very steps they were quantised with.
    comp->quant_tbl_no = c;
    JQUANT_TBL* table = jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(&job.cinfo));
    for (int i = 0; i < DCTSIZE2; ++i) table->quantval[i] = source.quant[static_cast<std::size_t>(i)];
    table->sent_table = FALSE;
    job.cinfo.quant_tbl_ptrs[c] = table;
    job.arrays[c] = (*job.cinfo.mem->request_virt_barray)(
        reinterpret_cast<j_common_ptr>(&job.cinfo), JPOOL_IMAGE, FALSE, job.grid_wide[c],
        job.grid_high[c], static_cast<JDIMENSION>(source.v));
  }
  jpeg_write_coefficients(&job.cinfo, job.arrays);
  for (int c = 0; c < count; ++c) {
    const CoefficientComponent& source = image.components[static_cast<std::size_t>(c)];
    const JDIMENSION wide = job.grid_wide[c];
    const JDIMENSION copy_wide = static_cast<std::int64_t>(wide) < source.blocks_wide
                                     ? wide
                                     : static_cast<JDIMENSION>(source.blocks_wide);
    for (JDIMENSION row = 0; row < job.grid_high[c]; ++row) {
      JBLOCKARRAY rows = (*job.cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&job.cinfo), job.arrays[c], row, 1, TRUE);
      JBLOCKROW blocks = rows[0];
      if (static_cast<std::int64_t>(row) >= source.blocks_high || copy_wide < wide)
        std::memset(blocks, 0, sizeof(JBLOCK) * wide);
      if (static_cast<std::int64_t>(row) >= source.blocks_high) continue;
      const std::int16_t* from =
          source.coefficients.data() + static_cast<std::size_t>(row) *
                                           static_cast<std::size_t>(source.blocks_wide) * 64;
      static_assert(sizeof(JCOEF) == sizeof(std::int16_t), "JCOEF is libjpeg's 16-bit coefficient");
      std::memcpy(blocks, from, sizeof(JBLOCK) * copy_wide);
    }
  }
  jpeg_finish_compress(&job.cinfo);
  job.kept = job.out_size;
  return true;
}

}  // namespace

Bytes encode_coefficients(const CoefficientImage& image) {
  check_encode_size(image.width, image.height);
  const std::size_t count = image.components.size();
  if (count != 1 && count != 3)
    throw CodecError("cannot encode coefficients of " + std::to_string(count) + " components");
  int h_max = 0;
  int v_max = 0;
  for (const CoefficientComponent& comp : image.components) {
    if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4)
      throw CodecError("sampling factors must lie between 1 and 4");
    if (comp.h > h_max) h_max = comp.h;
    if (comp.v > v_max) v_max = comp.v;
    if (comp.blocks_wide < 0 || comp.blocks_high < 0 ||
        static_cast<std::int64_t>(comp.coefficients.size()) !=
            comp.blocks_wide * comp.blocks_high * 64)
      throw CodecError("the coefficient buffer does not match its block grid");
    for (std::uint16_t step : comp.quant)
      if (step == 0) throw CodecError("a quantisation step of 0 cannot be written");
  }
  CoefficientJob job;
  job.image = &image;
  std::int64_t blocks = 0;
  for (std::size_t c = 0; c < count; ++c) {
    const CoefficientComponent& comp = image.components[c];
    // libjpeg's own sizing: the component's blocks, rounded up to whole MCUs.
    const std::int64_t samples_wide = (std::int64_t{image.width} * comp.h + h_max - 1) / h_max;
    const std::int64_t samples_high = (std::int64_t{image.height} * comp.v + v_max - 1) / v_max;
    const std::int64_t wide = ((samples_wide + 7) / 8 + comp.h - 1) / comp.h * comp.h;
    const std::int64_t high = ((samples_high + 7) / 8 + comp.v - 1) / comp.v * comp.v;
    job.grid_wide[c] = static_cast<JDIMENSION>(wide);
    job.grid_high[c] = static_cast<JDIMENSION>(high);
    blocks += wide * high;
  }
  if (blocks * static_cast<std::int64_t>(sizeof(JBLOCK)) > MAX_CODEC_MEMORY)
    throw CodecError("the coefficients of " + describe_size(image.width, image.height) +
                     " pixels need more codec memory than the " +
                     format_thousands(MAX_CODEC_MEMORY) + " bytes allowed");
  return job.result(run_coefficient_encode(job));
}

}  // namespace jpeg_repair
