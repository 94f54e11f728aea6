// Tests of the progressive scan validator over the real progressive photo
// and libjpeg's progressive encodes: intact streams valid, wrong starts and
// baseline data rejected, and every kind of broken stream (cut, missing
// scans, tables or restart markers, bad scan headers) rejected. The table of
// single changed bytes is in progressive_truth_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jpeg_repair/validation/huffman_progressive.hpp"
#include "support/fixtures.hpp"
#include "support/progressive_cases.hpp"

namespace {

using jpeg_repair::ByteView;
using jpeg_repair::Bytes;
using korvel_test::header_of;
using korvel_test::ProgressiveCase;
using korvel_test::progressive_cases;
using korvel_test::ScanExtent;
using korvel_test::scans_of;
using korvel_test::tail_of;
namespace d = jpeg_repair::detail;


std::size_t eoi_of(const Bytes& jpeg) {
  const std::vector<ScanExtent> scans = scans_of(jpeg);
  return scans.back().end;
}

TEST(ProgressiveValidator, IntactStreamIsValidAndOtherStartsAreNot) {
  for (const ProgressiveCase& c : progressive_cases()) {
    const std::vector<ScanExtent> scans = scans_of(c.jpeg);
    ASSERT_GE(scans.size(), 6u) << c.name;
    const auto validator = d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(header_of(c)));
    ASSERT_TRUE(validator) << c.name;
    const d::ProgressiveVerdict v = validator->judge(tail_of(c.jpeg, c.sos_end));
    EXPECT_TRUE(v.valid) << c.name;
    EXPECT_TRUE(v.first_scan_fits) << c.name;
    EXPECT_EQ(v.first_scan_end, static_cast<std::int64_t>(scans[0].end - c.sos_end)) << c.name;
    EXPECT_EQ(v.eoi, static_cast<std::int64_t>(eoi_of(c.jpeg) - c.sos_end)) << c.name;
    EXPECT_EQ(d::judge_progressive_stream(header_of(c), tail_of(c.jpeg, c.sos_end)), v) << c.name;
    // The rest of the stream, judged from the first scan's end, agrees.
    EXPECT_EQ(validator->judge_after_first_scan(tail_of(c.jpeg, c.sos_end), v.first_scan_end), v) << c.name;
    // Bytes after the EOI play no part.
    Bytes trailing = c.jpeg;
    const Bytes junk = korvel_test::random_bytes(3000, 5);
    trailing.insert(trailing.end(), junk.begin(), junk.end());
    EXPECT_TRUE(validator->judge(tail_of(trailing, c.sos_end)).valid) << c.name;

    // Starts some way off the true one, and starts inside later scans. (A
    // start a byte or two off can fall into step within the first blocks
    // and decode the same number of them: which start of such a family is
    // the true one is not the validator's question.)
    for (const std::int64_t off : {-9, 17, 61, 1000}) {
      const std::size_t start = c.sos_end + static_cast<std::size_t>(off);
      const d::ProgressiveVerdict wrong = validator->judge(ByteView(c.jpeg).subspan(start));
      EXPECT_FALSE(wrong.valid) << c.name << " start " << off;
      EXPECT_FALSE(wrong.first_scan_fits) << c.name << " start " << off;
    }
    for (std::size_t k = 1; k < scans.size(); ++k)
      EXPECT_FALSE(validator->judge(ByteView(c.jpeg).subspan(scans[k].begin)).valid) << c.name << " scan " << k;
  }
}

TEST(ProgressiveValidator, BaselineHeadersAndBaselineDataAreNotProgressiveStreams) {
  const ProgressiveCase& prog = progressive_cases()[1];
  const Bytes baseline = korvel_test::read_photo("canon_sx60hs_hdr_off.jpg");
  const std::size_t baseline_sos = korvel_test::photo("canon_sx60hs_hdr_off.jpg").sos_end;
  // A baseline header has no progressive verdict at all.
  EXPECT_FALSE(d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(ByteView(baseline).first(baseline_sos))));
  EXPECT_FALSE(d::judge_progressive_stream(ByteView(baseline).first(baseline_sos), tail_of(baseline, baseline_sos)).valid);
  // Baseline scan data under a progressive header: rejected at every start
  // near the true one.
  const auto validator = d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(header_of(prog)));
  ASSERT_TRUE(validator);
  for (std::size_t start = baseline_sos - 8; start < baseline_sos + 64; ++start)
    EXPECT_FALSE(validator->judge(ByteView(baseline).subspan(start)).first_scan_fits) << start;
  // Nothing at all, and a header without the progression's first scan.
  EXPECT_FALSE(validator->judge({}).valid);
  Bytes ac_first_header(header_of(prog).begin(), header_of(prog).end());
  ac_first_header[ac_first_header.size() - 3] = 1;  // Ss = 1: an AC scan before any DC
  EXPECT_FALSE(d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(ac_first_header)));
}

// An edit of a whole progressive file (absent where the file has nothing
// it applies to), and whether the stream stays valid.
struct StreamEdit {
  std::string name;
  std::function<std::optional<Bytes>(const Bytes&, const std::vector<ScanExtent>&)> edit;
  bool stays_valid = false;
};

Bytes splice(const Bytes& jpeg, std::size_t begin, std::size_t end, const Bytes& with = {}) {
  Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(begin));
  out.insert(out.end(), with.begin(), with.end());
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
  return out;
}

// The segments between scan k - 1's data and scan k's SOS (libjpeg puts
// each scan's fitted tables there).
std::size_t segments_before(const std::vector<ScanExtent>& scans, std::size_t k) { return scans[k - 1].end; }

