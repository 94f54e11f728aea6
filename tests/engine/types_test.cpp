// Shared helpers: thousands separators, output naming and the safe writer.
#include "jpeg_repair/types.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;

TEST(FormatThousands, Table) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},          {7, "7"},           {999, "999"},       {1000, "1,000"},
      {262144, "262,144"}, {100000, "100,000"}, {1234567, "1,234,567"}, {-16, "-16"},
      {-1234, "-1,234"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_thousands(value), text) << value;
}

TEST(CleanOutputName, Table) {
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
  EXPECT_EQ(second.note, "Saved as IMG_7 (3).jpg because IMG_7.jpg is one of the input files, "
                         "which are never overwritten.");

  // A hard link is the same file as an input under another name.
  EXPECT_EQ(namer.choose(linked).path, first.path);

  // Two results that differ only in letter case would replace each other on
  // a case-insensitive volume.
  OutputNamer out(dir / "Fix", {dir / "a.jpg.x", dir / "A.JPG.y"});
  EXPECT_EQ(out.choose(dir / "a.jpg.x").path, dir / "Fix" / "a.jpg");
  const auto upper = out.choose(dir / "A.JPG.y");
  EXPECT_EQ(upper.path, dir / "Fix" / "A (2).jpg");
  EXPECT_EQ(upper.note, "Saved as A (2).jpg because another file of this batch was already saved "
                        "as A.jpg.");
}

TEST(WriteFileAtomic, WritesReplacesAndCleansUp) {
  korvel_test::TempDir dir;
  const fs::path target = dir / "sub" / "out.jpg";
  const Bytes one{1, 2, 3};
  write_file_atomic(target, one);
  EXPECT_EQ(read_file(target), one);
  const Bytes two{9};
  write_file_atomic(target, two);
  EXPECT_EQ(read_file(target), two);
  EXPECT_THROW(write_file_atomic(target, [&]() -> Bytes { throw FileError("boom"); }), FileError);
  EXPECT_EQ(read_file(target), two) << "a failed write leaves the old output";
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(ReadFile, MissingFileCarriesTheSystemMessage) {
  try {
    read_file("/nonexistent/korvel/x.jpg");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos);
  }
}

}  // namespace
