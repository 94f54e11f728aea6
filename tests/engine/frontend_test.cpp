// Front-end support: folder expansion, header sources, the automatic output
// folder, the lines both front ends print (safe for a terminal whatever the
// file names hold) and the JSON report.
#include "jpeg_repair/frontend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jpeg_repair/report.hpp"
#include "support/fixtures.hpp"

namespace {
using namespace jpeg_repair;
namespace fs = std::filesystem;

// Checks the helpers that the front ends share by calling them directly, with made-up names,
// hand-built RepairResult values and small files in temporary folders. Inputs come first: which
// files of a folder are taken, which repeated paths are dropped, and which reference or output
// folder is refused by an exception. Results follow: the same kind of RepairResult goes through
// result_line, count_results and results_json, and these must agree on what counts as repaired,
// partial or failed. Most texts are compared as whole strings, so a change of wording must be made
// here too. The tests share no state and can run in any order.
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
  // With the second argument true an empty reference is accepted: no header comes back, and the
  // note says that no fallback is set. The same empty string with false throws above.
  const auto raw = frontend::reference_run_header("", true);
  EXPECT_FALSE(raw.header);
  EXPECT_EQ(raw.source_note, "camera RAW mode (extracting embedded previews; fallback: no fallback reference set)");
}

TEST(Frontend, Lines) {
  RepairResult ok{true, fs::path("/o/a.jpg"), 12, {"Repaired using a 12-byte shift."}};
  // Value-initialised, so it is not repaired and has no notes; result_line must then supply its
  // own reason.
  RepairResult bad{};
  EXPECT_EQ(frontend::result_line("/in/a.jpg.locked", ok), "OK  a.jpg.locked -- Repaired using a 12-byte shift.");
  EXPECT_EQ(frontend::result_line("/in/b.jpg", bad), "FAIL b.jpg -- no working shift found");
  // A repaired result without notes falls back to a fixed word as well, so a line never ends after
  // the dashes.
  ok.notes.clear();
  EXPECT_EQ(frontend::result_line("a.jpg", ok), "OK  a.jpg -- repaired");
  EXPECT_EQ(frontend::repairing_line(3, "standard structure (4000x3000, 4:2:0, quality 96)"),
            "Repairing 3 file(s) using standard structure (4000x3000, 4:2:0, quality 96)");
  EXPECT_EQ(frontend::summary_line(2, 3), "Done. 2 of 3 file(s) repaired.");
  // The counts must add up for the reader: 23 repaired and 17 not tried make the 40 given.
  EXPECT_EQ(frontend::summary_line(23, 40, 17, true), "Stopped. 23 of 40 file(s) repaired, 17 not tried.");
  EXPECT_EQ(frontend::default_output_dir("/x/y/z.jpg"), fs::path("/x/y/Fix"));
  // Left as it is, the newline in this name would start a second line that reads like a successful
  // repair. Escaped, the name stays on its own FAIL line.
  EXPECT_EQ(frontend::result_line("/in/evil\nOK  fake.jpg", bad), "FAIL evil\\x0aOK  fake.jpg -- no working shift found");
}

TEST(Frontend, TerminalSafeTextCannotControlTheTerminal) {
  // Each pair is the input and the expected text; a control byte or a byte that is not valid UTF-8
  // becomes \xNN, one escape per byte. Literals are split after \x9b because the hex escape would
  // otherwise swallow the 2, and the NUL case passes its length, 5, because a plain literal would
  // end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.jpg", "IMG_0001.jpg"},
      {"caf\xc3\xa9 \xe2\x9c\x93.jpg", "caf\xc3\xa9 \xe2\x9c\x93.jpg"},  // UTF-8 stays
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b" "2J"},      // C1 control as UTF-8
      {"latin1 caf\xe9.jpg", "latin1 caf\\xe9.jpg"},    // not UTF-8
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(frontend::terminal_safe(in), out) << out;
    // This holds only because a backslash is itself left alone, so text that was already escaped
    // can pass through again on its way to the terminal.
    EXPECT_EQ(frontend::terminal_safe(out), out) << "escaping twice changes nothing: " << out;
  }
}

