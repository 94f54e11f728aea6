// libjpeg-turbo wrapper: in-memory decode in strict or lenient mode, top-rows
// decode, and the two encoders.
#include "jpeg_repair/codec.hpp"

namespace jpeg_repair {

DecodeOutcome decode_jpeg(ByteView, DecodeMode, int) noexcept { return {std::nullopt, "not implemented"}; }
std::optional<std::pair<int, int>> read_jpeg_size(ByteView) noexcept { return std::nullopt; }
Bytes encode_jpeg(const Image&, int) { throw CodecError("not implemented: encode_jpeg"); }
Bytes encode_black_jpeg(int, int, int, int, bool) { throw CodecError("not implemented: encode_black_jpeg"); }

}  // namespace jpeg_repair
