// The JSON report of a run.
#include "jpeg_repair/report.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace jpeg_repair::frontend {

namespace {

using Json = nlohmann::ordered_json;

// Encodes with '=' padding and no line breaks. Full groups of three bytes go through the loop and
// one or two leftover bytes are handled after it, so empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char comes first because plain char may be signed: a byte of 0x80 or
    // more would widen to a negative number and spill into its neighbours' bits.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  // One leftover byte gives two characters and "==", two give three characters and "=": "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A path as text (the dump replaces bytes that are not UTF-8), and its
// exact bytes beside it when that text could not be exact.
void add_path(Json& object, const char* field, const std::filesystem::path& path) {
  // Binding native() to a std::string relies on a platform whose paths are byte strings, as on
  // POSIX.
  const std::string& bytes = path.native();
  object[field] = bytes;
  if (!is_valid_utf8(bytes)) object[std::string(field) + "_base64"] = base64(bytes);
}

// What a repair with the photo's own header found: the parts that
// survived, those a reference gave, those estimated, and the estimates.
Json rebuilt_object(const RebuiltHeader& h) {
  Json object = Json::object();
  object["salvaged"] = h.salvaged;
  object["from_reference"] = h.from_reference;
  object["estimated"] = h.estimated;
  // An empty optional becomes null rather than a missing key, so a script finds the same keys in
  // every rebuilt header.
  const auto number = [](const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); };
  object["width"] = number(h.width);
  object["height"] = number(h.height);
  object["sampling"] = h.sampling ? Json(*h.sampling) : Json(nullptr);
  object["restart_interval"] = number(h.restart_interval);
  object["quality"] = number(h.quality);
  object["chroma_quality"] = number(h.chroma_quality);
  return object;
}

// The ordered JSON type keeps insertion order, so the order of the statements here is the order of
// the fields in the report.
Json result_object(const std::filesystem::path& input, const RepairResult& r,
                   const std::string& header_source) {
  Json object = Json::object();
  add_path(object, "input_path", input);
  object["status"] = result_status(r);
  object["repaired"] = r.repaired;
  if (r.output_path) add_path(object, "output_path", *r.output_path);
  else object["output_path"] = nullptr;
  if (r.shift_used) object["shift_used"] = *r.shift_used;
  else object["shift_used"] = nullptr;
  object["notes"] = r.notes;
  object["header_source"] = header_source;
  object["rebuilt_header"] = r.rebuilt_header ? rebuilt_object(*r.rebuilt_header) : Json(nullptr);
  // Both conditions count: partial details on a result that was not repaired are left out, which
  // agrees with result_status, where "partial" also requires a repair.
  if (r.repaired && r.partial) {
    Json partial = Json::object();
    partial["mcus_recovered"] = r.partial->mcus_recovered;
    partial["mcus_total"] = r.partial->mcus_total;
    Json rows = Json::array();
    // Each pair goes in as a nested two-element array, so rows 2 to 5 appear as [2,5]; with no
    // estimated rows the field is an empty array, not null.
    for (const auto& [first, last] : r.partial->rows_estimated) rows.push_back({first, last});
    partial["rows_estimated"] = rows;
    partial["colours_estimated"] = r.partial->colours_estimated;
    object["partial"] = partial;
  } else {
    object["partial"] = nullptr;
  }
  return object;
}

}  // namespace

// The state is looked at before the outcome. A stopped file that was repaired all the same still
// reports "repaired" or "partial"; only one without a repair reports "stopped".
std::string_view result_status(const RepairResult& result) {
  switch (result.state) {
    case FileState::not_tried: return "not_tried";
    case FileState::stopped:
      if (!result.repaired) return "stopped";
      return result.partial ? "partial" : "repaired";
    case FileState::finished: break;
  }
  if (!result.repaired) return "failed";
  return result.partial ? "partial" : "repaired";
}

RepairResult not_tried_result(std::string note) {
  RepairResult result;
  result.notes.push_back(std::move(note));
  result.state = FileState::not_tried;
  return result;
}

std::string results_json(const BatchResults& results, const std::string& header_source) {
  std::string out = "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    out += i ? ",\n" : "\n";
    // An indent of -1 puts the object on a single line, and line breaks inside strings are
    // escaped, so the one-object-per-line layout holds. The replace handler swaps invalid UTF-8
    // for U+FFFD where the default handler would throw.
    out += result_object(results[i].first, results[i].second, header_source)
               .dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += results.empty() ? "]\n" : "\n]\n";
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 are left out of this range because they could only begin overlong
      // forms; they end in the final else, as do stray continuation bytes and F5 to FF.
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and all its continuation bytes must fit: E2 82 at the end of the text leaves 2
    // bytes where 3 are needed. This also keeps the loop below within the text.
    if (text.size() - i <= static_cast<std::size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace jpeg_repair::frontend
