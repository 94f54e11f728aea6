// Fuzz target for korvel-repair's option parser: fuzzed arguments, split at
// 0x00 bytes. It must never crash and may refuse only with a usage error;
// what it accepts is a combination the program can run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "jpeg_repair_cli/options.hpp"

using korvel_fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace std::string_literals;
  // The seeds do not depend on the photo, yet the callback runs once per photo, so this flag makes
  // every later call return an empty list.
  bool written = false;
  korvel_fuzz::write_seeds_if_asked([&](const std::string&, korvel_fuzz::ByteView) {
    std::vector<korvel_fuzz::Bytes> seeds;
    if (written) return seeds;
    written = true;
    // The literals break after "\0" where a digit follows, since an octal escape takes up to three
    // digits: "\04032x3024" would start with the single byte \040. The s suffix keeps the text
    // beyond the first zero byte.
    for (const std::string& text :
         {"--reference\0good.jpg\0--json\0-\0damaged/"s,
          "--generic\0" "4032x3024\0--quality\0" "90\0--progressive\0--output\0out\0a.jpg"s,
          "--raw\0--shift\0" "12345\0x.CR2"s, "--partial\0--no-height-sweep\0--\0-x.jpg"s}) {
      seeds.emplace_back(text.begin(), text.end());
    }
    return seeds;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{""};
  // The 32nd zero byte adds a 33rd, empty argument and ends the loop, so the rest of the input is
  // ignored.
  for (std::size_t i = 0; i < size && args.size() <= 32; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  korvel_cli::ParsedCommandLine parsed;
  try {
    // Only UsageError is caught; any other exception escapes and libFuzzer reports it as a crash.
    parsed = korvel_cli::parse_arguments(args);
  } catch (const korvel_cli::UsageError&) {
    return 0;
  }
  if (parsed.action != korvel_cli::ParsedCommandLine::Action::run) return 0;
  const korvel_cli::Options& o = parsed.options;
  require(!o.paths.empty());
  require(!(o.reference && o.generic));
  if (o.generic) {
    require(o.generic->first >= 1 && o.generic->first <= 65500);
    require(o.generic->second >= 1 && o.generic->second <= 65500);
  }
  require(o.quality >= 1 && o.quality <= 100);
  require(o.subsampling == "4:2:0" || o.subsampling == "4:2:2" || o.subsampling == "4:4:4");
  require(!(o.shift && o.partial));
  // An absent shift passes, and so does 0.
  require(!o.shift || *o.shift >= 0);
  require(!o.json || !o.json->empty());
  require(!(o.recover_tail_asked && (o.raw || o.partial || o.shift)));
  return 0;
}
