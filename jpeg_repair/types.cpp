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

void refuse_to_overwrite_input(const fs::path& input, const fs::path& output) {
  if (same_file(input, output))
    throw FileError("The output file would replace the input file: '" + output.string() + "'");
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

namespace {

// ASCII case fold: enough for the volumes that ignore case, and harmless
// (an extra rename at worst) where they do not.
std::string fold_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct FileIdentity {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> id;  // (device, inode) when it exists
  std::string folded_path;                                     // resolved, case-folded
};

FileIdentity identify(const fs::path& path) {
  FileIdentity identity;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    identity.id = std::make_pair(static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino));
  }
  std::error_code ec;
  fs::path resolved = fs::absolute(path, ec);
  if (!ec) resolved = fs::weakly_canonical(resolved, ec);
  if (ec) resolved = path.lexically_normal();
  identity.folded_path = fold_case(resolved.string());
  return identity;
}

std::string input_key(const FileIdentity& identity) {
  if (identity.id) {
    std::string key(1, '#');
    key += std::to_string(identity.id->first);
    key += ':';
    key += std::to_string(identity.id->second);
    return key;
  }
  return identity.folded_path;
}

}  // namespace

OutputNamer::OutputNamer(fs::path output_dir, const std::vector<fs::path>& inputs)
    : output_dir_(std::move(output_dir)) {
  // Resolved once here: a batch can hold thousands of files, and choose()
  // must not stat every input for every output.
  for (const fs::path& input : inputs) {
    const FileIdentity identity = identify(input);
    if (identity.id) input_ids_.insert(*identity.id);
    input_keys_.insert(identity.folded_path);
  }
}

bool OutputNamer::clashes_with_input(const fs::path& candidate) const {
  const FileIdentity identity = identify(candidate);
  if (identity.id && input_ids_.count(*identity.id) != 0) return true;
  return input_keys_.count(identity.folded_path) != 0;
}

OutputNamer::Choice OutputNamer::choose(const fs::path& input) {
  const std::string key = input_key(identify(input));
  if (const auto found = assigned_.find(key); found != assigned_.end()) return found->second;

  const std::string plain_name = detail::clean_output_name(input);
  const fs::path plain = output_dir_ / plain_name;
  const bool plain_is_input = clashes_with_input(plain);
  auto taken = [&](const fs::path& candidate) {
    return outputs_.count(fold_case(candidate.string())) != 0 || clashes_with_input(candidate);
  };

  Choice choice{plain, std::nullopt};
  if (taken(plain)) {
    // The cleaned name always ends in ".jpg"; the number goes before it.
    const std::string stem = plain_name.substr(0, plain_name.size() - 4);
    for (int n = 2;; ++n) {
      choice.path = output_dir_ / (stem + " (" + std::to_string(n) + ").jpg");
      if (!taken(choice.path)) break;
    }
    const std::string saved_as = choice.path.filename().string();
    choice.note = plain_is_input
                      ? "Saved as " + saved_as + " because " + plain_name +
                            " is one of the input files, which are never overwritten."
                      : "Saved as " + saved_as + " because another file of this batch was "
                                                 "already saved as " + plain_name + ".";
  }
  outputs_.insert(fold_case(choice.path.string()));
  assigned_.emplace(key, choice);
  return choice;
}

void add_output_note(RepairResult& result, const OutputNamer::Choice& choice) {
  if (!choice.note || !result.output_path) return;
  const auto at = result.notes.empty() ? result.notes.end() : result.notes.begin() + 1;
  result.notes.insert(at, *choice.note);
}

}  // namespace jpeg_repair
