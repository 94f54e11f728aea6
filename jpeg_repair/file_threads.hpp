// How many threads one file's repair may keep busy at once. A search on its
// own spreads its dearest steps over a few helper threads; a batch that
// already repairs one file per core gains nothing from them, and each file
// starting its own helpers would crowd the cores several times over (and
// start thousands of short-lived threads per batch). The allowance belongs
// to the calling thread, so the files of one batch, of two batches side by
// side and of a single repair each see their own.
#pragma once

namespace jpeg_repair {

// The processor cores this process may run on.
unsigned default_jobs();

namespace detail {

// Threads the calling thread's file may use, itself included: up to four on
// a machine with that many cores, unless a FileThreadsScope says otherwise.
unsigned file_threads();

// For its lifetime, file_threads() on the constructing thread is `count`
// (at least one). Helper threads a search starts hold one, so their own
// work starts no further helpers.
class FileThreadsScope {
 public:
  explicit FileThreadsScope(unsigned count);
  ~FileThreadsScope();
  FileThreadsScope(const FileThreadsScope&) = delete;
  FileThreadsScope& operator=(const FileThreadsScope&) = delete;

 private:
  unsigned previous_;
};

}  // namespace detail
}  // namespace jpeg_repair
