// Test support: where the real test photos live, their known facts, and
// deterministic ways of damaging a photo the way ransomware does. Every
// damage function works on a copy; the files under testdata are never
// touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/image.hpp"
#include "jpeg_repair/types.hpp"

namespace korvel_test {

using jpeg_repair::Bytes;

std::filesystem::path testdata_dir();
std::filesystem::path photo_path(const std::string& name);
std::filesystem::path raw_path(const std::string& name);
Bytes read_photo(const std::string& name);

// What the test data's manifest states about each real photo.
struct PhotoFacts {
  std::string name;
  std::int64_t bytes;
  int width;
  int height;
  int components;
  std::string subsampling;  // "4:2:0", "4:2:2", "4:4:4" or "grey"
  bool progressive;
  int restart_interval;
  std::int64_t sos_end;  // header length: offset of the first scan byte
  std::int64_t bytes_after_eoi;
};
const std::vector<PhotoFacts>& all_photos();
const PhotoFacts& photo(const std::string& name);

// Same-camera pairs: either photo's header fits the other's scan.
struct PhotoPair {
  std::string a;
  std::string b;
};
const std::vector<PhotoPair>& same_camera_pairs();

// A real photo's own header, as a reference photo gives it.
Bytes own_header(const std::string& name);

// Deterministic damage. All functions return a new buffer.
Bytes random_bytes(std::size_t count, std::uint64_t seed);
// Overwrites [begin, end) with random bytes.
Bytes overwrite_random(const Bytes& data, std::size_t begin, std::size_t end, std::uint64_t seed);
// Overwrites [begin, end) with zero bytes.
Bytes zero_fill(const Bytes& data, std::size_t begin, std::size_t end);
// Replaces the first `cut` bytes by `new_length` random bytes.
Bytes replace_prefix(const Bytes& data, std::size_t cut, std::size_t new_length, std::uint64_t seed);
// A real photo with the first two thirds of its header overwritten: the
// commonest damage, which leaves the header's last segments (its SOS above
// all) in place.
Bytes header_damaged(const std::string& name, std::uint64_t seed = 7);
// The photo's own Huffman table segments in [from, to) made unreadable (their
// marker byte cleared), so that what survives of its header is incomplete
// and a repair needs the header given: the road of a reference photo.
Bytes without_own_huffman_tables(const Bytes& data, std::size_t from, std::size_t to);
// header_damaged with the surviving Huffman tables unreadable as well.
Bytes header_damaged_needing_reference(const std::string& name, std::uint64_t seed = 7);
// The commonest photo ransomware: the first `encrypted` bytes (153,605 by
// default) overwritten in place by random bytes, `appended` random bytes
// (334 by default) added after the end.
Bytes encrypt_in_place(const Bytes& data, std::uint64_t seed, std::size_t encrypted = 153605,
                       std::size_t appended = 334);

// Overwrites the first two thirds of an embedded preview's header after its
// SOI with random bytes, as an attack on the start of the preview does; the
// last segments survive. No FF D8 / FF D9 pair is left in the noise, so the
// preview's SOI..EOI span stays where it was.
Bytes damage_preview_header(const Bytes& file, std::size_t preview_start, std::size_t header_length,
                            std::uint64_t seed);
// Same damage, but the noise is `noise_length` bytes long instead of the
// two thirds it replaces, so the preview's shift differs from the usual one.
Bytes damage_preview_header_resized(const Bytes& file, std::size_t preview_start,
                                    std::size_t header_length, std::size_t noise_length,
                                    std::uint32_t seed);

// A fresh folder under the system's temporary folder, removed at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Peak signal-to-noise ratio of two pictures of one size, in dB over every
// sample; infinite for equal pictures.
double psnr(const jpeg_repair::Image& a, const jpeg_repair::Image& b);

void write_bytes(const std::filesystem::path& path, const Bytes& data);
// FNV-1a of a file's bytes, for "inputs unchanged" checks.
std::uint64_t file_checksum(const std::filesystem::path& path);

}  // namespace korvel_test
