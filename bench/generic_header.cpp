// scenario=generic_header: the synthetic header for 4000 x 3000 (4:2:0,
// quality 96, baseline) against one libjpeg-turbo encode of a black
// 4000 x 3000 picture held in memory at the same settings.
//
// The peak resident size of each is measured once, in a forked child of its
// own: the child resets its peak (Linux: "5" into /proc/self/clear_refs),
// does the work and reads VmHWM, so what the parent already holds does not
// blur the figure. Printed to stderr, beside the timing line.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "jpeg_repair/header.hpp"

namespace {

constexpr int WIDTH = 4000;
constexpr int HEIGHT = 3000;

void peer_encode_black(const std::vector<unsigned char>& picture) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = WIDTH;
  cinfo.image_height = HEIGHT;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 96, TRUE);
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[16];
  while (cinfo.next_scanline < cinfo.image_height) {
    JDIMENSION n = std::min<JDIMENSION>(16, cinfo.image_height - cinfo.next_scanline);
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = const_cast<JSAMPROW>(picture.data() + static_cast<std::size_t>(cinfo.next_scanline + i) * WIDTH * 3);
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len + 1);
  return -1;
}

// Runs `work` in a child; returns (resident size before, peak during) in kB.
template <typename Work>
std::pair<long, long> peak_in_child(Work work) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    long result[2] = {status_kb("VmRSS:"), 0};
    work();
    result[1] = status_kb("VmHWM:");
    ssize_t written = write(fds[1], result, sizeof result);
    _exit(written == sizeof result ? 0 : 1);
  }
  close(fds[1]);
  long result[2] = {-1, -1};
  if (pid < 0 || read(fds[0], result, sizeof result) != sizeof result) result[0] = result[1] = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return {result[0], result[1]};
}

korvel_bench::Prepared prepare(const korvel_bench::Options&) {
  const auto ours_rss = peak_in_child([] { (void)jpeg_repair::build_generic_header(WIDTH, HEIGHT); });
  const auto peer_rss = peak_in_child([] {
    const std::vector<unsigned char> picture(static_cast<std::size_t>(WIDTH) * HEIGHT * 3, 0);
    peer_encode_black(picture);
  });
  std::fprintf(stderr,
               "scenario=generic_header ours_peak_kb=%ld (+%ld) peer_peak_kb=%ld (+%ld) "
               "(peak resident size; in brackets above the child's size at its start)\n",
               ours_rss.second, ours_rss.second - ours_rss.first, peer_rss.second,
               peer_rss.second - peer_rss.first);

  auto picture = std::make_shared<std::vector<unsigned char>>(static_cast<std::size_t>(WIDTH) * HEIGHT * 3, 0);
  korvel_bench::Prepared p;
  p.ours = [] { (void)jpeg_repair::build_generic_header(WIDTH, HEIGHT); };
  p.peer = [picture] { peer_encode_black(*picture); };
  return p;
}

}  // namespace

KORVEL_SCENARIO("generic_header", prepare);
