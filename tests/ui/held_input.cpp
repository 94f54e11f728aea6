// The held input of the desktop tests. This executable defines open(): the
// engine, linked in statically, calls it for every file it opens, and one
// registered path opened for reading waits there until the test releases it.
// Every other call goes straight to the system call.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QTest>

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>

#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

namespace {

struct HeldState {
  std::mutex mutex;
  std::condition_variable changed;
  std::string path;  // empty: nothing is held
  bool reader_waiting = false;
  bool released = false;
};

HeldState& held() {
  static HeldState state;
  return state;
}

void wait_if_held(const char* path) {
  HeldState& state = held();
  std::unique_lock lock(state.mutex);
  if (state.path.empty() || state.path != path || state.released) return;
  state.reader_waiting = true;
  state.changed.notify_all();
  state.changed.wait(lock, [&] { return state.released; });
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if ((flags & O_ACCMODE) == O_RDONLY) wait_if_held(path);
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace ui_test {

HeldInput::HeldInput(std::filesystem::path path) : path_(std::move(path)) {
  korvel_test::write_bytes(path_, {});
  HeldState& state = held();
  std::lock_guard lock(state.mutex);
  state.path = path_.string();
  state.reader_waiting = false;
  state.released = false;
  ok_ = true;
}

HeldInput::~HeldInput() {
  HeldState& state = held();
  std::lock_guard lock(state.mutex);
  state.released = true;
  state.path.clear();
  state.changed.notify_all();
}

bool HeldInput::wait_for_reader(int timeout_ms) {
  return QTest::qWaitFor(
      [&] {
        std::lock_guard lock(held().mutex);
        return held().reader_waiting;
      },
      timeout_ms);
}

bool HeldInput::feed(const jpeg_repair::Bytes& data) {
  // In place (the same file the engine has looked up), then released.
  korvel_test::write_bytes(path_, data);
  HeldState& state = held();
  std::lock_guard lock(state.mutex);
  if (!state.reader_waiting) return false;
  state.released = true;
  state.changed.notify_all();
  return true;
}

}  // namespace ui_test
