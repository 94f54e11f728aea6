// Tests of tail recovery: real photos whose first bytes were encrypted in
// place, recovered from the scan data behind the damage and written from
// the decoded coefficients. The output is read back with libjpeg-turbo's
// coefficient interface and compared block by block with the intact photo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"
#include "jpeg_repair/strategies.hpp"
#include "jpeg_repair/validation.hpp"
#include "support/fixtures.hpp"

namespace {

using jpeg_repair::ByteView;
using jpeg_repair::Bytes;
namespace detail = jpeg_repair::detail;
namespace kt = korvel_test;

// ---- Reading coefficients back ------------------------------------------------

struct ComponentBlocks {
  int h = 0;
  int v = 0;
  int quant0 = 0;
  std::int64_t wide = 0;  // the component's own blocks (no MCU padding)
  std::int64_t high = 0;
  std::vector<std::int16_t> coefficients;  // natural order
  const std::int16_t* block(std::int64_t row, std::int64_t col) const {
    return coefficients.data() + static_cast<std::size_t>((row * wide + col) * 64);
  }
};

struct Coefficients {
  int width = 0;
  int height = 0;
  std::vector<ComponentBlocks> components;
};

struct ReadError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void read_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ReadError*>(cinfo->err)->jump, 1);
}

struct ReadJob {
  ReadError err;
  jpeg_decompress_struct cinfo{};
  const Bytes* data = nullptr;
  Coefficients* out = nullptr;
};

bool run_read(ReadJob& job) {
  if (setjmp(job.err.jump)) return false;
  jpeg_create_decompress(&job.cinfo);
  jpeg_mem_src(&job.cinfo, job.data->data(), static_cast<unsigned long>(job.data->size()));
  jpeg_read_header(&job.cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&job.cinfo);
  job.out->width = static_cast<int>(job.cinfo.image_width);
  job.out->height = static_cast<int>(job.cinfo.image_height);
  job.out->components.resize(static_cast<std::size_t>(job.cinfo.num_components));
  for (int c = 0; c < job.cinfo.num_components; ++c) {
    const jpeg_component_info& comp = job.cinfo.comp_info[c];
    ComponentBlocks& blocks = job.out->components[static_cast<std::size_t>(c)];
    blocks.h = comp.h_samp_factor;
    blocks.v = comp.v_samp_factor;
    blocks.quant0 = comp.quant_table ? comp.quant_table->quantval[0] : 0;
    blocks.wide = comp.width_in_blocks;
    blocks.high = comp.height_in_blocks;
    blocks.coefficients.resize(static_cast<std::size_t>(blocks.wide * blocks.high * 64));
    for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
      JBLOCKARRAY rows = (*job.cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&job.cinfo), arrays[c], row, 1, FALSE);
      for (JDIMENSION col = 0; col < comp.width_in_blocks; ++col)
        for (int i = 0; i < 64; ++i)
          blocks.coefficients[(static_cast<std::size_t>(row) * comp.width_in_blocks + col) * 64 +
                              static_cast<std::size_t>(i)] = rows[0][col][i];
    }
  }
  jpeg_finish_decompress(&job.cinfo);
  return true;
}

std::optional<Coefficients> read_coefficients(const Bytes& data) {
  Coefficients out;
  ReadJob job;
  job.data = &data;
  job.out = &out;
  jpeg_std_error(&job.err.pub);
  job.err.pub.error_exit = read_error_exit;
  job.cinfo.err = &job.err.pub;
  const bool ok = run_read(job);
  jpeg_destroy_decompress(&job.cinfo);
  if (!ok) return std::nullopt;
  return out;
}

// ---- Facts of the intact photo ----------------------------------------------

Bytes header_of(const std::string& name) {
  const Bytes photo = kt::read_photo(name);
  return Bytes(photo.begin(), photo.begin() + kt::photo(name).sos_end);
}