// The first later scan that brings its own tables.
std::optional<std::size_t> scan_with_own_tables(const Bytes& jpeg, const std::vector<ScanExtent>& scans) {
  for (std::size_t k = 2; k < scans.size(); ++k)
    for (std::size_t p = scans[k - 1].end; p + 1 < scans[k].sos; ++p)
      if (jpeg[p] == 0xFF && jpeg[p + 1] == 0xC4) return k;
  return std::nullopt;
}

TEST(ProgressiveValidator, BrokenStreamsAreRejected) {
  const Bytes eoi{0xFF, 0xD9};
  const std::vector<StreamEdit> edits{
      {"the last scan lost (EOI where its SOS stood)",
       [&](const Bytes& j, const auto& s) { return splice(j, s.back().sos, j.size(), eoi); }},
      {"the last three scans lost",
       [&](const Bytes& j, const auto& s) { return splice(j, s[s.size() - 3].sos, j.size(), eoi); }},
      {"a middle scan lost with its tables",
       [](const Bytes& j, const auto& s) { return splice(j, segments_before(s, 3), s[3].end); }},
      {"no EOI after the last scan",
       [](const Bytes& j, const auto& s) { return splice(j, s.back().end, j.size()); }},
      {"an EOI inside the last scan's data",
       [&](const Bytes& j, const auto& s) { return splice(j, (s.back().begin + s.back().end) / 2, j.size(), eoi); }},
      {"a later scan's tables lost",
       [](const Bytes& j, const auto& s) -> std::optional<Bytes> {
         const auto k = scan_with_own_tables(j, s);
         if (!k) return std::nullopt;
         return splice(j, segments_before(s, *k), s[*k].sos);
       }},
      {"a refinement's Al changed",
       [](const Bytes& j, const auto& s) -> std::optional<Bytes> {
         for (const ScanExtent& e : s) {
           if (e.ah == 0) continue;
           Bytes out = j;
           out[e.begin - 1] = static_cast<std::uint8_t>(e.ah << 4 | (e.al + 1));
           return out;
         }
         return std::nullopt;
       }},
      {"an AC band stretched by one coefficient",
       [](const Bytes& j, const auto& s) -> std::optional<Bytes> {
         for (const ScanExtent& e : s) {
           if (e.ss == 0 || e.se == 63) continue;
           Bytes out = j;
           ++out[e.begin - 2];
           return out;
         }
         return std::nullopt;
       }},
      {"junk bytes between two scans",
       [](const Bytes& j, const auto& s) { return splice(j, s[2].sos, s[2].sos, Bytes{0x12, 0x34}); }},
      {"a comment between two scans",
       [](const Bytes& j, const auto& s) { return splice(j, s[2].sos, s[2].sos, Bytes{0xFF, 0xFE, 0x00, 0x04, 'h', 'i'}); },
       true},
      {"junk after the EOI",
       [](const Bytes& j, const auto&) { return splice(j, j.size(), j.size(), korvel_test::random_bytes(900, 3)); },
       true},
  };
  for (const ProgressiveCase& c : progressive_cases()) {
    const std::vector<ScanExtent> scans = scans_of(c.jpeg);
    const auto validator = d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(header_of(c)));
    ASSERT_TRUE(validator) << c.name;
    for (const StreamEdit& e : edits) {
      const std::optional<Bytes> edited = e.edit(c.jpeg, scans);
      if (!edited) continue;
      EXPECT_EQ(validator->judge(tail_of(*edited, c.sos_end)).valid, e.stays_valid) << c.name << ": " << e.name;
    }
  }
}

TEST(ProgressiveValidator, RestartMarkersMustKeepTheirIntervalAndOrder) {
  for (const ProgressiveCase& c : progressive_cases()) {
    if (c.name.find("restart") == std::string::npos) continue;
    const auto validator = d::ProgressiveValidator::for_header(jpeg_repair::HeaderInfo(header_of(c)));
    ASSERT_TRUE(validator) << c.name;
    // The restart markers of a later scan.
    const std::vector<ScanExtent> scans = scans_of(c.jpeg);
    const ScanExtent& scan = scans[2];
    std::vector<std::size_t> markers;
    for (std::size_t p = scan.begin; p + 1 < scan.end; ++p)
      if (c.jpeg[p] == 0xFF && c.jpeg[p + 1] >= 0xD0 && c.jpeg[p + 1] <= 0xD7) markers.push_back(p);
    ASSERT_GE(markers.size(), 3u) << c.name;
    const std::size_t m = markers[1];
    Bytes renumbered = c.jpeg;
    renumbered[m + 1] = static_cast<std::uint8_t>(0xD0 + ((renumbered[m + 1] - 0xD0 + 1) & 7));
    EXPECT_FALSE(validator->judge(tail_of(renumbered, c.sos_end)).valid) << c.name << ": renumbered";
    EXPECT_FALSE(validator->judge(tail_of(splice(c.jpeg, m, m + 2), c.sos_end)).valid) << c.name << ": removed";
    const Bytes extra{0xFF, static_cast<std::uint8_t>(c.jpeg[m + 1])};
    EXPECT_FALSE(validator->judge(tail_of(splice(c.jpeg, m, m, extra), c.sos_end)).valid) << c.name << ": doubled";
    // A stray byte inside an interval moves its end off the marker.
    EXPECT_FALSE(validator->judge(tail_of(splice(c.jpeg, m, m, Bytes{0x00}), c.sos_end)).valid) << c.name << ": padded";
  }
}

}  // namespace
