// Shared helpers: number formatting, output naming and the file I/O that
// every repair goes through. Reads take regular files only, within a bound.
// Writes are atomic (temporary file + rename) so that an interrupted run
// never leaves a truncated photo behind, and temporary files are tracked so
// that none outlives the process that made it.
#include "jpeg_repair/types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

[[noreturn]] void throw_read_error(int err, const fs::path& path) {
  throw ReadError(system_message(err, path), std::strerror(err));
}

[[noreturn]] void throw_write_error(int err, const fs::path& path) {
  throw WriteError(system_message(err, path), std::strerror(err));
}

// What a path is when it is not a regular file, in the words of a reason.
std::string not_regular_reason(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a file";
  return std::string("Not a regular file (") + kind + ")";
}

[[noreturn]] void throw_too_large(std::int64_t size, const fs::path& path) {
  const std::string reason = "Larger than the " + format_thousands(MAX_INPUT_BYTES) +
                             " bytes a repair reads (" + format_thousands(size) + " bytes)";
  throw ReadError(reason + ": '" + path.string() + "'", reason);
}

// Closes a descriptor on every path out of a function.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Bytes read_file(const fs::path& path) {
  // The status decides before anything is opened: opening a named pipe for
  // reading waits for a writer, and opening a device can act on it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_read_error(errno, path);
  if (!S_ISREG(st.st_mode)) {
    const std::string reason = not_regular_reason(st.st_mode);
    throw ReadError(reason + ": '" + path.string() + "'", reason);
  }
  if (st.st_size > MAX_INPUT_BYTES) throw_too_large(st.st_size, path);
  // O_NONBLOCK: should the name have been replaced by a pipe since the
  // status was read, the open still returns at once and the check below
  // refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw_read_error(errno, path);
  const FdCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw_read_error(errno, path);
  if (!S_ISREG(opened.st_mode)) {
    const std::string reason = not_regular_reason(opened.st_mode);
    throw ReadError(reason + ": '" + path.string() + "'", reason);
  }
  if (opened.st_size > MAX_INPUT_BYTES) throw_too_large(opened.st_size, path);

  // Read into the buffer directly: it holds the file once, never twice.
  Bytes data(static_cast<std::size_t>(opened.st_size));
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) {
      // The size read: one byte more tells the end from a file that grew,
      // so a file read whole is never copied into a larger buffer.
      std::uint8_t probe = 0;
      const ssize_t extra = ::read(fd, &probe, 1);
      if (extra < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw_read_error(errno, path);
      }
      if (extra == 0) break;
      // A file that grows while it is read: take what comes, within bounds.
      if (static_cast<std::int64_t>(have) >= MAX_INPUT_BYTES + 1) {
        throw_too_large(static_cast<std::int64_t>(have), path);
      }
      const std::size_t more = std::min<std::size_t>(
          std::max<std::size_t>(have / 2, std::size_t{1} << 16),
          static_cast<std::size_t>(MAX_INPUT_BYTES + 1) - have);
      data.resize(have + more);
      data[have++] = probe;
      continue;
    }
    const ssize_t got = ::read(fd, data.data() + have, data.size() - have);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_read_error(errno, path);
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (static_cast<std::int64_t>(have) > MAX_INPUT_BYTES) {
    throw_too_large(static_cast<std::int64_t>(have), path);
  }
  data.resize(have);
  return data;
}

void make_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::error_code is_dir_ec;
    if (fs::is_directory(dir, is_dir_ec)) return;
    throw WriteError(ec.message() + ": '" + dir.string() + "'", ec.message());
  }
}

// ===== Temporary files ========================================================

