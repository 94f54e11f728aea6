// The up-front check of a run's header: every real reference passes, and a
// header that would make every file of a batch fail is refused with the
// reason, however it is broken.
#include "jpeg_repair/header_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jpeg_repair/header.hpp"
#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
using korvel_test::Bytes;

// Offset of the first FF `code` marker of the header's marker walk order
// (the test headers carry no thumbnail before these segments).
std::size_t marker_at(const Bytes& header, std::uint8_t code) {
  // The walk starts behind the two SOI bytes and looks for a marker only where a segment begins,
  // so an FF C4 pair inside a payload is not mistaken for one.
  for (std::size_t i = 2; i + 1 < header.size();) {
    if (header[i] != 0xFF) return std::string::npos;
    if (header[i + 1] == code) return i;
    // The big-endian length counts its own two bytes but not the marker, hence the extra 2: a DQT
    // segment of length 67 takes 69 bytes.
    i += 2 + (std::size_t{header[i + 2]} << 8 | header[i + 3]);
  }
  return std::string::npos;
}

// Turns each `code` segment into another kind while its length and payload stay, so the walk still
// steps over it. The search restarts from the front every time and ends only because `with`
// differs from `code`. The cases pass 0xFE, a comment segment, which makes a table or frame vanish
// without moving a byte.
void replace_every(Bytes& header, std::uint8_t code, std::uint8_t with) {
  for (std::size_t at; (at = marker_at(header, code)) != std::string::npos;) header[at + 1] = with;
}

TEST(HeaderCheck, EveryRealReferenceAndGenericHeaderServes) {
  for (const auto& facts : korvel_test::all_photos()) {
    EXPECT_EQ(header_problem(korvel_test::own_header(facts.name)), std::nullopt) << facts.name;
  }
  for (const char* raw : {"canon_eos_r6_pruned.cr3", "canon_powershot_g2_crw0304.crw"}) {
    const Bytes header = load_reference_header_from_raw_container(korvel_test::raw_path(raw));
    EXPECT_EQ(header_problem(header), std::nullopt) << raw;
  }
  for (const bool progressive : {false, true}) {
    for (const char* sub : {"4:2:0", "4:2:2", "4:4:4"}) {
      // The 65500 passed here is the top of the range that the refusal texts in the next test
      // name, so the limit itself must still be accepted.
      EXPECT_EQ(header_problem(build_generic_header(65500, 16, 96, sub, progressive)), std::nullopt) << sub;
    }
  }
}

TEST(HeaderCheck, AHeaderThatCannotServeIsRefusedWithItsReason) {
  const Bytes grey = korvel_test::own_header("hopper_gray.jpg");
  const Bytes colour = korvel_test::own_header("nikon_e950_444.jpg");
  struct Case {
    const char* name;
    const Bytes& base;
    std::function<void(Bytes&)> damage;
    const char* reason;
  };
  // Offsets count from the FF of the marker. In an SOF the height stands at 5, the width at 7 and
  // the first component's sampling byte at 11; in an SOS the first component selector stands at 5.
  const Case cases[] = {
      {"Huffman counts that overflow the code space", grey,
       [](Bytes& h) {
         // Two more codes of length 1 than fit, the symbol count unchanged.
         const std::size_t counts = marker_at(h, 0xC4) + 5;
         // Finds the longest code length that can give up two codes. Because the sum of the
         // sixteen counts stays the same, the segment still has the right size and only the code
         // space check can object.
         std::size_t last = counts + 15;
         while (h[last] < 2) --last;
         h[counts] = static_cast<std::uint8_t>(h[counts] + 2);
         h[last] = static_cast<std::uint8_t>(h[last] - 2);
       },
       "its tables cannot be used (Huffman table counts overflow the code space)"},
      {"Huffman counts past the segment", grey,
       [](Bytes& h) { h[marker_at(h, 0xC4) + 5] = 0xFF; },
       "its tables cannot be used (DHT segment is cut short by the end of the header)"},
      {"no Huffman tables", colour, [](Bytes& h) { replace_every(h, 0xC4, 0xFE); },
       "the DC Huffman table 0 that its scan uses is missing"},
      {"no quantization tables", colour, [](Bytes& h) { replace_every(h, 0xDB, 0xFE); },
       "the quantization table 0 that its frame uses is missing"},
      {"a frame of height 0", grey,
       [](Bytes& h) { h[marker_at(h, 0xC0) + 5] = h[marker_at(h, 0xC0) + 6] = 0; },
       "its frame declares 128 x 0 pixels; a photo has 1 to 65,500 pixels on each side"},
      {"a frame 65,535 wide", colour,
       [](Bytes& h) { h[marker_at(h, 0xC0) + 7] = h[marker_at(h, 0xC0) + 8] = 0xFF; },
       "its frame declares 65,535 x 600 pixels; a photo has 1 to 65,500 pixels on each side"},
      {"sampling factors of 0", colour, [](Bytes& h) { h[marker_at(h, 0xC0) + 11] = 0x01; },
       "a component of its frame has sampling factors 0x1; they must be 1 to 4"},
      {"a scan that names no frame component", colour, [](Bytes& h) { h[marker_at(h, 0xDA) + 5] = 9; },
       "its scan (SOS) names component 9, which the frame lacks or which it names twice"},
      {"no frame", grey, [](Bytes& h) { replace_every(h, 0xC0, 0xFE); }, "it has no frame (SOF) segment"},
      {"random bytes", grey, [](Bytes& h) { h = korvel_test::random_bytes(600, 3); },
       "it has no frame (SOF) segment"},
  };
  for (const Case& c : cases) {
    // Damage goes to a copy, since several cases share one base header by reference.
    Bytes header = c.base;
    c.damage(header);
    EXPECT_EQ(header_problem(header), std::optional<std::string>(c.reason)) << "case: " << c.name;
    try {
      require_usable_header(header);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << "case: " << c.name;
    } catch (const RepairError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("This header cannot be used for a repair: ") + c.reason + ".")
          << "case: " << c.name;
    }
  }
}

}  // namespace
