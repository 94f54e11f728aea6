// Header handling: the marker walk over JPEG segments, the reference header
// cut from a photo or RAW container, the segment parsers and the scan
// layout, and the synthetic header.
#include "jpeg_repair/header.hpp"

#include <stdexcept>

namespace jpeg_repair {

// ===== Marker walk and reference header ====================================

namespace detail {
Bytes extract_reference_header(ByteView, std::int64_t) { throw std::logic_error("not implemented: extract_reference_header"); }
bool is_progressive_header(ByteView) { throw std::logic_error("not implemented: is_progressive_header"); }
}  // namespace detail

Bytes load_reference_header(const std::filesystem::path&) { throw std::logic_error("not implemented: load_reference_header"); }
std::optional<EmbeddedSpan> find_largest_embedded_jpeg(ByteView) { throw std::logic_error("not implemented: find_largest_embedded_jpeg"); }
Bytes load_reference_header_from_raw_container(const std::filesystem::path&) { throw std::logic_error("not implemented: load_reference_header_from_raw_container"); }

// ===== Header segment parsers and scan layout ==============================

namespace detail {
std::optional<std::uint8_t> CodeTable::find(int, std::uint32_t) const { throw std::logic_error("not implemented: CodeTable::find"); }
std::optional<std::pair<int, int>> header_dimensions(ByteView) { throw std::logic_error("not implemented: header_dimensions"); }
Bytes with_height(ByteView, std::int64_t) { throw std::logic_error("not implemented: with_height"); }
std::optional<Frame> parse_sof(ByteView) { throw std::logic_error("not implemented: parse_sof"); }
std::optional<std::vector<ScanComponent>> parse_sos_components(ByteView) { throw std::logic_error("not implemented: parse_sos_components"); }
int parse_dri(ByteView) { throw std::logic_error("not implemented: parse_dri"); }
HuffmanTables parse_dht(ByteView) { throw std::logic_error("not implemented: parse_dht"); }
QuantTables parse_dqt(ByteView) { throw std::logic_error("not implemented: parse_dqt"); }
FastLookupTable build_fast_lookup(const CodeTable&) { throw std::logic_error("not implemented: build_fast_lookup"); }
JpegLayout::JpegLayout(ByteView) { throw std::logic_error("not implemented: JpegLayout"); }
std::optional<JpegLayout> JpegLayout::try_build(ByteView) noexcept { return std::nullopt; }
}  // namespace detail

// ===== Generic header synthesis ============================================

Bytes build_generic_header(std::int64_t, std::int64_t, int, std::string_view, bool) { throw std::logic_error("not implemented: build_generic_header"); }

}  // namespace jpeg_repair
