// The example tables of ITU-T T.81 Annex K, as data: the luminance and
// chrominance quantisation tables of K.1 with libjpeg's quality scaling,
// and the four typical Huffman tables of K.3. Most cameras and phones code
// their scans with these Huffman tables (libjpeg writes them whenever table
// optimisation is off), so a scan whose own tables are lost can often still
// be decoded with them. The tests hold every entry to what libjpeg writes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "jpeg_repair/types.hpp"

namespace jpeg_repair::detail {

// One Huffman table as a DHT segment stores it: 16 counts (codes of each
// length 1..16) and the symbols in code order.
struct StandardHuffmanTable {
  int table_class = 0;  // 0 DC, 1 AC
  int id = 0;           // 0 luminance, 1 chrominance (libjpeg's assignment)
  std::array<std::uint8_t, 16> counts{};
  std::span<const std::uint8_t> symbols;
};

// K.3.1 luminance DC, K.3.1 chrominance DC, K.3.2 luminance AC, K.3.2
// chrominance AC, as (class, id) (0, 0), (0, 1), (1, 0), (1, 1).
const std::array<StandardHuffmanTable, 4>& annex_k_huffman_tables();

// The table bytes of a DHT segment's payload: class/id byte, counts, symbols.
Bytes dht_table_bytes(const StandardHuffmanTable& table);

// Quantisation tables of K.1 in natural (row-major) order.
using QuantValues = std::array<std::uint16_t, 64>;
const QuantValues& annex_k_luminance_quant();
const QuantValues& annex_k_chrominance_quant();

// libjpeg's quality scaling (jpeg_quality_scaling, then the table scaled with
// force_baseline): quality 1..100 to a percentage, every entry
// (base * percentage + 50) / 100 kept within 1..255. Natural order.
QuantValues ijg_scaled_quant(const QuantValues& base, int quality);

}  // namespace jpeg_repair::detail