TEST(Frontend, AutomaticOutputFolderNeverInASystemFolder) {
  korvel_test::TempDir dir;
  const std::pair<fs::path, bool> cases[] = {
      {"/dev/Fix", false},           {"/dev/shm/x/Fix", false}, {"/Fix", false},
      {"/proc/self/Fix", false},     {"/sys/Fix", false},       {"/usr/share/photos/Fix", false},
      {"/etc/Fix", false},           {"/run/Fix", false},       {"/run/media/ann/SD/Fix", true},
      {"/run/user/1000/gvfs/Fix", true}, {dir / "in" / "Fix", true}, {"/home/ann/Pictures/Fix", true},
  };
  for (const auto& [path, allowed] : cases) {
    // An empty optional means the folder is allowed; otherwise it holds the reason. Under /run,
    // the media and user folders are allowed while /run/Fix is not.
    const auto problem = frontend::automatic_output_dir_problem(path);
    EXPECT_EQ(!problem, allowed) << path << ": " << problem.value_or("");
  }
  try {
    frontend::make_automatic_output_dir("/dev/Fix");
    // ADD_FAILURE records the failure and goes on, where FAIL would return, so the check below
    // that no folder was made still runs.
    ADD_FAILURE();
  } catch (const RepairError& e) {
    EXPECT_STREQ(e.what(), "The automatic output folder \"Fix\" would be made in '/dev', a system folder: "
                           "choose an output folder.");
  }
  EXPECT_FALSE(fs::exists("/dev/Fix"));
  // The parent "in" does not exist yet either, so both levels have to be created.
  frontend::make_automatic_output_dir(dir / "in" / "Fix");
  EXPECT_TRUE(fs::is_directory(dir / "in" / "Fix"));
}

TEST(Frontend, RepeatedInputsAreDroppedWhateverTheirSpelling) {
  korvel_test::TempDir dir;
  korvel_test::write_bytes(dir / "a.jpg", {1});
  korvel_test::write_bytes(dir / "b.jpg", {2});
  // The link has a path of its own, so comparing paths, even normalised ones, would not reveal it;
  // only the identity of the file does.
  fs::create_hard_link(dir / "a.jpg", dir / "a link.jpg");
  const std::vector<fs::path> given{dir / "a.jpg", dir / "b.jpg", dir.path() / "." / "a.jpg", dir / "a link.jpg",
                                    dir / "missing.jpg", dir / "missing.jpg"};
  // The first spelling of each file stays, in the order given. A missing file has no identity to
  // compare, yet its repeated path is still dropped and one copy is kept.
  EXPECT_EQ(frontend::unique_inputs(given),
            (std::vector<fs::path>{dir / "a.jpg", dir / "b.jpg", dir / "missing.jpg"}));
}

TEST(Frontend, AReferenceThatCannotServeIsRefusedBeforeTheRun) {
  korvel_test::TempDir dir;
  Bytes broken = korvel_test::read_photo("hopper_gray.jpg");
  broken[korvel_test::photo("hopper_gray.jpg").sos_end - 5] = 9;  // the SOS's one component
  korvel_test::write_bytes(dir / "ref.jpg", broken);
  try {
    frontend::reference_run_header((dir / "ref.jpg").string(), false);
    ADD_FAILURE();
  } catch (const RepairError& e) {
    EXPECT_NE(std::string(e.what()).find("This header cannot be used for a repair: "), std::string::npos)
        << e.what();
  }
  // This device never reaches an end of file, so the read must be refused rather than continued
  // until the end.
  EXPECT_THROW(frontend::reference_run_header("/dev/zero", false), ReadError);
  // 65501 still fits the 16-bit size field of a JPEG frame, yet the call must throw.
  EXPECT_THROW(frontend::generic_run_header(65501, 100, "4:2:0", 96, false, false), RepairError);
}

