// Building a HeaderInfo: one walk indexes the header's segments, and every
// fact is read from the segment the index points at.
#include "jpeg_repair/header/header_info.hpp"

#include <utility>

namespace jpeg_repair {
namespace {

// The last SOS segment whose declared length reaches exactly the header's
// end, searched backwards from the end.
std::optional<std::size_t> find_final_sos(ByteView header) {
  const std::size_t size = header.size();
  for (std::size_t i = size >= 4 ? size - 4 : 0; i-- > 0;) {
    if (header[i] != 0xFF || header[i + 1] != 0xDA) continue;
    const std::size_t length = (std::size_t{header[i + 2]} << 8) | header[i + 3];
    if (i + 2 + length == size) return i;
  }
  return std::nullopt;
}

// The scan parameters of the SOS that ends the header, when it is an SOS of
// `ns` components that reaches exactly the end.
std::optional<detail::ScanParams> trailing_scan_params(ByteView header, std::size_t ns) {
  const std::size_t ls = 6 + 2 * ns;
  if (header.size() < ls + 2) return std::nullopt;
  const std::size_t p = header.size() - ls - 2;
  if (header[p] != 0xFF || header[p + 1] != 0xDA) return std::nullopt;
  if ((std::size_t{header[p + 2]} << 8 | header[p + 3]) != ls || header[p + 4] != ns) return std::nullopt;
  const std::uint8_t last = header[header.size() - 1];
  return detail::ScanParams{header[header.size() - 3], header[header.size() - 2], last >> 4, last & 0x0F};
}

}  // namespace

namespace detail {

HeaderInfo header_info(ByteView header, const JpegLayout* layout) {
  if (!layout) return HeaderInfo(header);
  HeaderInfo info;
  info.bytes_.assign(header.begin(), header.end());
  info.index_ = index_segments(info.bytes_);
  info.progressive_ = is_progressive(info.index_);
  info.dimensions_ = header_dimensions(info.bytes_, info.index_);
  // Borrowed: an owner-less pointer that never deletes.
  info.layout_ = std::shared_ptr<const JpegLayout>(std::shared_ptr<const JpegLayout>{}, layout);
  info.derive_from_bytes();
  return info;
}

}  // namespace detail

HeaderInfo::HeaderInfo(ByteView header) : bytes_(header.begin(), header.end()) {
  index_ = detail::index_segments(bytes_);
  progressive_ = detail::is_progressive(index_);
  dimensions_ = detail::header_dimensions(bytes_, index_);
  // As JpegLayout::try_build: any failure to build leaves no layout.
  try {
    layout_ = std::make_shared<const detail::JpegLayout>(bytes_, index_);
  } catch (...) {
    layout_.reset();
  }
  derive_from_bytes();
}

void HeaderInfo::derive_from_bytes() {
  final_sos_ = find_final_sos(bytes_);
  final_scan_.reset();
  if (layout_ && layout_->scan_components)
    final_scan_ = trailing_scan_params(bytes_, layout_->scan_components->size());
}

std::optional<ByteView> HeaderInfo::final_sos() const noexcept {
  if (!final_sos_) return std::nullopt;
  return bytes().subspan(*final_sos_);
}

HeaderInfo HeaderInfo::with_height(std::int64_t height) const {
  Bytes bytes = detail::with_height(bytes_, index_, height);
  // A frame segment that declares fewer than 5 bytes ends before its height
  // field, so the walk reads the patched bytes in search of the next
  // marker: such a header is parsed afresh. Otherwise the walk steps over
  // them and every segment stays where it was.
  const std::size_t sof = *index_.sof;  // detail::with_height found it
  if ((std::size_t{bytes_[sof + 2]} << 8 | bytes_[sof + 3]) < 5) return HeaderInfo(bytes);
  HeaderInfo patched;
  patched.bytes_ = std::move(bytes);
  patched.index_ = index_;
  patched.progressive_ = progressive_;
  if (dimensions_) patched.dimensions_ = std::pair{dimensions_->first, static_cast<int>(height)};
  if (layout_)
    patched.layout_ = std::make_shared<const detail::JpegLayout>(layout_->with_height(static_cast<int>(height)));
  patched.derive_from_bytes();
  return patched;
}

}  // namespace jpeg_repair
