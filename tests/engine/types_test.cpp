// Shared helpers: thousands separators, output naming, the reader that
// takes regular files only, the safe writer, placing a file without ever
// replacing one, and the temporary files that never outlive their process.
#include "jpeg_repair/types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>

#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;

// The sign stays outside the grouping, so -1234 becomes "-1,234" while -16 gets no separator. A
// value whose leading group is full, such as 100000, must not start with a comma.
TEST(FormatThousands, Table) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},          {7, "7"},           {999, "999"},       {1000, "1,000"},
      {262144, "262,144"}, {100000, "100,000"}, {1234567, "1,234,567"}, {-16, "-16"},
      {-1234, "-1,234"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_thousands(value), text) << value;
}

TEST(CleanOutputName, Table) {
  // A JPEG extension inside the name wins in either letter case, and everything after it is
  // dropped along with the folder. Without one, the last extension is exchanged: "a.b.c" becomes
  // "a.b.jpg", and "noext" simply gains ".jpg".
  const std::pair<const char*, const char*> cases[] = {
      {"DSC_0002.JPG.[ID-xxx].[email].rmg", "DSC_0002.jpg"},
      {"photo.jpg.encrypted", "photo.jpg"},
      {"/some/dir/IMG_1.jpeg.locked", "IMG_1.jpg"},
      {"holiday.JPEG", "holiday.jpg"},
      {"scan.png", "scan.jpg"},
      {"noext", "noext.jpg"},
      {"a.b.c", "a.b.jpg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::clean_output_name(in), out) << in;
  EXPECT_EQ(output_path_for("/out", "/in/x.jpg.enc"), fs::path("/out/x.jpg"));
}

// Both inputs clean to DSC_0002.jpg. In their own folder that name belongs to the first input, so
// the results are numbered (2) and (3). In another folder the first result keeps the plain name
// and just the second is numbered.
TEST(OutputNamer, NeverReplacesAnInputAndKeepsCollidingResults) {
  korvel_test::TempDir dir;
  const fs::path a = dir / "DSC_0002.jpg";
  const fs::path b = dir / "DSC_0002.JPG.locked";
  korvel_test::write_bytes(a, {1});
  korvel_test::write_bytes(b, {2});
  OutputNamer namer(dir.path(), {a, b});
  const auto first = namer.choose(a);
  EXPECT_EQ(first.path, dir / "DSC_0002 (2).jpg");
  ASSERT_TRUE(first.note);
  // Nothing named "DSC_0002 (2).jpg" is on disk yet, so the namer has to remember the names it has
  // handed out to reach (3) here.
  const auto second = namer.choose(b);
  EXPECT_EQ(second.path, dir / "DSC_0002 (3).jpg");
  EXPECT_EQ(namer.choose(a).path, first.path) << "same input maps to the same output";

  OutputNamer elsewhere(dir / "Fix", {a, b});
  EXPECT_EQ(elsewhere.choose(a).path, dir / "Fix" / "DSC_0002.jpg");
  EXPECT_FALSE(elsewhere.choose(a).note);
  EXPECT_EQ(elsewhere.choose(b).path, dir / "Fix" / "DSC_0002 (2).jpg");

  RepairResult r;
  r.notes = {"first", "second"};
  add_output_note(r, second);
  EXPECT_EQ(r.notes.size(), 2u) << "nothing was saved, so there is no name to explain";
  r.output_path = second.path;
  // With an output path set, the note goes between the two existing notes instead of being
  // appended at the end.
  add_output_note(r, second);
  ASSERT_EQ(r.notes.size(), 3u);
  EXPECT_EQ(r.notes[0], "first");
  EXPECT_EQ(r.notes[1], *second.note);
  EXPECT_EQ(r.notes[2], "second");
}

TEST(OutputNamer, NotesSayWhyAndRepeatForTheSameInput) {
  korvel_test::TempDir dir;
  const fs::path in = dir / "IMG_7.jpg";
  const fs::path other = dir / "sub" / "IMG_7.JPG.locked";
  const fs::path linked = dir / "hard link.jpg";
  fs::create_directories(other.parent_path());
  korvel_test::write_bytes(in, {1});
  korvel_test::write_bytes(other, {2});
  fs::create_hard_link(in, linked);
  OutputNamer namer(dir.path(), {in, other, linked});

  const auto first = namer.choose(in);
  EXPECT_EQ(first.path, dir / "IMG_7 (2).jpg");
  EXPECT_EQ(first.note, "Saved as IMG_7 (2).jpg because IMG_7.jpg is one of the input files, "
                        "which are never overwritten.");
  const auto again = namer.choose(dir.path() / "." / "IMG_7.jpg");
  EXPECT_EQ(again.path, first.path) << "another spelling of the same input";
  EXPECT_EQ(again.note, first.note) << "the repeat keeps its explanation";

  const auto second = namer.choose(other);
  EXPECT_EQ(second.path, dir / "IMG_7 (3).jpg");
  // The name numbered (2) is taken as well by now, but the note explains why the plain name was
  // refused, since that is the one the user would look for.
  EXPECT_EQ(second.note, "Saved as IMG_7 (3).jpg because IMG_7.jpg is one of the input files, "
                         "which are never overwritten.");

  // A hard link is the same file as an input under another name.
  EXPECT_EQ(namer.choose(linked).path, first.path);

  // Two results that differ only in letter case would replace each other on
  // a case-insensitive volume.
  OutputNamer out(dir / "Fix", {dir / "a.jpg.x", dir / "A.JPG.y"});
  // Neither these inputs nor the Fix folder exist on disk, so choosing a name must work without
  // them.
  EXPECT_EQ(out.choose(dir / "a.jpg.x").path, dir / "Fix" / "a.jpg");
  const auto upper = out.choose(dir / "A.JPG.y");
  // The result keeps the letter case of its own input; letter case is ignored only when looking
  // for a collision.
  EXPECT_EQ(upper.path, dir / "Fix" / "A (2).jpg");
  EXPECT_EQ(upper.note, "Saved as A (2).jpg because another file of this batch was already saved "
                        "as A.jpg.");
}

TEST(WriteFileAtomic, WritesReplacesAndCleansUp) {
  korvel_test::TempDir dir;
  const fs::path target = dir / "sub" / "out.jpg";
  const Bytes one{1, 2, 3};
  // The folder "sub" does not exist yet, so this first write also shows that the missing parent
  // folder is created.
  write_file_atomic(target, one);
  EXPECT_EQ(read_file(target), one);
  const Bytes two{9};
  write_file_atomic(target, two);
  EXPECT_EQ(read_file(target), two);
  // The content may come from a callable. When that throws, the exception reaches the caller and
  // the target must still hold the bytes of the previous write.
  EXPECT_THROW(write_file_atomic(target, [&]() -> Bytes { throw FileError("boom"); }), FileError);
  EXPECT_EQ(read_file(target), two) << "a failed write leaves the old output";
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ReadFile, OnlyRegularFilesWithinTheBoundAreRead) {
  // Each refusal must come at once: a named pipe without a writer would
  // block an open for reading for ever, and /dev/zero never ends.
  korvel_test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.jpg");
  // The link itself exists but its target does not, so the expected reason is the one for a
  // missing file and not one about links.
  fs::create_symlink(dir / "gone.jpg", dir / "dangling.jpg");
  // Sparse: one byte over the bound costs no disk space.
  {
    const int fd = ::open((dir / "huge.jpg").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file gives it a size of 4,294,967,297 bytes without writing data, so the
    // size check can be tested at the first value it must refuse.
    ASSERT_EQ(::ftruncate(fd, MAX_INPUT_BYTES + 1), 0);
    ::close(fd);
  }
  const std::pair<fs::path, std::string> cases[] = {
      {"/nonexistent/korvel/x.jpg", "No such file or directory"},
      {dir / "dangling.jpg", "No such file or directory"},
      {dir / "pipe.jpg", "Not a regular file (a named pipe)"},
      {dir / "folder.jpg", "Not a regular file (a folder)"},
      {"/dev/zero", "Not a regular file (a character device)"},
      {"/dev/urandom", "Not a regular file (a character device)"},
      {dir / "huge.jpg", "Larger than the 4,294,967,296 bytes a repair reads (4,294,967,297 bytes)"},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [path, reason] : cases) {
    // A read that succeeds is recorded as a failure and the loop goes on to the next row. An
    // exception other than ReadError leaves the loop and fails the test.
    try {
      read_file(path);
      ADD_FAILURE() << "read " << path;
    } catch (const ReadError& e) {
      EXPECT_EQ(e.reason(), reason) << path;
      // The full message is the bare reason followed by the quoted path, so callers can show
      // either form.
      EXPECT_EQ(std::string(e.what()), reason + ": '" + path.string() + "'") << path;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a refusal blocked";
  korvel_test::write_bytes(dir / "small.jpg", {1, 2, 3});
  EXPECT_EQ(read_file(dir / "small.jpg"), (Bytes{1, 2, 3}));
  korvel_test::write_bytes(dir / "empty.jpg", {});
  // An empty regular file is valid input for the reader and gives an empty buffer, not an error.
  EXPECT_TRUE(read_file(dir / "empty.jpg").empty());
}

// Names of the entries of a folder.
std::set<std::string> entry_names(const fs::path& dir) {
  // A set makes the comparison independent of the order in which the folder is listed. Hidden
  // names are included, so leftover temporary files would show up.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A taken name is reported by returning false, so the caller can pick another one; an exception is
// kept for a real failure, such as a source that is not there.
TEST(PlaceNewFile, NeverReplacesAFile) {
  korvel_test::TempDir dir;
  korvel_test::write_bytes(dir / "staged", {7});
  korvel_test::write_bytes(dir / "IMG_1.jpg", {1});
  EXPECT_FALSE(place_new_file(dir / "staged", dir / "IMG_1.jpg"));
  EXPECT_EQ(read_file(dir / "IMG_1.jpg"), Bytes{1}) << "the existing file is untouched";
  EXPECT_EQ(read_file(dir / "staged"), Bytes{7}) << "and so is the file to place";
  // An existence check that follows links would call this name free, because the link's target is
  // missing.
  fs::create_symlink(dir / "nowhere", dir / "link.jpg");
  EXPECT_FALSE(place_new_file(dir / "staged", dir / "link.jpg")) << "a dangling link is a taken name";
  EXPECT_TRUE(place_new_file(dir / "staged", dir / "IMG_2.jpg"));
  EXPECT_EQ(read_file(dir / "IMG_2.jpg"), Bytes{7});
  // The name "staged" is gone after the successful placement: the file was moved, not copied.
  EXPECT_EQ(entry_names(dir.path()), (std::set<std::string>{"IMG_1.jpg", "IMG_2.jpg", "link.jpg"}));
  EXPECT_THROW(place_new_file(dir / "staged", dir / "IMG_3.jpg"), WriteError) << "nothing to place";
}

TEST(OutputNamer, AFileAlreadyInTheOutputFolderKeepsItsName) {
  korvel_test::TempDir dir;
  const fs::path input = dir / "in" / "IMG_0001.JPG.locked";
  fs::create_directories(input.parent_path());
  korvel_test::write_bytes(input, {1});
  fs::create_directories(dir / "out");
  korvel_test::write_bytes(dir / "out" / "IMG_0001.jpg", {2});
  korvel_test::write_bytes(dir / "out" / "IMG_0001 (2).jpg", {3});
  // The two files in the output folder are not inputs of this batch, so the namer must look at the
  // disk to find (2) taken and reach (3).
  OutputNamer namer(dir / "out", {input});
  const auto choice = namer.choose(input);
  EXPECT_EQ(choice.path, dir / "out" / "IMG_0001 (3).jpg");
  EXPECT_EQ(choice.note, "Saved as IMG_0001 (3).jpg because a file named IMG_0001.jpg already exists in the "
                         "output folder, and existing files are never overwritten.");
  // Another program takes that name before the file is placed.
  korvel_test::write_bytes(dir / "out" / "IMG_0001 (3).jpg", {4});
  // This is the retry after a failed placement: the remembered choice is dropped and the search
  // repeated, which now finds (3) on disk and gives (4).
  EXPECT_EQ(namer.choose_again(input).path, dir / "out" / "IMG_0001 (4).jpg");
  EXPECT_EQ(namer.choose(input).path, dir / "out" / "IMG_0001 (4).jpg") << "the new choice sticks";
}

TEST(Temporaries, RemovedAtASignalAndWhenTheirProcessIsGone) {
  korvel_test::TempDir dir;
  const fs::path target = dir / "IMG_5.jpg";
  const fs::path temp = detail::temporary_path_for(target);
  EXPECT_EQ(temp.parent_path(), dir.path());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // name begins with a dot and carries the process id, which lets a later cleanup tell whose file
  // it is.
  EXPECT_EQ(temp.filename().string().rfind(".IMG_5.jpg.korvel-" + std::to_string(::getpid()) + "-", 0), 0u)
      << temp;
  EXPECT_NE(detail::temporary_path_for(target), temp);

  // A child registers a temporary file and is ended by a signal whose
  // handler removes the registered files, as the command line's does.
  const pid_t child = ::fork();
  if (child == 0) {
    const fs::path mine = detail::temporary_path_for(target);
    korvel_test::write_bytes(mine, {1});
    // Creating this object registers the path, which is how the signal handler below learns what
    // to remove.
    const detail::LiveTemporary live(mine);
    std::signal(SIGTERM, [](int) {
      // Exiting from the handler with _exit skips destructors, so the child does not destroy its
      // copy of the parent's TempDir. The status 143 is 128 plus 15, the number of SIGTERM, and
      // differs from the 0 that the child returns if the handler did not end it.
      detail::remove_live_temporaries();
      ::_exit(143);
    });
    ::kill(::getpid(), SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the signal left a temporary file";

  // Left by a killed process: the child writes and dies without cleaning.
  const pid_t dead = ::fork();
  if (dead == 0) {
    korvel_test::write_bytes(detail::temporary_path_for(target), {2});
    ::_exit(0);
  }
  ::waitpid(dead, &status, 0);
  // The second child has been waited for by now, so its process id no longer belongs to a running
  // process, while this name carries the id of the test itself.
  const fs::path own = detail::temporary_path_for(target);  // this live process's
  korvel_test::write_bytes(own, {3});
  korvel_test::write_bytes(dir / ".IMG_5.jpg.tmp-Ab12Cd", {4});  // an old naming, fresh
  korvel_test::write_bytes(dir / ".IMG_6.jpg.tmp-Xy34Zw", {5});  // an old naming, two hours old
  // The old naming holds no process id, so age has to decide: the fresh file stays and this one,
  // set back two hours, goes.
  fs::last_write_time(dir / ".IMG_6.jpg.tmp-Xy34Zw", fs::file_time_type::clock::now() - std::chrono::hours(2));
  korvel_test::write_bytes(dir / ".korvel-notes", {6});  // not ours
  korvel_test::write_bytes(dir / "IMG_5.jpg", {7});
  EXPECT_EQ(entry_names(dir.path()).size(), 6u);
  detail::remove_stale_temporaries(dir.path());
  // Of the six entries two are removed: the dead child's file and the two-hour-old one.
  EXPECT_EQ(entry_names(dir.path()),
            (std::set<std::string>{own.filename().string(), ".IMG_5.jpg.tmp-Ab12Cd", ".korvel-notes", "IMG_5.jpg"}));
}

}  // namespace
