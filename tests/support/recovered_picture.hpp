// Test support for recoveries written from coefficients: a JPEG's quantised
// coefficients read back through libjpeg-turbo's coefficient interface (on
// the same MCU-padded block grid as the engine's CoefficientImage), whether
// libjpeg reads a file without a warning, the PSNR of pixel rows, and
// ImageMagick's reading of a file's size.
// Header-only so that only test executables that use it link libjpeg.
#pragma once

// jpeglib.h needs size_t and FILE declared before it.
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <jpeglib.h>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"

namespace korvel_test {

namespace coefficient_reader_detail {

struct ReadError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] inline void read_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<ReadError*>(cinfo->err)->jump, 1);
}

inline void silent(j_common_ptr) {}

struct ReadJob {
  ReadError err;
  jpeg_decompress_struct cinfo{};
  const jpeg_repair::Bytes* data = nullptr;
  jpeg_repair::CoefficientImage* out = nullptr;
};

// Kept free of non-trivial locals: it calls setjmp.
inline bool run_read(ReadJob& job) {
  if (setjmp(job.err.jump)) return false;
  jpeg_create_decompress(&job.cinfo);
  jpeg_mem_src(&job.cinfo, job.data->data(), static_cast<unsigned long>(job.data->size()));
  jpeg_read_header(&job.cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&job.cinfo);
  job.out->width = static_cast<int>(job.cinfo.image_width);
  job.out->height = static_cast<int>(job.cinfo.image_height);
  job.out->components.resize(static_cast<std::size_t>(job.cinfo.num_components));
  for (int c = 0; c < job.cinfo.num_components; ++c) {
    const jpeg_component_info& info = job.cinfo.comp_info[c];
    jpeg_repair::CoefficientComponent& comp = job.out->components[static_cast<std::size_t>(c)];
    comp.h = info.h_samp_factor;
    comp.v = info.v_samp_factor;
    for (int i = 0; i < 64; ++i)
      comp.quant[static_cast<std::size_t>(i)] = info.quant_table ? info.quant_table->quantval[i] : 0;
    // The MCU-padded grid; libjpeg keeps the padding blocks of an
    // interleaved scan too.
    comp.blocks_wide = static_cast<std::int64_t>(job.cinfo.MCUs_per_row) * comp.h;
    comp.blocks_high = static_cast<std::int64_t>(job.cinfo.total_iMCU_rows) * comp.v;
    if (job.cinfo.num_components == 1) {
      comp.blocks_wide = info.width_in_blocks;
      comp.blocks_high = info.height_in_blocks;
    }
    comp.coefficients.assign(static_cast<std::size_t>(comp.blocks_wide * comp.blocks_high * 64), 0);
    for (std::int64_t row = 0; row < comp.blocks_high; ++row) {
      JBLOCKARRAY rows = (*job.cinfo.mem->access_virt_barray)(
          reinterpret_cast<j_common_ptr>(&job.cinfo), arrays[c], static_cast<JDIMENSION>(row), 1,
          FALSE);
      for (std::int64_t col = 0; col < comp.blocks_wide; ++col)
        for (int i = 0; i < 64; ++i) comp.block(row, col)[i] = rows[0][col][i];
    }
  }
  jpeg_finish_decompress(&job.cinfo);
  return true;
}

// The file's coefficients read into `out`, and how many warnings libjpeg
// gave on the way; absent when it stopped with an error.
inline std::optional<long> read_coefficients_into(const jpeg_repair::Bytes& data, jpeg_repair::CoefficientImage& out) {
  ReadJob job;
  job.data = &data;
  job.out = &out;
  jpeg_std_error(&job.err.pub);
  job.err.pub.error_exit = read_error_exit;
  job.err.pub.output_message = silent;
  job.cinfo.err = &job.err.pub;
  const bool ok = run_read(job);
  const long warnings = job.err.pub.num_warnings;
  jpeg_destroy_decompress(&job.cinfo);
  if (!ok) return std::nullopt;
  return warnings;
}

}  // namespace coefficient_reader_detail

// The quantised coefficients of a baseline or progressive JPEG, natural
// order, with its quantiser steps; absent when libjpeg cannot read it.
inline std::optional<jpeg_repair::CoefficientImage> read_coefficients(const jpeg_repair::Bytes& data) {
  jpeg_repair::CoefficientImage out;
  if (!coefficient_reader_detail::read_coefficients_into(data, out)) return std::nullopt;
  return out;
}

// Whether libjpeg reads the whole entropy-coded data without an error and
// without a single warning (no invalid code, no marker or extraneous bytes
// inside the data, no early end, restart markers in order, a progression in
// order): what a decoder that accepts only well-formed files accepts.
inline bool libjpeg_reads_cleanly(const jpeg_repair::Bytes& data) {
  jpeg_repair::CoefficientImage out;
  const std::optional<long> warnings = coefficient_reader_detail::read_coefficients_into(data, out);
  return warnings && *warnings == 0;
}

// PSNR over the pixel rows [first_row, last_row) of two images of one
// size; infinite when they are equal there.
inline double psnr_rows(const jpeg_repair::Image& a, const jpeg_repair::Image& b, int first_row,
                        int last_row = -1) {
  if (last_row < 0 || last_row > a.height) last_row = a.height;
  double sum = 0;
  std::int64_t count = 0;
  for (int y = first_row; y < last_row; ++y) {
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

inline bool identify_available() {
  static const bool available = std::system("identify -version > /dev/null 2>&1") == 0;
  return available;
}

// "width height" as ImageMagick reads the file, or empty.
inline std::string identify_size(const std::filesystem::path& path) {
  const std::string command = "identify -format '%w %h' '" + path.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char buffer[128] = {};
  std::string out;
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

}  // namespace korvel_test
