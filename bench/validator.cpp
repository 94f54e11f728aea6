// Benchmarks of the Huffman scan validator: one verdict over the whole scan
// of a real photo (from its SOS end, layout built inside the call, as the
// acceptance check calls it), against libjpeg-turbo's entropy decoding of
// the same file (jpeg_read_coefficients). One scenario for a photo without
// restart markers, one for a photo with them, and two for the progressive
// validator over every scan: of the progressive photo, and of the benchmark
// photo rewritten as a progressive file with refinement scans.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/validation.hpp"
#include "jpeg_repair/validation/huffman_progressive.hpp"

namespace {

using jpeg_repair::ByteView;
using jpeg_repair::Bytes;

korvel_bench::Prepared prepare_whole_scan(const std::string& path) {
  auto file = std::make_shared<std::vector<unsigned char>>(korvel_bench::load(path));
  Bytes header;
  try {
    header = jpeg_repair::detail::extract_reference_header(*file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
    std::exit(2);
  }
  auto head = std::make_shared<Bytes>(std::move(header));
  const ByteView tail = ByteView(*file).subspan(head->size());
  if (!jpeg_repair::huffman_scan_is_valid(*head, tail)) {
    std::fprintf(stderr, "%s: the validator rejects the photo's own scan\n", path.c_str());
    std::exit(2);
  }
  korvel_bench::Prepared p;
  p.ours = [file, head, tail] {
    if (!jpeg_repair::huffman_scan_is_valid(*head, tail)) std::abort();
  };
  p.peer = [file] { korvel_bench::peer_read_coefficients(*file); };
  return p;
}

// The header is parsed inside each call, as a one-off check parses it.
korvel_bench::Prepared prepare_progressive(std::vector<unsigned char> bytes, const std::string& name) {
  auto file = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
  auto head = std::make_shared<Bytes>(jpeg_repair::detail::extract_reference_header(*file));
  const ByteView tail = ByteView(*file).subspan(head->size());
  if (!jpeg_repair::detail::judge_progressive_stream(*head, tail).valid) {
    std::fprintf(stderr, "%s: the progressive validator rejects the photo's own stream\n", name.c_str());
    std::exit(2);
  }
  korvel_bench::Prepared p;
  p.ours = [file, head, tail] {
    if (!jpeg_repair::detail::judge_progressive_stream(*head, tail).valid) std::abort();
  };
  p.peer = [file] { korvel_bench::peer_read_coefficients(*file); };
  return p;
}

KORVEL_SCENARIO("validator", [](const korvel_bench::Options& o) { return prepare_whole_scan(o.photo); });
KORVEL_SCENARIO("validator_restart",
                [](const korvel_bench::Options& o) { return prepare_whole_scan(o.restart_photo); });
KORVEL_SCENARIO("validator_progressive", [](const korvel_bench::Options&) {
  const std::string path = std::string(KORVEL_TESTDATA_DIR) + "/photos/panasonic_lc70_progressive.jpg";
  return prepare_progressive(korvel_bench::load(path), path);
});
// The benchmark photo rewritten as a progressive file with refinement scans
// (the real progressive photo has none).
KORVEL_SCENARIO("validator_progressive_refinement", [](const korvel_bench::Options& o) {
  return prepare_progressive(korvel_bench::progressive_transcode(korvel_bench::load(o.photo)), o.photo);
});

}  // namespace
