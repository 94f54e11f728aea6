// A small benchmark harness: each scenario prepares its inputs once and
// hands back two callables, ours and the peer (libjpeg-turbo doing the
// comparable work). They run alternately; each figure is the median.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvel_bench {

struct Options {
  std::string photo;          // large baseline photo without restart interval
  std::string restart_photo;  // baseline photo with a restart interval
  int runs = 5;
};

struct Prepared {
  std::function<void()> ours;
  std::function<void()> peer;
};

struct Scenario {
  std::string name;
  std::function<Prepared(const Options&)> prepare;
};

std::vector<Scenario>& registry();

struct Registrar {
  Registrar(std::string name, std::function<Prepared(const Options&)> prepare) {
    registry().push_back({std::move(name), std::move(prepare)});
  }
};

// Reads a whole file or exits with a message.
std::vector<unsigned char> load(const std::string& path);

// A scratch folder for written outputs, removed when the program ends.
const std::string& scratch_dir();

// libjpeg-turbo peers shared by several scenarios.
void peer_read_coefficients(const std::vector<unsigned char>& jpeg);
void peer_decode_rgb(const std::vector<unsigned char>& jpeg);

// The same picture as a progressive file: the photo's coefficients written
// again by libjpeg-turbo with its default progression (spectral selection
// and successive approximation, so refinement scans of DC and AC), as
// messaging apps and web tools write progressive photos.
std::vector<unsigned char> progressive_transcode(const std::vector<unsigned char>& jpeg);

}  // namespace korvel_bench

#define KORVEL_BENCH_CONCAT2(a, b) a##b
#define KORVEL_BENCH_CONCAT(a, b) KORVEL_BENCH_CONCAT2(a, b)
#define KORVEL_SCENARIO(name, fn) \
  static ::korvel_bench::Registrar KORVEL_BENCH_CONCAT(korvel_scenario_, __LINE__)(name, fn)
