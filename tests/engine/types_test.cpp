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
  r.notes = {"first"};
  add_output_note(r, second);
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0], "first");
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
