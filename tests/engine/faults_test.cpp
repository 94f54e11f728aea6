// Faults on output with real failing file systems: a folder that cannot be
// created, a folder the user may not write to, and a disk that fills up in
// the middle of a write. The first two affect every file and end the batch
// with the system's message; a write that fails fails its file alone. None
// may leave a partial or temporary file, or change an input.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

#include "jpeg_repair/batch.hpp"
#include "jpeg_repair/header.hpp"
#include "jpeg_repair/strategies.hpp"
#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;
using korvel_test::TempDir;

struct Inputs {
  TempDir dir;
  std::vector<fs::path> paths;
  std::map<fs::path, std::pair<std::uint64_t, fs::file_time_type>> before;

  Inputs() {
    // Two small photos damaged in their header: both are repairable.
    int seed = 1;
    for (const char* name : {"hopper_gray.jpg", "nikon_e950_444.jpg"}) {
      const auto& facts = korvel_test::photo(name);
      const Bytes data = korvel_test::overwrite_random(korvel_test::read_photo(name), 0,
                                                       static_cast<std::size_t>(facts.sos_end / 2), seed++);
      const fs::path p = dir / (std::string(name) + ".locked");
      korvel_test::write_bytes(p, data);
      paths.push_back(p);
    }
    for (const auto& p : paths) before[p] = {korvel_test::file_checksum(p), fs::last_write_time(p)};
  }
  void expect_unchanged() const {
    for (const auto& [p, stamp] : before) {
      EXPECT_EQ(korvel_test::file_checksum(p), stamp.first) << p;
      EXPECT_EQ(fs::last_write_time(p), stamp.second) << p;
    }
  }
};

// Only finished photos may stand in the output folder: no temporary or
// truncated file under any name.
void expect_only_complete_outputs(const fs::path& dir, const std::set<std::string>& allowed) {
  if (!fs::exists(dir)) return;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(allowed.count(name)) << "unexpected file left behind: " << name;
  }
}

using Batch = std::function<BatchResults(ByteView, const std::vector<fs::path>&, const fs::path&)>;

std::vector<std::pair<std::string, Batch>> batches() {
  return {
      {"fragment batch, fast",
       [](ByteView h, const auto& p, const auto& o) {
         return batch_repair_multi_fragment(h, p, o, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, true);
       }},
      {"fragment batch, full",
       [](ByteView h, const auto& p, const auto& o) {
         return batch_repair_multi_fragment(h, p, o, DEFAULT_MIN_CLEAN_RUN, {}, {}, {}, false);
       }},
      {"partial batch", [](ByteView h, const auto& p, const auto& o) { return batch_repair(h, p, o, {}, {}, {}, true); }},
  };
}

// Runs `body` in a child process and returns what it wrote to the pipe
// (the error text), or "OK".
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("THROW ") + e.what();
    }
    (void)!write(fds[1], text.data(), text.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died with signal " + std::to_string(WTERMSIG(status));
  return out;
}

TEST(OutputFaults, FolderThatCannotBeCreated) {
  for (const auto& [name, batch] : batches()) {
    Inputs in;
    const Bytes header = load_reference_header(korvel_test::photo_path("hopper_gray.jpg"));
    korvel_test::write_bytes(in.dir / "plainfile", {1});
    const fs::path out = in.dir / "plainfile" / "Fix";
    try {
      batch(header, in.paths, out);
      ADD_FAILURE() << name << ": no error";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << name << ": " << e.what();
    }
    in.expect_unchanged();
  }
}

TEST(OutputFaults, FolderTheUserMayNotWriteTo) {
  // Root may write anywhere, so the batch runs in a child that has dropped
  // to an unprivileged user.
  for (const auto& [name, batch] : batches()) {
    Inputs in;
    const fs::path out = in.dir / "readonly";
    fs::create_directory(out);
    ::chmod(in.dir.path().c_str(), 0755);
    for (const auto& p : in.paths) ::chmod(p.c_str(), 0644);
    ::chmod(out.c_str(), 0555);
    const Bytes header = load_reference_header(korvel_test::photo_path("hopper_gray.jpg"));
    const std::string got = in_child([&, &batch = batch]() -> std::string {
      if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return "cannot drop privileges";
      batch(header, in.paths, out);
      return "OK";
    });
    EXPECT_NE(got.find("THROW"), std::string::npos) << name << ": " << got;
    EXPECT_NE(got.find("Permission denied"), std::string::npos) << name << ": " << got;
    expect_only_complete_outputs(out, {});
    in.expect_unchanged();
  }
}