// Index of the first MCU of the intact scan that begins at or after `damage`
// bytes into the file: the first one whose data survives whole.
std::int64_t first_intact_mcu(const std::string& name, std::int64_t damage) {
  const Bytes photo = kt::read_photo(name);
  const std::int64_t sos_end = kt::photo(name).sos_end;
  const detail::JpegLayout layout(header_of(name));
  if (layout.restart_interval > 0) {
    // The first restart marker at or after the damage's end.
    std::int64_t interval = 0;
    for (std::int64_t i = sos_end; i + 1 < static_cast<std::int64_t>(photo.size()); ++i) {
      if (photo[static_cast<std::size_t>(i)] != 0xFF) continue;
      const std::uint8_t code = photo[static_cast<std::size_t>(i + 1)];
      if (code == 0xD9) break;
      if (code < 0xD0 || code > 0xD7) continue;
      ++interval;
      if (i >= damage) return interval * layout.restart_interval;
    }
    return layout.total_mcus;
  }
  const Bytes clean = detail::destuff_no_restart(ByteView(photo).subspan(static_cast<std::size_t>(sos_end)));
  std::vector<std::int64_t> raw(clean.size());
  std::int64_t r = sos_end;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    raw[i] = r;
    r += photo[static_cast<std::size_t>(r)] == 0xFF ? 2 : 1;
  }
  detail::FastBitReader reader(clean);
  std::array<int, 64> coeffs{};
  for (std::int64_t m = 0; m < layout.total_mcus; ++m) {
    const std::uint64_t bit = reader.bits_consumed();
    if (raw[static_cast<std::size_t>(bit / 8)] >= damage) return m;
    for (const auto& sc : *layout.scan_components) {
      const auto& fc = layout.by_id.at(sc.selector);
      for (int b = 0; b < fc.h * fc.v; ++b)
        detail::decode_block_fast(reader, layout.dc_lookup.at(sc.dc_table),
                                  layout.ac_lookup.at(sc.ac_table), coeffs);
    }
  }
  return layout.total_mcus;
}

double psnr_rows(const jpeg_repair::Image& a, const jpeg_repair::Image& b, int first_row) {
  double sum = 0;
  std::int64_t count = 0;
  for (int y = first_row; y < a.height; ++y) {
    for (std::int64_t x = 0; x < a.stride(); ++x) {
      const std::size_t i = static_cast<std::size_t>(y * a.stride() + x);
      const double d = double(a.pixels[i]) - double(b.pixels[i]);
      sum += d * d;
      ++count;
    }
  }
  if (count == 0 || sum == 0) return INFINITY;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(count)));
}

bool identify_available() {
  static const bool available = std::system("identify -version > /dev/null 2>&1") == 0;
  return available;
}

