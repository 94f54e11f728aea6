// scenario=pixel_decoder: the benchmark photo's scan decoded to RGB from its
// SOS end by our baseline decoder, against one complete libjpeg-turbo decode
// of the same file to RGB.
#include <cstdio>
#include <cstdlib>

#include "harness.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"

namespace {

korvel_bench::Prepared prepare_pixel_decoder(const korvel_bench::Options& opt) {
  auto file = std::make_shared<std::vector<unsigned char>>(korvel_bench::load(opt.photo));
  auto header = std::make_shared<jpeg_repair::Bytes>(jpeg_repair::detail::extract_reference_header(*file, 0));
  const auto layout = jpeg_repair::detail::JpegLayout::try_build(*header);
  if (!layout || layout->restart_interval != 0 || jpeg_repair::detail::is_progressive_header(*header)) {
    std::fprintf(stderr, "pixel_decoder: %s is not a baseline photo without restart interval\n",
                 opt.photo.c_str());
    std::exit(2);
  }
  korvel_bench::Prepared p;
  p.ours = [file, header] {
    const jpeg_repair::ByteView tail = jpeg_repair::ByteView(*file).subspan(header->size());
    const jpeg_repair::Image image = jpeg_repair::decode_image_from_shift(*header, tail);
    if (image.pixels.empty()) std::abort();
  };
  p.peer = [file] { korvel_bench::peer_decode_rgb(*file); };
  return p;
}

KORVEL_SCENARIO("pixel_decoder", prepare_pixel_decoder);

}  // namespace