TEST(OutputFaults, DiskFullInTheMiddleOfAWrite) {
  // A file-size limit smaller than the first output makes its write fail
  // for real (EFBIG) part way through. That file fails with the system's
  // reason; the batch itself finishes, and the file after it is saved.
  // The big one is the damaged grey photo with 100 KB of camera padding
  // (zero bytes) after its EOI, which a repair keeps.
  for (const auto& [name, batch] : batches()) {
    Inputs in;
    Bytes padded = read_file(in.paths[0]);
    padded.insert(padded.end(), 100 * 1024, 0);
    const fs::path big = in.dir / "padded.jpg.locked";
    korvel_test::write_bytes(big, padded);
    const fs::path out = in.dir / "out";
    const Bytes header = load_reference_header(korvel_test::photo_path("hopper_gray.jpg"));
    const std::string got = in_child([&, &batch = batch]() -> std::string {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = 64 * 1024;  // the small output is ~5 KB, the padded one ~105 KB
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
      const auto results = batch(header, {big, in.paths[0]}, out);
      std::string report;
      for (const auto& [path, r] : results) report += (r.repaired ? "OK " : "FAIL ") + r.notes.front() + "\n";
      return report;
    });
    EXPECT_EQ(got.find("THROW"), std::string::npos) << name << ": " << got;
    EXPECT_EQ(got.rfind("FAIL Could not save the repaired copy: File too large.\nOK ", 0), 0u)
        << name << ": " << got;
    expect_only_complete_outputs(out, {"hopper_gray.jpg"});
    EXPECT_EQ(read_file(out / "hopper_gray.jpg"), korvel_test::read_photo("hopper_gray.jpg")) << name;
    in.expect_unchanged();
  }
}

TEST(OutputFaults, OutputFolderIsTheInputFolderWithCleanNames) {
  // Inputs already carry their clean names and the output folder is their own
  // folder: the batch must write beside them, never over them.
  TempDir dir;
  std::vector<fs::path> paths;
  for (const char* name : {"hopper_gray.jpg", "nikon_e950_444.jpg"}) {
    const auto& facts = korvel_test::photo(name);
    const fs::path p = dir / name;
    korvel_test::write_bytes(p, korvel_test::overwrite_random(korvel_test::read_photo(name), 0,
                                                              static_cast<std::size_t>(facts.sos_end / 2), 3));
    paths.push_back(p);
  }
  // Bytes and modification time: an input opened for writing and left
  // "unchanged" would still show a new time.
  std::map<fs::path, std::pair<std::uint64_t, fs::file_time_type>> before;
  for (const auto& p : paths) before[p] = {korvel_test::file_checksum(p), fs::last_write_time(p)};
  auto unchanged = [&](const fs::path& p) {
    return before[p] == std::pair{korvel_test::file_checksum(p), fs::last_write_time(p)};
  };
  const Bytes header = load_reference_header(korvel_test::photo_path("hopper_gray.jpg"));
  for (const auto& [name, batch] : batches()) {
    const auto results = batch(header, paths, dir.path());
    ASSERT_EQ(results.size(), paths.size()) << name;
    for (const auto& [in, r] : results) {
      if (r.output_path) {
        EXPECT_FALSE(same_file(*r.output_path, in)) << name;
        ASSERT_GE(r.notes.size(), 2u) << name << ": the renaming is said in the notes";
      }
    }
    for (const auto& p : paths) EXPECT_TRUE(unchanged(p)) << name << " " << p;
  }
  const auto raw = batch_repair_raw_containers(paths, dir.path(), ByteView(header));
  for (const auto& [in, r] : raw) {
    if (r.output_path) {
      EXPECT_FALSE(same_file(*r.output_path, in));
    }
  }
  for (const auto& p : paths) EXPECT_TRUE(unchanged(p)) << "raw " << p;
}

}  // namespace
