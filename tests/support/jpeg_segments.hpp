// Test support: builders for hand-made JPEG marker segments and the
// standard Huffman tables of ITU-T T.81 Annex K, for tests that assemble
// headers byte by byte.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "jpeg_repair/header/annex_k.hpp"
#include "jpeg_repair/types.hpp"

namespace korvel_test {

using jpeg_repair::Bytes;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Marker, length (payload + 2) and payload.
inline Bytes segment(std::uint8_t code, const Bytes& payload) {
  const std::size_t length = payload.size() + 2;
  Bytes out(payload.size() + 4);
  out[0] = 0xFF;
  out[1] = code;
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// One table of a DHT payload: class/id byte, 16 counts, symbols.
inline Bytes dht_table(int table_class, int id, const std::array<std::uint8_t, 16>& counts,
                       const Bytes& symbols) {
  Bytes out(1 + counts.size() + symbols.size());
  out[0] = static_cast<std::uint8_t>((table_class << 4) | id);
  std::copy(counts.begin(), counts.end(), out.begin() + 1);
  std::copy(symbols.begin(), symbols.end(), out.begin() + 17);
  return out;
}

// The typical Huffman tables of T.81 Annex K, as the engine carries them
// (its tests hold them to what libjpeg writes): K.3 luminance DC and
// chrominance DC (same symbols), K.5 luminance AC.
inline const std::array<std::uint8_t, 16> kLumDcCounts = jpeg_repair::detail::annex_k_huffman_tables()[0].counts;
inline const Bytes kLumDcSymbols(jpeg_repair::detail::annex_k_huffman_tables()[0].symbols.begin(),
                                 jpeg_repair::detail::annex_k_huffman_tables()[0].symbols.end());
inline const std::array<std::uint8_t, 16> kChromDcCounts = jpeg_repair::detail::annex_k_huffman_tables()[1].counts;
inline const std::array<std::uint8_t, 16> kLumAcCounts = jpeg_repair::detail::annex_k_huffman_tables()[2].counts;
inline const Bytes kLumAcSymbols(jpeg_repair::detail::annex_k_huffman_tables()[2].symbols.begin(),
                                 jpeg_repair::detail::annex_k_huffman_tables()[2].symbols.end());

}  // namespace korvel_test
