// The Annex K tables the engine carries as data, held to what libjpeg-turbo
// writes: a single wrong entry would make every scan coded with the
// standard tables fail to decode, or every estimated quantisation table
// wrong, with no visible cause.
#include "jpeg_repair/header/annex_k.hpp"

#include <gtest/gtest.h>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/pixel_decoder.hpp"

namespace {
using namespace jpeg_repair;
using namespace jpeg_repair::detail;

// The DHT payload tables of a header, in order, as bytes.
std::vector<Bytes> dht_tables_of(const Bytes& header) {
  std::vector<Bytes> tables;
  std::size_t pos = 2;
  while (pos + 4 <= header.size()) {
    const std::uint8_t code = header[pos + 1];
    const std::size_t end = pos + 2 + (std::size_t{header[pos + 2]} << 8 | header[pos + 3]);
    if (code == 0xC4) {
      for (std::size_t p = pos + 4; p < end;) {
        std::size_t total = 0;
        for (int i = 1; i <= 16; ++i) total += header[p + static_cast<std::size_t>(i)];
        tables.emplace_back(header.begin() + static_cast<std::ptrdiff_t>(p),
                            header.begin() + static_cast<std::ptrdiff_t>(p + 17 + total));
        p += 17 + total;
      }
    }
    pos = end;
  }
  return tables;
}

TEST(AnnexK, HuffmanTablesAreTheOnesLibjpegWritesWithoutOptimisation) {
  const Bytes header = build_generic_header(64, 64, 90, "4:2:0");
  std::vector<Bytes> ours;
  for (const StandardHuffmanTable& t : annex_k_huffman_tables()) ours.push_back(dht_table_bytes(t));
  std::vector<Bytes> libjpeg = dht_tables_of(header);
  std::sort(ours.begin(), ours.end());
  std::sort(libjpeg.begin(), libjpeg.end());
  EXPECT_EQ(ours, libjpeg);
}

TEST(AnnexK, QualityScalingGivesLibjpegsTablesAtEveryQuality) {
  for (int quality = 1; quality <= 100; ++quality) {
    const QuantTables dqt = parse_dqt(build_generic_header(16, 16, quality, "4:2:0"));
    ASSERT_EQ(dqt.size(), 2u);
    const QuantValues luma = ijg_scaled_quant(annex_k_luminance_quant(), quality);
    const QuantValues chroma = ijg_scaled_quant(annex_k_chrominance_quant(), quality);
    for (int z = 0; z < 64; ++z) {
      const auto natural = static_cast<std::size_t>(ZIGZAG[static_cast<std::size_t>(z)]);
      ASSERT_EQ(dqt.at(0)[static_cast<std::size_t>(z)], luma[natural]) << "quality " << quality << " entry " << z;
      ASSERT_EQ(dqt.at(1)[static_cast<std::size_t>(z)], chroma[natural]) << "quality " << quality << " entry " << z;
    }
  }
}

}  // namespace
