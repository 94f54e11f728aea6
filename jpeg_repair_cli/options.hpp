// korvel-repair's options: the parsed command line and the checks that make
// a combination of options a usage error. Kept apart from main() so that
// the parser can be tested and fuzzed on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel_cli {

// Most files --jobs may run side by side (each holds its data in memory).
inline constexpr long long MAX_JOBS = 1024;

// A command line that cannot run: the message says what to change.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  // Neither a reference nor a synthetic header (and not RAW mode): each
  // photo's own header, rebuilt or estimated.
  bool automatic() const { return !reference && !generic && !raw; }
  std::optional<std::string> reference;
  std::optional<std::pair<int, int>> generic;
  std::string subsampling = "4:2:0";
  int quality = 96;
  bool progressive = false;
  bool raw = false;
  bool full_search = false;
  bool height_sweep = true;
  bool recover_tail = true;
  bool recover_tail_asked = false;  // --recover-tail given
  std::optional<std::filesystem::path> output;
  std::optional<std::string> json;
  bool quiet = false;
  // Files repaired side by side; 0: one per core.
  unsigned jobs = 0;
  std::optional<std::int64_t> shift;
  bool partial = false;
  std::vector<std::string> paths;
};

// What the command line asks for: a run, or only the help or version text.
struct ParsedCommandLine {
  enum class Action { run, help, version } action = Action::run;
  Options options;
};

// Parses the arguments after the program name. Throws UsageError.
ParsedCommandLine parse_arguments(const std::vector<std::string>& args);

extern const char* const USAGE;

}  // namespace korvel_cli
