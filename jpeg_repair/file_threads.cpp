// The machine's cores and the per-thread allowance of helper threads for one
// file's repair.
#include "jpeg_repair/file_threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace jpeg_repair {

unsigned default_jobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace detail {
namespace {

// Each helper of a search holds its own judge, with its own copy of the
// file's scan data: a file's helpers stay few whatever the machine.
constexpr unsigned MAX_FILE_THREADS = 4;

thread_local unsigned allowance = 0;  // 0: none set on this thread

}  // namespace

unsigned file_threads() {
  if (allowance != 0) return allowance;
  static const unsigned machine = std::clamp(default_jobs(), 1u, MAX_FILE_THREADS);
  return machine;
}

FileThreadsScope::FileThreadsScope(unsigned count) : previous_(allowance) {
  allowance = std::clamp(count, 1u, MAX_FILE_THREADS);
}

FileThreadsScope::~FileThreadsScope() { allowance = previous_; }

}  // namespace detail
}  // namespace jpeg_repair