TEST(Report, JsonIsValidUtf8ForAnyNameAndKeepsTheBytes) {
  const std::string latin1 = "/in/caf\xe9.jpg";
  RepairResult ok{true, fs::path("/out/caf\xe9.jpg"), 12, {"Repaired using a 12-byte shift."}};
  RepairResult stopped{};
  stopped.notes = {"Stopped before this file was finished."};
  stopped.state = FileState::stopped;
  const BatchResults results{{latin1, ok},
                             {"/in/\xe2\x9c\x93.jpg", RepairResult{false, {}, {}, {"Could not read this file."}}},
                             {"/in/b.jpg", stopped},
                             {"/in/c.jpg", frontend::not_tried_result()}};
  const std::string text = frontend::results_json(results, "reference photo: /r/caf\xe9.jpg");
  EXPECT_TRUE(frontend::is_valid_utf8(text));
  const auto json = nlohmann::json::parse(text);
  ASSERT_EQ(json.size(), 4u);
  // The lone byte e9 is not UTF-8, so it becomes U+FFFD (ef bf bd). That loses the real name,
  // which is why the base64 key exists beside it.
  EXPECT_EQ(json[0]["input_path"], "/in/caf\xef\xbf\xbd.jpg");
  EXPECT_EQ(json[0]["input_path_base64"], "L2luL2NhZukuanBn");  // "/in/caf\xe9.jpg"
  // The 13 bytes of the output path give 20 base64 characters with two of padding; the 12 bytes of
  // the input path above need none.
  EXPECT_EQ(json[0]["output_path_base64"], "L291dC9jYWbpLmpwZw==");
  EXPECT_EQ(json[0]["status"], "repaired");
  EXPECT_EQ(json[0]["shift_used"], 12);
  EXPECT_FALSE(json[1].contains("input_path_base64")) << "a UTF-8 name is exact already";
  EXPECT_EQ(json[1]["input_path"], "/in/\xe2\x9c\x93.jpg");
  EXPECT_EQ(json[1]["status"], "failed");
  EXPECT_EQ(json[1]["output_path"], nullptr);
  EXPECT_EQ(json[2]["status"], "stopped");
  EXPECT_EQ(json[3]["status"], "not_tried");
  EXPECT_EQ(json[3]["repaired"], false);
  EXPECT_EQ(json[3]["notes"], nlohmann::json::array({"Not tried: the run was stopped."}));
  // An empty batch must still be an array; a default-constructed nlohmann value would print null.
  EXPECT_EQ(frontend::results_json({}, "x"), "[]\n");
}

// A partial recovery is repaired (a copy was written) with status
// "partial" and its figures; only then does the report carry them.
TEST(Report, PartialRecoveriesCarryTheirFigures) {
  RepairResult partial{true, fs::path("/out/a.jpg"), 500, {"Recovered 90 of 100 MCUs ..."}};
  partial.partial = PartialRecovery{90, 100, {{3, 4}, {7, 7}}, true};
  RepairResult stopped_partial = partial;
  // The stopped state competes with the partial figures here, and the report must still say
  // "partial", since a copy was written.
  stopped_partial.state = FileState::stopped;
  RepairResult failed{false, {}, {}, {"No intact scan data follows the damage in this file."}};
  failed.partial = partial.partial;  // figures of a file not written are no result
  const auto json = nlohmann::json::parse(frontend::results_json(
      {{"/in/a.jpg", partial}, {"/in/b.jpg", stopped_partial}, {"/in/c.jpg", failed}}, "x"));
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0]["status"], "partial");
  // The flag is true for partial copies too, so a reader of the report has to look at the status
  // to tell them from full repairs.
  EXPECT_EQ(json[0]["repaired"], true);
  EXPECT_EQ(json[0]["partial"]["mcus_recovered"], 90);
  EXPECT_EQ(json[0]["partial"]["mcus_total"], 100);
  EXPECT_EQ(json[0]["partial"]["rows_estimated"], nlohmann::json::parse("[[3, 4], [7, 7]]"));
  EXPECT_EQ(json[0]["partial"]["colours_estimated"], true);
  EXPECT_EQ(json[1]["status"], "partial");
  EXPECT_EQ(json[2]["status"], "failed");
  EXPECT_EQ(json[2]["partial"], nullptr);
  // Neither its line nor the summary calls it repaired: the user deletes
  // the original on that word.
  EXPECT_EQ(frontend::result_line("/in/a.jpg", partial), "PARTIAL a.jpg -- Recovered 90 of 100 MCUs ...");
  EXPECT_EQ(frontend::result_line("/in/c.jpg", failed),
            "FAIL c.jpg -- No intact scan data follows the damage in this file.");
  // A shift of 0 is a real result, not a missing one.
  const RepairResult whole{true, fs::path("/out/d.jpg"), 0, {"Repaired using a 0-byte shift."}};
  // Of the four, only d counts as repaired. The entries a and b count as partial although their
  // repaired flag is set, and c counts as neither, despite the figures it carries.
  const frontend::ResultCounts counts = frontend::count_results(
      {{"/in/a.jpg", partial}, {"/in/b.jpg", stopped_partial}, {"/in/c.jpg", failed}, {"/in/d.jpg", whole}});
  EXPECT_EQ(counts.repaired, 1u);
  EXPECT_EQ(counts.partial, 2u);
  EXPECT_EQ(frontend::partial_summary_line(2),
            "2 file(s) only partly recovered, not repaired: the parts of the picture whose data "
            "survived, the rest flat grey (each note says how much) -- keep their damaged originals.");
}

}  // namespace
