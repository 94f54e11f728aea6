// The per-thread allowance of helper threads for one file's repair.
#include "jpeg_repair/file_threads.hpp"

#include <algorithm>

#include "jpeg_repair/parallel_batch.hpp"

namespace jpeg_repair::detail {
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

}  // namespace jpeg_repair::detail