namespace detail {
namespace {

constexpr std::size_t TEMP_NAME_KEEP = 100;  // bytes of the target's name kept
constexpr const char* TEMP_MARK = ".korvel-";
constexpr char TEMP_LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Registered temporary paths. A slot is 0 free, 1 being filled, 2 holding a
// path; the signal handler reads only slots in state 2.
constexpr int LIVE_SLOTS = 64;
constexpr std::size_t LIVE_PATH_MAX = 4096;
struct LiveSlot {
  std::atomic<int> state{0};
  char path[LIVE_PATH_MAX];
};
LiveSlot g_live[LIVE_SLOTS];

std::string temporary_stem(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.size() > TEMP_NAME_KEEP) name.resize(TEMP_NAME_KEEP);
  return "." + name + TEMP_MARK + std::to_string(::getpid()) + "-";
}

// The process id in a name of our temporary pattern, or absent.
std::optional<long long> temporary_owner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::size_t mark = name.rfind(TEMP_MARK);
  if (mark == std::string::npos || mark == 0) return std::nullopt;
  std::size_t i = mark + std::strlen(TEMP_MARK);
  const std::size_t digits_begin = i;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  if (i == digits_begin || i - digits_begin > 18 || i >= name.size() || name[i] != '-') {
    return std::nullopt;
  }
  const std::string tag = name.substr(i + 1);
  if (tag.size() != 6 || !std::all_of(tag.begin(), tag.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::nullopt;
  }
  return std::stoll(name.substr(digits_begin, i - digits_begin));
}

bool is_legacy_temporary(const std::string& name) {
  const std::string mark = ".tmp-";
  if (name.size() < 2 + mark.size() + 6 || name[0] != '.') return false;
  const std::size_t at = name.size() - 6 - mark.size();
  if (name.compare(at, mark.size(), mark) != 0) return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

fs::path temporary_path_for(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  // Unique within the process by the counter, across processes by the id;
  // the letters only keep names from repeating after a restart.
  std::uint64_t n = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string tag;
  for (int i = 0; i < 6; ++i) {
    tag.push_back(TEMP_LETTERS[n % (sizeof TEMP_LETTERS - 1)]);
    n /= sizeof TEMP_LETTERS - 1;
  }
  return target.parent_path() / (temporary_stem(target) + tag);
}

LiveTemporary::LiveTemporary(const fs::path& path) noexcept {
  const std::string& text = path.native();
  if (text.size() + 1 > LIVE_PATH_MAX) return;
  for (int i = 0; i < LIVE_SLOTS; ++i) {
    int expected = 0;
    if (g_live[i].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(g_live[i].path, text.c_str(), text.size() + 1);
      g_live[i].state.store(2, std::memory_order_release);
      slot_ = i;
      return;
    }
  }
}

LiveTemporary::~LiveTemporary() {
  if (slot_ >= 0) g_live[slot_].state.store(0, std::memory_order_release);
}

void remove_live_temporaries() noexcept {
  for (LiveSlot& slot : g_live) {
    if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.path);
  }
}

void remove_stale_temporaries(const fs::path& dir) noexcept {
  try {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      bool stale = false;
      if (const auto owner = temporary_owner(name)) {
        // A process that no longer exists cannot be writing it.
        stale = *owner != ::getpid() && *owner > 0 && *owner <= INT32_MAX &&
                ::kill(static_cast<pid_t>(*owner), 0) != 0 && errno == ESRCH;
      } else if (is_legacy_temporary(name)) {
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        stale = !time_ec && now - written > std::chrono::hours(1);
      }
      std::error_code type_ec;
      if (stale && it->symlink_status(type_ec).type() == fs::file_type::regular) {
        ::unlink(it->path().c_str());
      }
    }
  } catch (...) {
    // Tidying up is never worth failing a run for.
  }
}

}  // namespace detail

