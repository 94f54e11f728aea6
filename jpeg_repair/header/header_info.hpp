// HeaderInfo: a header parsed once. A run gets its header bytes once (a
// reference photo, a RAW file's preview, the synthetic header) and builds
// one HeaderInfo from them; every search, check and repair after that reads
// the header's facts from this value instead of walking the bytes again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair/types.hpp"

namespace jpeg_repair {

class HeaderInfo;

namespace detail {

// The value of a header for callers that hold its layout already (the
// byte-level entry points that take one): `layout`, when given, must be the
// header's own and outlive the value; it is used instead of a second one.
HeaderInfo header_info(ByteView header, const JpegLayout* layout);

// The spectral selection and successive approximation of a scan header.
struct ScanParams {
  int ss = 0;  // first coefficient of the band
  int se = 0;  // last coefficient
  int ah = 0;  // bit position of the previous pass (0: the first pass)
  int al = 0;  // bit position of this pass
  friend bool operator==(const ScanParams&, const ScanParams&) = default;
};

}  // namespace detail

// The header's bytes and what they declare. Immutable once built and cheap
// to copy (the layout is shared), so threads may share one freely. Building
// never throws for malformed bytes: a fact that cannot be read is absent
// (no layout, no dimensions), exactly as the byte-level parsers would find.
class HeaderInfo {
 public:
  explicit HeaderInfo(ByteView header);

  // The header bytes, SOI through the SOS segment.
  ByteView bytes() const noexcept { return bytes_; }
  // Where its segments begin, for the segment parsers that read at an index.
  const detail::SegmentIndex& segments() const noexcept { return index_; }
  // The main image's frame is progressive (SOF2).
  bool progressive() const noexcept { return progressive_; }
  // (width, height) declared by the first frame marker.
  std::optional<std::pair<int, int>> dimensions() const noexcept { return dimensions_; }
  // Frame, scan components, restart interval and tables; null when the
  // header does not parse into a usable layout.
  const detail::JpegLayout* layout() const noexcept { return layout_.get(); }
  // The layout's restart interval; 0 without a layout.
  int restart_interval() const noexcept { return layout_ ? layout_->restart_interval : 0; }
  // The SOS segment that ends the header (its 0xFF through the last byte).
  std::optional<ByteView> final_sos() const noexcept;
  // Ss, Se, Ah and Al of that SOS when it holds exactly the scan components
  // of the layout; absent otherwise.
  std::optional<detail::ScanParams> final_scan() const noexcept { return final_scan_; }

  // The header with its frame declaring `height` rows: the bytes patched
  // and the facts derived again without a second parse. Throws RepairError
  // as detail::with_height does.
  HeaderInfo with_height(std::int64_t height) const;

 private:
  friend HeaderInfo detail::header_info(ByteView header, const detail::JpegLayout* layout);
  HeaderInfo() = default;
  void derive_from_bytes();  // final_sos_ and final_scan_

  Bytes bytes_;
  detail::SegmentIndex index_;
  bool progressive_ = false;
  std::optional<std::pair<int, int>> dimensions_;
  std::shared_ptr<const detail::JpegLayout> layout_;
  std::optional<std::size_t> final_sos_;  // offset in bytes_
  std::optional<detail::ScanParams> final_scan_;
};

}  // namespace jpeg_repair
