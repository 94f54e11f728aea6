// The README's recipe for a job too large for one machine, run as written:
// GNU Parallel hands chunks of the file list to korvel-repair on two hosts
// (both this machine, reached through a stand-in for ssh), each chunk writes
// its own output folder and JSON report, and jq merges the reports. The
// merged report and the outputs must be those of one run over the list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "jpeg_repair/types.hpp"
#include "support/fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using korvel_test::TempDir;

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string sh_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command and returns what it printed.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// input path -> output path, from a report.
std::map<std::string, std::string> outputs_of(const fs::path& report) {
  std::map<std::string, std::string> out;
  std::istringstream lines(shell("jq -r '.[] | select(.output_path) | [.input_path, .output_path] | @tsv' " +
                                 sh_quote(report)));
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

TEST(LargeJobs, ChunksOnTwoHostsGiveTheReportOfOneRun) {
  if (!have("parallel") || !have("jq")) GTEST_SKIP() << "GNU Parallel or jq is not installed";
  TempDir dir;
  fs::create_directories(dir / "damaged");
  // Files of one camera (either photo's header fits both): header damage of
  // several sizes, and one file encrypted in place that only tail recovery
  // brings back (in part).
  std::vector<fs::path> files;
  auto add = [&](const std::string& name, const jpeg_repair::Bytes& data) {
    files.push_back(dir / "damaged" / name);
    korvel_test::write_bytes(files.back(), data);
  };
  const std::string a = "pentax_istdl_imgp6666.jpg", b = "pentax_istdl_imgp6674.jpg";
  for (int n = 0; n < 6; ++n) {
    add("IMGP 66" + std::to_string(10 + n) + ".JPG.locked", korvel_test::header_damaged(n % 2 ? b : a, 40 + n));
  }
  add("IMGP6620.JPG.locked", korvel_test::encrypt_in_place(korvel_test::read_photo(a), 41));
  {
    // NUL-separated, as find -print0 writes it.
    std::ofstream list(dir / "files.list", std::ios::binary);
    for (const fs::path& f : files) list << f.string() << '\0';
  }
  const std::string cli = KORVEL_CLI_PATH;
  const std::string reference = korvel_test::photo_path(a).string();

  // The recipe: three files per chunk, one chunk at a time per host.
  const fs::path hosts_log = dir / "hosts.log";
  const std::string recipe =
      "cd " + sh_quote(dir.path()) + " && mkdir -p reports && FAKE_SSH_LOG=" + sh_quote(hosts_log) +
      " parallel --will-cite -0 --ssh " + sh_quote(FAKE_SSH) + " -S 1/hostA,1/hostB -N 3 -a files.list " +
      sh_quote(cli) + " --quiet --reference " + sh_quote(reference) +
      " --output fixed/part-{#} --json reports/part-{#}.json {} >/dev/null 2>parallel.log;"
      " jq -s add reports/part-*.json > report.json";
  std::system(recipe.c_str());
  const std::string single = "cd " + sh_quote(dir.path()) + " && xargs -0 -a files.list " + sh_quote(cli) +
                             " --quiet --reference " + sh_quote(reference) +
                             " --output single --json single.json >/dev/null 2>&1";
  std::system(single.c_str());

  // Both hosts worked.
  std::set<std::string> hosts;
  std::istringstream log(shell("cat " + sh_quote(hosts_log)));
  for (std::string h; std::getline(log, h);) hosts.insert(h);
  EXPECT_EQ(hosts, (std::set<std::string>{"hostA", "hostB"}));

  // The same report, apart from the folder each output went to.
  const std::string normalise = "jq -S 'map(del(.output_path)) | sort_by(.input_path)' ";
  const std::string merged = shell(normalise + sh_quote(dir / "report.json"));
  ASSERT_NE(merged.find("IMGP6620.JPG.locked"), std::string::npos)
      << merged << "\nGNU Parallel said:\n" << shell("cat " + sh_quote(dir / "parallel.log"));
  EXPECT_EQ(merged, shell(normalise + sh_quote(dir / "single.json")));
  // The same outputs, byte for byte.
  const auto chunked = outputs_of(dir / "report.json");
  const auto whole = outputs_of(dir / "single.json");
  EXPECT_EQ(chunked.size(), 7u);
  ASSERT_EQ(chunked.size(), whole.size());
  for (const auto& [input, output] : chunked) {
    const fs::path chunk_output = fs::path(output).is_absolute() ? fs::path(output) : dir / output;
    const fs::path single_output =
        fs::path(whole.at(input)).is_absolute() ? fs::path(whole.at(input)) : dir / whole.at(input);
    EXPECT_EQ(jpeg_repair::read_file(chunk_output), jpeg_repair::read_file(single_output)) << input;
  }
}

}  // namespace