namespace {

void write_all(int fd, ByteView data, const fs::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw_write_error(errno, path);
    }
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

void write_file_atomic(const fs::path& path, const std::function<Bytes()>& produce) {
  // Produced first, so the temporary file exists only while it is written.
  const Bytes data = produce();
  const fs::path dir = path.parent_path();
  make_dirs(dir);
  // The temporary file lives in the target's folder so that the final
  // rename stays on one file system and is atomic.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = detail::temporary_path_for(dir.empty() ? fs::path(".") / path.filename() : path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw_write_error(errno, path);
  }
  if (fd < 0) throw_write_error(EEXIST, path);
  const detail::LiveTemporary registered(tmp);
  try {
    write_all(fd, data, path);
    if (::fsync(fd) != 0) throw_write_error(errno, path);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw_write_error(errno, path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_write_error(errno, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
}

void write_file_atomic(const fs::path& path, ByteView data) {
  write_file_atomic(path, [&] { return Bytes(data.begin(), data.end()); });
}

bool place_new_file(const fs::path& from, const fs::path& to) {
  // rename() would replace `to`; RENAME_NOREPLACE makes the check and the
  // move one step, so a file another program creates meanwhile survives.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
    throw_write_error(errno, to);
  }
  // File systems without RENAME_NOREPLACE: a hard link fails when the name
  // exists, and is as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) throw_write_error(errno, to);
  // Neither (FAT without hard links): check, then move. Another program
  // could still create the name between the two steps.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw_write_error(errno, to);
  return true;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool eq = fs::equivalent(a, b, ec);
  return !ec && eq;
}

void refuse_to_overwrite_input(const fs::path& input, const fs::path& output) {
  if (same_file(input, output))
    throw WriteError("The output file would replace the input file: '" + output.string() + "'",
                     "The output file would replace the input file");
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

// Anything under the name, even a dangling link or a folder, keeps it taken.
// A name that cannot be looked up (no output folder yet, or one that cannot
// be searched) is free here; placing the file then meets the real error.
bool name_in_use(const fs::path& candidate) {
  struct stat st {};
  return ::lstat(candidate.c_str(), &st) == 0;
}

}  // namespace

namespace detail {

std::string file_identity_key(const fs::path& path) { return input_key(identify(path)); }

}  // namespace detail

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

bool OutputNamer::taken(const fs::path& candidate) const {
  return outputs_.count(fold_case(candidate.string())) != 0 || clashes_with_input(candidate) ||
         name_in_use(candidate);
}

OutputNamer::Choice OutputNamer::first_free(const std::string& plain_name) {
  const fs::path plain = output_dir_ / plain_name;
  Choice choice{plain, std::nullopt};
  if (taken(plain)) {
    // The cleaned name always ends in ".jpg"; the number goes before it.
    const std::string stem = plain_name.substr(0, plain_name.size() - 4);
    for (int n = 2;; ++n) {
      choice.path = output_dir_ / (stem + " (" + std::to_string(n) + ").jpg");
      if (!taken(choice.path)) break;
    }
    const std::string saved_as = choice.path.filename().string();
    if (clashes_with_input(plain)) {
      choice.note = "Saved as " + saved_as + " because " + plain_name +
                    " is one of the input files, which are never overwritten.";
    } else if (outputs_.count(fold_case(plain.string())) != 0) {
      choice.note = "Saved as " + saved_as + " because another file of this batch was already saved as " +
                    plain_name + ".";
    } else {
      choice.note = "Saved as " + saved_as + " because a file named " + plain_name +
                    " already exists in the output folder, and existing files are never overwritten.";
    }
  }
  outputs_.insert(fold_case(choice.path.string()));
  return choice;
}

OutputNamer::Choice OutputNamer::choose(const fs::path& input) {
  const std::string key = input_key(identify(input));
  if (const auto found = assigned_.find(key); found != assigned_.end()) return found->second;
  const Choice choice = first_free(detail::clean_output_name(input));
  assigned_.emplace(key, choice);
  return choice;
}

OutputNamer::Choice OutputNamer::choose_again(const fs::path& input) {
  const std::string key = input_key(identify(input));
  const std::string plain_name = detail::clean_output_name(input);
  // The plain name was given out to this input but another program took it:
  // it stays taken by that file, and the note must say so.
  if (const auto found = assigned_.find(key);
      found != assigned_.end() && found->second.path == output_dir_ / plain_name) {
    outputs_.erase(fold_case(found->second.path.string()));
  }
  const Choice choice = first_free(plain_name);
  assigned_.insert_or_assign(key, choice);
  return choice;
}

void add_output_note(RepairResult& result, const OutputNamer::Choice& choice) {
  if (!choice.note || !result.output_path) return;
  const auto at = result.notes.empty() ? result.notes.end() : result.notes.begin() + 1;
  result.notes.insert(at, *choice.note);
}

}  // namespace jpeg_repair
