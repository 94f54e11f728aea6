// Front-end support: folder expansion, header sources and the lines both
// front ends print.
#include "jpeg_repair/frontend.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;

TEST(Frontend, FolderExpansionFiltersByFragmentAndSortsByCharacterCode) {
  korvel_test::TempDir dir;
  for (const char* name : {"b.jpg", "B.JPG", "a.txt", "photo.jpg.encrypted", "x.CR2.locked", "notes", "c.jpeg"})
    korvel_test::write_bytes(dir / name, {0});
  fs::create_directory(dir / "sub.jpg");  // names alone decide, folders included
  const auto got = frontend::expand_folder(dir.path());
  std::vector<std::string> names;
  for (const auto& p : got) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"B.JPG", "b.jpg", "c.jpeg", "photo.jpg.encrypted", "sub.jpg",
                                             "x.CR2.locked"}));
  EXPECT_THROW(frontend::expand_folder(dir / "missing"), FileError);
}

TEST(Frontend, ReferenceSourceRules) {
  EXPECT_THROW(frontend::reference_run_header("", false), RepairError);
  try {
    frontend::reference_run_header("/nonexistent/ref.jpg", false);
    FAIL();
  } catch (const RepairError& e) {
    EXPECT_STREQ(e.what(), "Select a valid reference photo.");
  }
  const auto raw = frontend::reference_run_header("", true);
  EXPECT_FALSE(raw.header);
  EXPECT_EQ(raw.source_note, "camera RAW mode (extracting embedded previews; fallback: no fallback reference set)");
}

TEST(Frontend, Lines) {
  RepairResult ok{true, fs::path("/o/a.jpg"), 12, {"Repaired using a 12-byte shift."}};
  RepairResult bad{};
  EXPECT_EQ(frontend::result_line("/in/a.jpg.locked", ok), "OK  a.jpg.locked -- Repaired using a 12-byte shift.");
  EXPECT_EQ(frontend::result_line("/in/b.jpg", bad), "FAIL b.jpg -- no working shift found");
  ok.notes.clear();
  EXPECT_EQ(frontend::result_line("a.jpg", ok), "OK  a.jpg -- repaired");
  EXPECT_EQ(frontend::repairing_line(3, "standard structure (4000x3000, 4:2:0, quality 96)"),
            "Repairing 3 file(s) using standard structure (4000x3000, 4:2:0, quality 96)");
  EXPECT_EQ(frontend::summary_line(2, 3), "Done. 2 of 3 file(s) repaired.");
  EXPECT_EQ(frontend::default_output_dir("/x/y/z.jpg"), fs::path("/x/y/Fix"));
}

}  // namespace
