// scenario=generic_header: the synthetic header for 4000 x 3000 (4:2:0,
// quality 96, baseline) against one libjpeg-turbo encode of a black
// 4000 x 3000 picture held in memory at the same settings (through the
// engine's encode_jpeg: libjpeg's defaults, typical tables, 4:2:0).
//
// The peak resident size of each is measured once, in a forked child of its
// own: the child resets its peak (Linux: "5" into /proc/self/clear_refs),
// does the work and reads VmHWM, so what the parent already holds does not
// blur the figure. Printed to stderr, beside the timing line.
#include <cstddef>
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "harness.hpp"
#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/image.hpp"

namespace {

constexpr int WIDTH = 4000;
constexpr int HEIGHT = 3000;
constexpr int QUALITY = 96;  // the synthetic header's default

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
    const jpeg_repair::Image picture = jpeg_repair::make_canvas(WIDTH, HEIGHT, jpeg_repair::Rgb{});
    (void)jpeg_repair::encode_jpeg(picture, QUALITY);
  });
  std::fprintf(stderr,
               "scenario=generic_header ours_peak_kb=%ld (+%ld) peer_peak_kb=%ld (+%ld) "
               "(peak resident size; in brackets above the child's size at its start)\n",
               ours_rss.second, ours_rss.second - ours_rss.first, peer_rss.second,
               peer_rss.second - peer_rss.first);

  auto picture = std::make_shared<const jpeg_repair::Image>(jpeg_repair::make_canvas(WIDTH, HEIGHT, jpeg_repair::Rgb{}));
  korvel_bench::Prepared p;
  p.ours = [] { (void)jpeg_repair::build_generic_header(WIDTH, HEIGHT); };
  p.peer = [picture] { (void)jpeg_repair::encode_jpeg(*picture, QUALITY); };
  return p;
}

}  // namespace

KORVEL_SCENARIO("generic_header", prepare);