// Width and height as ImageMagick reads the file, or empty.
std::string identify_size(const std::filesystem::path& path) {
  const std::string command = "identify -format '%w %h' '" + path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char buffer[128] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// ---- Recovered photos ------------------------------------------------------------

struct TailCase {
  std::string photo;
  std::size_t damage;
};

std::string case_name(const TailCase& c) { return c.photo + " damaged " + std::to_string(c.damage); }

std::vector<TailCase> tail_cases() {
  std::vector<TailCase> cases;
  for (const char* photo : {"canon_sx60hs_hdr_off.jpg", "canon_sx60hs_hdr_on.jpg",
                            "sony_slta57_dsc8833_padded.jpg", "nikon_e5700_444.jpg",
                            "iphone6_hdr_off.jpg", "pentax_istdl_imgp6666.jpg",
                            "nikon_e950_444.jpg", "iphonexr_img3580.jpg"}) {
    for (std::size_t damage : {std::size_t{153605}, std::size_t{4096}, std::size_t{65536}})
      cases.push_back({photo, damage});
  }
  return cases;
}

TEST(TailRecovery, RealPhotosComeBackFromTheDataAfterTheDamage) {
  kt::TempDir dir;
  for (const TailCase& c : tail_cases()) {
    const std::string name = case_name(c);
    const Bytes photo = kt::read_photo(c.photo);
    const Bytes header = header_of(c.photo);
    const Bytes damaged = kt::encrypt_in_place(photo, 17, c.damage);
    const auto input = dir / "damaged.jpg";
    const auto output = dir / "out" / "recovered.jpg";
    kt::write_bytes(input, damaged);
    const std::uint64_t before = kt::file_checksum(input);

    const jpeg_repair::RepairResult result = jpeg_repair::recover_tail(header, input, output);
    ASSERT_TRUE(result.repaired) << "case: " << name << " note: "
                                 << (result.notes.empty() ? "" : result.notes.front());
    EXPECT_EQ(kt::file_checksum(input), before) << "case: " << name;
    ASSERT_EQ(result.output_path, output) << "case: " << name;
    ASSERT_EQ(result.notes.size(), 1u) << "case: " << name;
    const detail::JpegLayout layout(header);
    const bool restart = layout.restart_interval > 0;
    EXPECT_NE(result.notes.front().find(restart ? "colours are exact" : "colours were estimated"),
              std::string::npos)
        << "case: " << name << " note: " << result.notes.front();
    EXPECT_NE(result.notes.front().find("of " + jpeg_repair::format_thousands(layout.mcu_lines)),
              std::string::npos)
        << "case: " << name << " note: " << result.notes.front();

    // Where it starts.
    const detail::TailOutcome outcome = detail::recover_tail_coefficients(header, damaged);
    ASSERT_TRUE(outcome.recovery) << "case: " << name;
    const std::int64_t first = outcome.recovery->start.first_mcu;
    EXPECT_EQ(result.shift_used, outcome.recovery->start.byte_offset) << "case: " << name;
    EXPECT_GE(*result.shift_used, static_cast<std::int64_t>(c.damage)) << "case: " << name;
    const std::int64_t intact = first_intact_mcu(c.photo, static_cast<std::int64_t>(c.damage));
    if (restart) {
      EXPECT_EQ(first, intact) << "case: " << name;
    } else {
      // A few MCUs after the first intact one are given up while the
      // decode falls into step.
      EXPECT_GE(first, intact) << "case: " << name;
      EXPECT_LE(first, intact + 16) << "case: " << name;
    }

    // The file: libjpeg-turbo and ImageMagick open it at the declared size.
    const Bytes written = jpeg_repair::read_file(output);
    const auto decoded = jpeg_repair::decode_jpeg(written, jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(decoded) << "case: " << name << " error: " << decoded.error;
    EXPECT_EQ(decoded.image->width, layout.width) << "case: " << name;
    EXPECT_EQ(decoded.image->height, layout.height) << "case: " << name;
    if (identify_available()) {
      EXPECT_EQ(identify_size(output),
                std::to_string(layout.width) + " " + std::to_string(layout.height))
          << "case: " << name;
    }

    // Block by block against the intact photo.
    const auto original = read_coefficients(photo);
    const auto recovered = read_coefficients(written);
    ASSERT_TRUE(original && recovered) << "case: " << name;
    ASSERT_EQ(recovered->components.size(), original->components.size()) << "case: " << name;
    std::string dc_report;
    for (std::size_t ci = 0; ci < original->components.size(); ++ci) {
      const ComponentBlocks& o = original->components[ci];
      const ComponentBlocks& r = recovered->components[ci];
      ASSERT_EQ(r.wide, o.wide) << "case: " << name;
      ASSERT_EQ(r.high, o.high) << "case: " << name;
      std::optional<int> dc_offset;
      std::int64_t wrong_ac = 0;
      std::int64_t wrong_dc = 0;
      std::int64_t not_grey = 0;
      for (std::int64_t row = 0; row < o.high; ++row) {
        for (std::int64_t col = 0; col < o.wide; ++col) {
          const std::int64_t mcu = (row / o.v) * layout.mcus_per_line + col / o.h;
          const std::int16_t* ob = o.block(row, col);
          const std::int16_t* rb = r.block(row, col);
          if (mcu < first) {
            for (int i = 0; i < 64; ++i) not_grey += rb[i] != 0;
            continue;
          }
          for (int i = 1; i < 64; ++i) wrong_ac += rb[i] != ob[i];
          const int offset = rb[0] - ob[0];
          if (!dc_offset) dc_offset = offset;
          wrong_dc += offset != *dc_offset;
        }
      }
      EXPECT_EQ(not_grey, 0) << "case: " << name << " component " << ci;
      EXPECT_EQ(wrong_ac, 0) << "case: " << name << " component " << ci;
      EXPECT_EQ(wrong_dc, 0) << "case: " << name << " component " << ci;
      if (restart) {
        EXPECT_EQ(dc_offset.value_or(0), 0) << "case: " << name << " component " << ci;
      }
      char text[96];
      std::snprintf(text, sizeof text, " component %zu DC error %d (%.1f levels)", ci,
                    dc_offset.value_or(0), dc_offset.value_or(0) * o.quant0 / 8.0);
      dc_report += text;
    }

    // Pixels of the recovered rows. The top row of the first whole
    // recovered MCU row is left out: chroma upsampling there blends in the
    // grey row above.
    const auto intact_pixels = jpeg_repair::decode_jpeg(photo, jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(intact_pixels) << "case: " << name;
    const std::int64_t first_row = (first + layout.mcus_per_line - 1) / layout.mcus_per_line;
    const int pixel_row = static_cast<int>((first_row + 1) * 8 * layout.v_max);
    const double psnr = psnr_rows(*intact_pixels.image, *decoded.image, pixel_row);
    if (restart) {
      EXPECT_TRUE(std::isinf(psnr)) << "case: " << name << " PSNR " << psnr;
    } else {
      std::printf("[ report ] %s: first MCU %lld (first intact %lld), row %lld of %lld;%s; PSNR of "
                  "recovered rows %.2f dB\n",
                  name.c_str(), static_cast<long long>(first), static_cast<long long>(intact),
                  static_cast<long long>(first_row + 1), static_cast<long long>(layout.mcu_lines),
                  dc_report.c_str(), psnr);
    }
  }
}

TEST(TailRecovery, ClearFailuresWhenNothingCanComeBack) {
  kt::TempDir dir;
  struct Failure {
    std::string name;
    std::string photo;
    std::size_t damage;  // 0: the whole file
    std::string note_part;
  };
  const std::vector<Failure> failures = {
      {"nothing after the damage", "canon_sx60hs_hdr_off.jpg", 0, "nothing left to recover"},
      {"progressive photo", "panasonic_lc70_progressive.jpg", 153605, "progressive JPEG"},
      {"restart photo encrypted whole", "iphone6_hdr_off.jpg", 0, "nothing left to recover"},
      {"small photo inside the damage", "hopper_gray.jpg", 153605, "nothing left to recover"},
  };
  for (const Failure& f : failures) {
    const Bytes photo = kt::read_photo(f.photo);
    const Bytes damaged =
        kt::encrypt_in_place(photo, 5, f.damage == 0 ? photo.size() : f.damage);
    const auto input = dir / "damaged.jpg";
    const auto output = dir / "out.jpg";
    kt::write_bytes(input, damaged);
    const auto result = jpeg_repair::recover_tail(header_of(f.photo), input, output);
    EXPECT_FALSE(result.repaired) << "case: " << f.name;
    EXPECT_FALSE(result.output_path) << "case: " << f.name;
    EXPECT_FALSE(result.shift_used) << "case: " << f.name;
    ASSERT_EQ(result.notes.size(), 1u) << "case: " << f.name;
    EXPECT_NE(result.notes.front().find(f.note_part), std::string::npos)
        << "case: " << f.name << " note: " << result.notes.front();
    EXPECT_FALSE(std::filesystem::exists(output)) << "case: " << f.name;
  }
}

TEST(TailRecovery, AStopEndsItWithoutOutput) {
  kt::TempDir dir;
  for (const char* photo : {"canon_sx60hs_hdr_off.jpg", "iphone6_hdr_off.jpg"}) {
    kt::write_bytes(dir / "damaged.jpg", kt::encrypt_in_place(kt::read_photo(photo), 2));
    const auto result = jpeg_repair::recover_tail(header_of(photo), dir / "damaged.jpg",
                                                  dir / "out.jpg", {}, [] { return true; });
    EXPECT_FALSE(result.repaired) << photo;
    ASSERT_EQ(result.notes.size(), 1u) << photo;
    EXPECT_EQ(result.notes.front(),
              "Tail recovery was stopped before it found where the intact data begins.")
        << photo;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg")) << photo;
  }
}

TEST(TailRecovery, GreyPhotoAndAHeaderFromAnotherCamera) {
  kt::TempDir dir;
  // A small grey photo with 4 KiB encrypted keeps its last kilobyte.
  {
    const Bytes photo = kt::read_photo("hopper_gray.jpg");
    kt::write_bytes(dir / "grey.jpg", kt::encrypt_in_place(photo, 3, 4096));
    const auto result = jpeg_repair::recover_tail(header_of("hopper_gray.jpg"), dir / "grey.jpg",
                                                  dir / "grey_out.jpg");
    ASSERT_TRUE(result.repaired) << result.notes.front();
    const auto decoded =
        jpeg_repair::decode_jpeg(jpeg_repair::read_file(dir / "grey_out.jpg"),
                                 jpeg_repair::DecodeMode::strict);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.image->width, 128);
    EXPECT_EQ(decoded.image->height, 128);
  }
  // Tables that do not fit the data find no start.
  {
    const Bytes photo = kt::read_photo("nikon_e950_444.jpg");
    kt::write_bytes(dir / "other.jpg", kt::encrypt_in_place(photo, 3, 65536));
    const auto result = jpeg_repair::recover_tail(header_of("canon_sx60hs_hdr_off.jpg"),
                                                  dir / "other.jpg", dir / "other_out.jpg");
    EXPECT_FALSE(result.repaired);
    EXPECT_FALSE(std::filesystem::exists(dir / "other_out.jpg"));
  }
}

TEST(TailRecovery, NeverWritesOverItsInput) {
  kt::TempDir dir;
  const Bytes damaged = kt::encrypt_in_place(kt::read_photo("canon_sx60hs_hdr_off.jpg"), 1);
  kt::write_bytes(dir / "photo.jpg", damaged);
  EXPECT_THROW(jpeg_repair::recover_tail(header_of("canon_sx60hs_hdr_off.jpg"), dir / "photo.jpg",
                                         dir / "photo.jpg"),
               jpeg_repair::FileError);
  EXPECT_EQ(jpeg_repair::read_file(dir / "photo.jpg"), damaged);
}

TEST(CoefficientEncoding, RejectsBuffersThatDoNotMatchTheirGrid) {
  jpeg_repair::CoefficientImage image;
  image.width = 16;
  image.height = 16;
  jpeg_repair::CoefficientComponent comp;
  comp.quant.fill(1);
  comp.blocks_wide = 2;
  comp.blocks_high = 2;
  comp.coefficients.assign(3 * 64, 0);
  image.components.push_back(comp);
  EXPECT_THROW(jpeg_repair::encode_coefficients(image), jpeg_repair::CodecError);
  image.components[0].coefficients.assign(4 * 64, 0);
  image.components[0].coefficients[0] = 80;  // DC of the first block: a brighter square
  const Bytes jpeg = jpeg_repair::encode_coefficients(image);
  const auto decoded = jpeg_repair::decode_jpeg(jpeg, jpeg_repair::DecodeMode::strict);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.image->pixels[0], 138);  // 128 + 80 * 1 / 8
  EXPECT_EQ(decoded.image->pixels[static_cast<std::size_t>(decoded.image->stride() * 15 + 15)], 128);
  image.components[0].quant[5] = 0;
  EXPECT_THROW(jpeg_repair::encode_coefficients(image), jpeg_repair::CodecError);
}

// ---- The batch option -----------------------------------------------------------

TEST(TailRecoveryInBatch, TakesOverOnlyWhereFragmentRecoveryFails) {
  kt::TempDir dir;
  const std::string photo = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = header_of(photo);
  const auto input = dir / "IMG_1.jpg.locked";
  kt::write_bytes(input, kt::encrypt_in_place(kt::read_photo(photo), 9));
  for (bool tail : {false, true}) {
    const auto out = dir / (tail ? "with" : "without");
    std::vector<std::string> lines;
    const auto results = jpeg_repair::batch_repair_multi_fragment(
        header, {input}, out, jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {},
        [&](const std::string& line) { lines.push_back(line); }, /*skip_full_search=*/true,
        /*height_sweep=*/true, tail);
    ASSERT_EQ(results.size(), 1u);
    const jpeg_repair::RepairResult& r = results.front().second;
    const bool tried = std::find(lines.begin(), lines.end(),
                                 "No fragment of IMG_1.jpg.locked repairs it -- trying to recover "
                                 "the picture after its damaged start...") != lines.end();
    EXPECT_EQ(tried, tail);
    EXPECT_EQ(r.repaired, tail);
    ASSERT_FALSE(r.notes.empty());
    if (tail) {
      EXPECT_EQ(r.output_path, out / "IMG_1.jpg");
      EXPECT_NE(r.notes.front().find("damaged start"), std::string::npos) << r.notes.front();
      EXPECT_TRUE(jpeg_repair::decode_jpeg(jpeg_repair::read_file(out / "IMG_1.jpg"),
                                           jpeg_repair::DecodeMode::strict));
    } else {
      EXPECT_EQ(r.notes.front(),
                "No recoverable fragment found anywhere in this file, including partial recovery.");
      EXPECT_FALSE(std::filesystem::exists(out / "IMG_1.jpg"));
    }
  }
}

TEST(TailRecoveryInBatch, NeverChangesWhatTheOtherRoadsRepair) {
  kt::TempDir dir;
  const std::string photo = "canon_sx60hs_hdr_off.jpg";
  const Bytes header = header_of(photo);
  // Only the header is damaged: a full repair and fragment recovery both
  // bring the photo back byte for byte.
  const auto input = dir / "IMG_2.jpg";
  kt::write_bytes(input, kt::overwrite_random(kt::read_photo(photo), 0, 15000, 4));
  for (bool fast : {true, false}) {
    jpeg_repair::BatchResults runs[2];
    Bytes outputs[2];
    for (int tail = 0; tail < 2; ++tail) {
      const auto out = dir / ("out" + std::to_string(fast) + std::to_string(tail));
      runs[tail] = jpeg_repair::batch_repair_multi_fragment(
          header, {input}, out, jpeg_repair::DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, fast, true,
          tail == 1);
      ASSERT_EQ(runs[tail].size(), 1u);
      ASSERT_TRUE(runs[tail].front().second.repaired) << "fast " << fast;
      outputs[tail] = jpeg_repair::read_file(out / "IMG_2.jpg");
    }
    const auto& off = runs[0].front().second;
    const auto& on = runs[1].front().second;
    EXPECT_EQ(on.shift_used, off.shift_used) << "fast " << fast;
    EXPECT_EQ(on.notes, off.notes) << "fast " << fast;
    EXPECT_EQ(outputs[1], outputs[0]) << "fast " << fast;
  }
}

}  // namespace
