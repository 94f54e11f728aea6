// The up-front check of a run's header, from the parsed header (the same
// layout the validator and the pixel decoder use, and the frame and tables
// read at its segment index) and the codec's own reading of the header,
// which is what every decode of the run will meet.
#include "jpeg_repair/header_check.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "jpeg_repair/codec.hpp"
#include "jpeg_repair/header.hpp"

namespace jpeg_repair {

namespace {

// libjpeg's limit on the components of one frame.
constexpr std::size_t MAX_FRAME_COMPONENTS = 10;

std::optional<std::string> layout_problem(const HeaderInfo& info) {
  const ByteView header = info.bytes();
  const detail::SegmentIndex& index = info.segments();
  std::optional<detail::Frame> frame;
  try {
    frame = detail::parse_sof(header, index);
  } catch (const std::exception& e) {
    return std::string("its frame (SOF) segment cannot be read (") + e.what() + ")";
  }
  if (!frame) return std::string("it has no frame (SOF) segment");
  if (frame->width < 1 || frame->height < 1 || frame->width > MAX_JPEG_DIMENSION ||
      frame->height > MAX_JPEG_DIMENSION) {
    return "its frame declares " + format_thousands(frame->width) + " x " +
           format_thousands(frame->height) + " pixels; a photo has 1 to " +
           format_thousands(MAX_JPEG_DIMENSION) + " pixels on each side";
  }
  if (frame->components.empty() || frame->components.size() > MAX_FRAME_COMPONENTS) {
    return "its frame has " + std::to_string(frame->components.size()) +
           " colour components; a photo has 1 to " + std::to_string(MAX_FRAME_COMPONENTS);
  }
  for (const detail::FrameComponent& c : frame->components) {
    if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) {
      return "a component of its frame has sampling factors " + std::to_string(c.h) + "x" +
             std::to_string(c.v) + "; they must be 1 to 4";
    }
  }

  // A header without a layout is built again, at its index, for the reason.
  std::optional<detail::JpegLayout> rebuilt;
  const detail::JpegLayout* layout = info.layout();
  if (!layout) {
    try {
      layout = &rebuilt.emplace(header, index);
    } catch (const std::exception& e) {
      return std::string("its tables cannot be used (") + e.what() + ")";
    }
  }
  if (!layout->scan_components || layout->scan_components->empty()) {
    return std::string("it has no scan (SOS) segment that names the frame's components");
  }
  std::set<int> seen;
  for (const detail::ScanComponent& s : *layout->scan_components) {
    if (layout->by_id.count(s.selector) == 0 || !seen.insert(s.selector).second) {
      return "its scan (SOS) names component " + std::to_string(s.selector) +
             ", which the frame lacks or which it names twice";
    }
  }
  // Every table the first scan needs must be there; a progressive file may
  // define its AC tables later, between scans, but its first scan is a DC
  // scan.
  const bool progressive = info.progressive();
  const detail::HuffmanTables tables = detail::parse_dht(header, index);
  for (const detail::ScanComponent& s : *layout->scan_components) {
    const auto dc = tables.find({0, s.dc_table});
    if (dc == tables.end()) {
      return "the DC Huffman table " + std::to_string(s.dc_table) + " that its scan uses is missing";
    }
    // A DC symbol is the bit length of a difference: 15 at most.
    if (std::any_of(dc->second.codes.begin(), dc->second.codes.end(),
                    [](const detail::HuffmanCode& code) { return code.symbol > 15; })) {
      return "its DC Huffman table " + std::to_string(s.dc_table) + " holds symbols over 15";
    }
    if (!progressive && tables.count({1, s.ac_table}) == 0) {
      return "the AC Huffman table " + std::to_string(s.ac_table) + " that its scan uses is missing";
    }
  }
  for (const detail::FrameComponent& c : layout->components) {
    const auto q = layout->dqt.find(c.tq);
    if (q == layout->dqt.end() || q->second.size() < 64) {
      return "the quantization table " + std::to_string(c.tq) + " that its frame uses is " +
             (q == layout->dqt.end() ? "missing" : "cut short");
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> header_problem(const HeaderInfo& header) noexcept {
  try {
    if (auto problem = layout_problem(header)) return problem;
    // The codec reads the header the way every decode of the run will; an
    // EOI after it keeps the read from wanting scan data.
    Bytes probe(header.bytes().begin(), header.bytes().end());
    probe.push_back(0xFF);
    probe.push_back(0xD9);
    if (!read_jpeg_size(probe)) return std::string("the JPEG codec cannot read it");
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::string("there is not enough memory to read it");
  } catch (const std::exception& e) {
    return std::string("it cannot be read (") + e.what() + ")";
  }
}

std::optional<std::string> header_problem(ByteView header) noexcept {
  try {
    return header_problem(HeaderInfo(header));
  } catch (const std::bad_alloc&) {
    return std::string("there is not enough memory to read it");
  }
}

void require_usable_header(const HeaderInfo& header) {
  if (const auto problem = header_problem(header)) {
    throw RepairError("This header cannot be used for a repair: " + *problem + ".");
  }
}

void require_usable_header(ByteView header) { require_usable_header(HeaderInfo(header)); }

}  // namespace jpeg_repair
