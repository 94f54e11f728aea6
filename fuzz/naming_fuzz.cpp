// Fuzz target for what the batches and front ends make of file names: the
// cleaned output name, the batch's output names, the terminal-safe text
// and the JSON report. Names hold any bytes. A cleaned name ends in ".jpg"
// and holds no folder separator; the outputs a batch names are distinct
// (also in letter case) and inside its folder; terminal-safe text holds no
// control character and only valid UTF-8, and escaping it again changes
// nothing; the JSON report is valid UTF-8 that parses, with each name that
// is not UTF-8 given back byte for byte in its base64 field.
//
// Input: names separated by 0x00 bytes (at most 16).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "jpeg_repair/frontend.hpp"
#include "jpeg_repair/report.hpp"
#include "jpeg_repair/types.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_fuzz::require;

std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace std::string_literals;
  // Seeds: the names ransomware and cameras leave, two that clean to one
  // name, one in letter case only, Latin-1, UTF-8 and control characters.
  bool written = false;
  korvel_fuzz::write_seeds_if_asked([&](const std::string&, ByteView) {
    std::vector<Bytes> seeds;
    if (written) return seeds;
    written = true;
    for (const std::string& text :
         {"reference photo: /r/ref.jpg\0DSC_0002.JPG.[ID-1].[a@b].rmg\0DSC_0002.jpg.encrypted"s,
          "x\0photo.jpg\0PHOTO.JPG\0photo.jpeg.locked\0IMG_0001"s,
          "x\0caf\xe9.jpg\0\xe2\x9c\x93 ok.jpg\0evil\nOK  fake.jpg\x1b[31m.jpg"s}) {
      seeds.emplace_back(text.begin(), text.end());
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> names{""};
  for (std::size_t i = 0; i < size && names.size() <= 16; ++i) {
    if (data[i] == 0) names.emplace_back();
    else names.back().push_back(static_cast<char>(data[i] == '/' ? '_' : data[i]));
  }
  const fs::path folder = "/nonexistent-korvel-fuzz/in";
  std::vector<fs::path> inputs;
  for (const std::string& name : names) {
    if (name.empty() || name == "." || name == "..") continue;
    inputs.push_back(folder / name);
  }

  OutputNamer namer("/nonexistent-korvel-fuzz/out", inputs);
  std::set<std::string> outputs;
  BatchResults results;
  for (const fs::path& input : inputs) {
    const std::string clean = detail::clean_output_name(input);
    require(clean.size() >= 4 && clean.compare(clean.size() - 4, 4, ".jpg") == 0);
    require(clean.find('/') == std::string::npos);
    const OutputNamer::Choice choice = namer.choose(input);
    require(choice.path.parent_path() == "/nonexistent-korvel-fuzz/out");
    outputs.insert(folded(choice.path.string()));

    const std::string safe = frontend::terminal_safe(input.filename().string());
    require(frontend::is_valid_utf8(safe));
    for (std::size_t i = 0; i < safe.size(); ++i) {
      const auto c = static_cast<unsigned char>(safe[i]);
      require(c >= 0x20 && c != 0x7F);
      require(!(c == 0xC2 && i + 1 < safe.size() && static_cast<unsigned char>(safe[i + 1]) < 0xA0));
    }
    require(frontend::terminal_safe(safe) == safe);

    RepairResult r;
    r.repaired = true;
    r.output_path = choice.path;
    r.notes = {"note about " + input.filename().string()};
    results.emplace_back(input, r);
  }
  // One output per distinct input: names of inputs that do not exist are
  // compared without letter case, as on the volumes that ignore it.
  std::set<std::string> distinct_inputs;
  for (const fs::path& input : inputs) distinct_inputs.insert(folded(input.string()));
  require(outputs.size() == distinct_inputs.size());

  const std::string json_text = frontend::results_json(results, names.front());
  require(frontend::is_valid_utf8(json_text));
  const nlohmann::json json = nlohmann::json::parse(json_text);
  require(json.size() == results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string& raw = results[i].first.native();
    if (frontend::is_valid_utf8(raw)) {
      require(json[i]["input_path"] == raw && !json[i].contains("input_path_base64"));
    } else {
      require(base64_decode(json[i]["input_path_base64"].get<std::string>()) == raw);
    }
  }
  return 0;
}
