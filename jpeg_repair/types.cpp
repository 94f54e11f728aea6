// Shared helpers: number formatting, output naming and the file I/O that
// every repair goes through. Writes are atomic (temporary file + rename) so
// that an interrupted run never leaves a truncated photo behind.
#include "jpeg_repair/types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace jpeg_repair {
namespace fs = std::filesystem;

std::string format_thousands(std::int64_t value) {
  const bool negative = value < 0;
  // Work on the unsigned magnitude so INT64_MIN formats correctly.
  std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(value) + 1)
                                     : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    out.push_back(digits[i]);
    const std::size_t remaining = digits.size() - i - 1;
    if (remaining > 0 && remaining % 3 == 0) out.push_back(',');
  }
  return negative ? "-" + out : out;
}

namespace {

std::string system_message(int err, const fs::path& path) {
  return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

}  // namespace

Bytes read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(system_message(errno, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw FileError(system_message(err, path));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw FileError(system_message(EISDIR, path));
  }
  Bytes data;
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw FileError(system_message(err, path));
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
  }
  ::close(fd);
  return data;
}

void make_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    if (fs::is_directory(dir)) return;
    throw FileError(ec.message() + ": '" + dir.string() + "'");
  }
}

namespace {

void write_all(int fd, ByteView data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw FileError(system_message(errno, path));
    }
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

void write_file_atomic(const fs::path& path, const std::function<Bytes()>& produce) {
  const fs::path dir = path.parent_path();
  make_dirs(dir);
  // The temporary file lives in the target's folder so that the final
  // rename stays on one file system and is atomic.
  std::string temp_name(".");
  temp_name.append(path.filename().string()).append(".tmp-XXXXXX");
  const std::string pattern = ((dir.empty() ? fs::path(".") : dir) / temp_name).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw FileError(system_message(errno, path));
  const fs::path tmp(name.data());
  try {
    const Bytes data = produce();
    write_all(fd, data, path);
    if (::fsync(fd) != 0) throw FileError(system_message(errno, path));
    // mkstemp creates 0600; give the photo the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, static_cast<mode_t>(0666 & ~mask));
    if (::close(fd) != 0) {
      ::unlink(tmp.c_str());
      throw FileError(system_message(errno, path));
    }
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FileError(system_message(err, path));
  }
}

void write_file_atomic(const fs::path& path, ByteView data) {
  write_file_atomic(path, [&] { return Bytes(data.begin(), data.end()); });
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool eq = fs::equivalent(a, b, ec);
  return !ec && eq;
}

namespace detail {

std::string clean_output_name(const fs::path& input_path) {
  const std::string name = input_path.filename().string();
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t cut = lower.find(".jpg");
  if (cut == std::string::npos) cut = lower.find(".jpeg");
  if (cut != std::string::npos) return name.substr(0, cut) + ".jpg";
  return fs::path(name).stem().string() + ".jpg";
}

}  // namespace detail

fs::path output_path_for(const fs::path& output_dir, const fs::path& input_path) {
  return output_dir / detail::clean_output_name(input_path);
}

OutputNamer::OutputNamer(fs::path output_dir, const std::vector<fs::path>& inputs)
    : output_dir_(std::move(output_dir)), inputs_(inputs) {}

bool OutputNamer::clashes_with_input(const fs::path& candidate) const {
  std::error_code ec;
  const fs::path cand_abs = fs::weakly_canonical(candidate, ec);
  for (const fs::path& input : inputs_) {
    if (same_file(candidate, input)) return true;
    std::error_code ec2;
    const fs::path in_abs = fs::weakly_canonical(input, ec2);
    if (!ec && !ec2 && cand_abs == in_abs) return true;
  }
  return false;
}

OutputNamer::Choice OutputNamer::choose(const fs::path& input) {
  for (const auto& [in, out] : assigned_) {
    if (in == input || same_file(in, input)) return {out, std::nullopt};
  }
  const fs::path plain = output_path_for(output_dir_, input);
  auto taken = [&](const fs::path& candidate) {
    if (clashes_with_input(candidate)) return true;
    return std::any_of(assigned_.begin(), assigned_.end(),
                       [&](const auto& entry) { return entry.second == candidate; });
  };
  fs::path chosen = plain;
  for (int n = 2; taken(chosen); ++n) {
    chosen = output_dir_ / (plain.stem().string() + " (" + std::to_string(n) + ")" +
                            plain.extension().string());
  }
  assigned_.emplace_back(input, chosen);
  if (chosen == plain) return {chosen, std::nullopt};
  return {chosen, "Saved as " + chosen.filename().string() + " because " +
                      plain.filename().string() +
                      " would have replaced an input file or another result of this batch."};
}

void add_output_note(RepairResult& result, const OutputNamer::Choice& choice) {
  if (!choice.note) return;
  const auto at = result.notes.empty() ? result.notes.end() : result.notes.begin() + 1;
  result.notes.insert(at, *choice.note);
}

}  // namespace jpeg_repair
