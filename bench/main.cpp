// jpeg_repair_bench: prints one line per scenario,
//   scenario=NAME ours_ms=X peer_ms=Y ratio=X/Y
// each figure the median of at least five runs, ours and the peer measured
// alternately in the same process.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <iterator>

#include "harness.hpp"

namespace korvel_bench {

// The list is a function-local static, built on the first call. Registrar objects in other source
// files push into it during static initialisation, whose order across files is unspecified, so a
// plain global might not exist yet when they run.
std::vector<Scenario>& registry() {
  static std::vector<Scenario> scenarios;
  return scenarios;
}

std::vector<unsigned char> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// Created on the first scratch_dir() call, so a run that never writes there makes no folder. As a
// static it is destroyed on return from main and on std::exit, but not on std::abort, which leaves
// the folder behind.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string and is the real
    // path only afterwards.
    if (!::mkdtemp(pattern.data())) {
      std::fprintf(stderr, "cannot create a scratch folder\n");
      std::exit(2);
    }
    path = pattern;
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void silent_output(j_common_ptr) {}

// Holds a libjpeg decompressor with the header already read. jpeg_mem_src keeps a pointer to the
// caller's bytes, so they must outlive this object, and cinfo.err points at the member jerr, so
// the object must stay where it was built.
struct Decompressor {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr jerr{};
  explicit Decompressor(const std::vector<unsigned char>& jpeg) {
    cinfo.err = jpeg_std_error(&jerr);
    jerr.output_message = silent_output;
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&cinfo, TRUE);
  }
  ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
};

// Takes a copy because it sorts. An even count gives the upper middle value: six runs yield index
// 3, the fourth smallest. The input must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double time_ms(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

const std::string& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void peer_read_coefficients(const std::vector<unsigned char>& jpeg) {
  Decompressor d(jpeg);
  jpeg_read_coefficients(&d.cinfo);
  jpeg_finish_decompress(&d.cinfo);
}

void peer_decode_rgb(const std::vector<unsigned char>& jpeg) {
  Decompressor d(jpeg);
  // Must be set after the header is read, which picks a default, and before decompression starts;
  // the row buffer below relies on three bytes per pixel.
  d.cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d.cinfo);
  std::vector<unsigned char> row(static_cast<std::size_t>(d.cinfo.output_width) * 3);
  JSAMPROW rows[1] = {row.data()};
  while (d.cinfo.output_scanline < d.cinfo.output_height) jpeg_read_scanlines(&d.cinfo, rows, 1);
  jpeg_finish_decompress(&d.cinfo);
}

std::vector<unsigned char> progressive_transcode(const std::vector<unsigned char>& jpeg) {
  Decompressor d(jpeg);
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&d.cinfo);
  jpeg_compress_struct out{};
  jpeg_error_mgr jerr{};
  out.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&out);
  // A null buffer and zero size make jpeg_mem_dest allocate and grow the memory itself; the caller
  // then releases it with free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&out, &buffer, &size);
  jpeg_copy_critical_parameters(&d.cinfo, &out);
  // Has to follow the parameter copy, which resets the output to defaults.
  jpeg_simple_progression(&out);
  jpeg_write_coefficients(&out, coefficients);
  jpeg_finish_compress(&out);
  std::vector<unsigned char> result(buffer, buffer + size);
  jpeg_destroy_compress(&out);
  std::free(buffer);
  // The coefficient arrays belong to the decompressor, so it is finished only after the compressor
  // has written them.
  jpeg_finish_decompress(&d.cinfo);
  return result;
}

}  // namespace korvel_bench

int main(int argc, char** argv) {
  using namespace korvel_bench;
  Options opt;
  const std::string data = KORVEL_TESTDATA_DIR;
  opt.photo = data + "/photos/nikon_e5700_444.jpg";
  opt.restart_photo = data + "/photos/iphonexr_img3580.jpg";
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so the option's value is not parsed as an option next.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--scenario") only = value();
    else if (arg == "--photo") opt.photo = value();
    else if (arg == "--restart-photo") opt.restart_photo = value();
    else if (arg == "--runs") opt.runs = std::max(5, std::atoi(value().c_str()));
    else if (arg == "--list") {
      for (const auto& s : registry()) std::printf("%s\n", s.name.c_str());
      return 0;
    } else {
      std::fprintf(stderr,
                   "usage: jpeg_repair_bench [--scenario NAME] [--photo PATH] "
                   "[--restart-photo PATH] [--runs N] [--list]\n");
      return 2;
    }
  }
  auto scenarios = registry();
  std::sort(scenarios.begin(), scenarios.end(),
            [](const Scenario& a, const Scenario& b) { return a.name < b.name; });
  bool ran = false;
  for (const auto& s : scenarios) {
    if (!only.empty() && s.name != only) continue;
    ran = true;
    // Preparation stays outside the timed calls. What the callables own is released at the end of
    // this iteration, before the next scenario prepares.
    Prepared p = s.prepare(opt);
    std::vector<double> ours, peer;
    for (int r = 0; r < opt.runs; ++r) {
      ours.push_back(time_ms(p.ours));
      peer.push_back(time_ms(p.peer));
    }
    const double o = median(ours), q = median(peer);
    std::printf("scenario=%s ours_ms=%.2f peer_ms=%.2f ratio=%.3f\n", s.name.c_str(), o, q, o / q);
    // Flushed per scenario, so finished results survive if a later one aborts.
    std::fflush(stdout);
  }
  if (!ran) {
    std::fprintf(stderr, "no scenario named %s\n", only.c_str());
    return 2;
  }
  return 0;
}
