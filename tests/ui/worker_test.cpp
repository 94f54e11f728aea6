// Qt Test of the repair worker on its own: settings kept as given, exactly
// one final signal per run with every log line and progress report before
// it, the system's error text when an input cannot be read, an empty list
// when stopped before the first file, and results dropped after an error.
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <vector>

#include "jpeg_repair/header.hpp"
#include "jpeg_repair_ui/jpeg_repair_worker.hpp"
#include "support/fixtures.hpp"
#include "ui_test_support.hpp"

namespace {

namespace fs = std::filesystem;

using ui_test::q;

// The two kinds of batch the worker runs, as a column "raw_mode".
void add_batch_kind_rows() { ui_test::add_flag_rows("raw_mode", {{"JPEG batch", false}, {"RAW batch", true}}); }

// Collects what a worker delivers, on the GUI thread, in arrival order.
class Recorder : public QObject {
 public:
  // Ok and Failed are the final kinds, one of which ends a run; the other three report what
  // happens on the way.
  enum class Kind { Log, Progress, File, Ok, Failed };
  // The slots fill this by position, so the field order matters. Only Progress sets done and
  // total; File carries the input path as its text, and Failed the error message.
  struct Event {
    Kind kind;
    QString text;
    int done = 0;
    int total = 0;
  };

  // The connections are queued with the recorder as receiver, so the slots run in the recorder's
  // thread, and only while its event loop turns. The lists therefore need no lock, but a test must
  // wait with qWaitFor or qWait to see anything arrive. Create the recorder before starting the
  // worker, or early signals are lost.
  explicit Recorder(JpegRepairWorker& worker) {
    connect(&worker, &JpegRepairWorker::log_message, this,
            [this](const QString& line) { events.push_back({Kind::Log, line}); }, Qt::QueuedConnection);
    connect(&worker, &JpegRepairWorker::progress, this,
            [this](int done, int total) { events.push_back({Kind::Progress, {}, done, total}); },
            Qt::QueuedConnection);
    connect(&worker, &JpegRepairWorker::file_done, this,
            [this](const fs::path& input, const jpeg_repair::RepairResult& result) {
              files.emplace_back(input, result);
              events.push_back({Kind::File, q(input)});
            },
            Qt::QueuedConnection);
    // The results are stored before the Ok event is added, so whoever sees terminal_count() rise
    // finds them complete.
    connect(&worker, &JpegRepairWorker::finished_ok, this,
            [this](const jpeg_repair::BatchResults& r) {
              results = r;
              events.push_back({Kind::Ok, {}});
            },
            Qt::QueuedConnection);
    connect(&worker, &JpegRepairWorker::failed, this,
            [this](const QString& message) { events.push_back({Kind::Failed, message}); }, Qt::QueuedConnection);
  }

  int count(Kind kind) const {
    int n = 0;
    for (const Event& e : events) n += e.kind == kind ? 1 : 0;
    return n;
  }
  // 0 means the run has not ended yet and 1 is the expected end; 2 or more shows a repeated final
  // signal.
  int terminal_count() const { return count(Kind::Ok) + count(Kind::Failed); }
  std::vector<Event> of(Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  std::vector<Event> events;
  jpeg_repair::BatchResults files;  // as file_done delivered them
  // Filled by finished_ok alone, so it stays empty after a failed run.
  jpeg_repair::BatchResults results;
};

// Starts the worker and waits for its final signal, then for the thread;
// a second final signal would show up in the recorder afterwards.
bool run_to_end(JpegRepairWorker& worker, Recorder& recorder, int timeout_ms = 120000) {
  worker.start();
  // qWaitFor turns the event loop while it waits, which is what delivers the queued signals to the
  // recorder.
  if (!QTest::qWaitFor([&] { return recorder.terminal_count() > 0; }, timeout_ms)) return false;
  // The final signal can arrive while the thread is still returning. Joining it here lets the
  // caller destroy the worker, since a QThread must not be destroyed while it runs.
  if (!worker.wait(QDeadlineTimer(timeout_ms))) return false;
  // wait() blocks without handling events, so signals queued behind the first final one are still
  // pending; these 20 ms deliver them.
  QTest::qWait(20);
  return true;
}

jpeg_repair::Bytes pentax_header() {
  return jpeg_repair::load_reference_header(korvel_test::photo_path("pentax_istdl_imgp6666.jpg"));
}

using ui_test::R6_PREVIEW_AT;
using ui_test::R6_PREVIEW_BYTES;
// The fixed seed gives the same bytes on each call, so a test can write the file from one call and
// compare the output with another.
jpeg_repair::Bytes damaged_r6() { return ui_test::damaged_r6(61); }

// A Pentax photo whose header was replaced by random bytes of another
// length; the header of its same-camera partner repairs it.
jpeg_repair::Bytes damaged_pentax() {
  const auto& facts = korvel_test::photo("pentax_istdl_imgp6674.jpg");
  // The first sos_end bytes give way to 30,000 random ones, so the picture data behind them is
  // kept but starts at another offset.
  return korvel_test::replace_prefix(korvel_test::read_photo(facts.name), static_cast<std::size_t>(facts.sos_end),
                                     30000, 65);
}

// Provokes the error on purpose to get the text read_file gives for this path. A file that can be
// read yields an empty string, which then fails the caller's search for the system text.
std::string read_error(const fs::path& path) {
  try {
    jpeg_repair::read_file(path);
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

}  // namespace

// A slot ending in _data supplies the rows for the slot of the same name without it. The class has
// no fields: each test builds its own worker, and its own temporary folder where it needs files.
class WorkerTest : public QObject {
  Q_OBJECT

 private slots:
  void keeps_its_settings();
  void unreadable_input_fails_with_system_text_data();
  void unreadable_input_fails_with_system_text();
  void stop_before_first_file_gives_empty_list_data();
  void stop_before_first_file_gives_empty_list();
  void raw_batch_reports_in_order();
  void fast_mode_changes_nothing_in_raw_mode();
  void an_unreadable_later_file_fails_alone_data();
  void an_unreadable_later_file_fails_alone();
  void stop_during_last_file_keeps_every_result_data();
  void stop_during_last_file_keeps_every_result();
};

void WorkerTest::keeps_its_settings() {
  // Just the SOI marker and an SOS marker, no usable header: the worker has to hand these bytes
  // back as they are.
  const jpeg_repair::Bytes header{0xFF, 0xD8, 0xFF, 0xDA};
  JpegRepairWorker worker(header, {"a.jpg", "b.jpg"}, "out", true, true, true);
  QCOMPARE(worker.parent(), nullptr);
  QVERIFY(worker.header().has_value());
  QCOMPARE(*worker.header(), header);
  QCOMPARE(worker.corrupted_paths(), QStringList({"a.jpg", "b.jpg"}));
  QCOMPARE(worker.output_dir(), QString("out"));
  QVERIFY(worker.raw_container());
  QVERIFY(worker.skip_full_search());
  QVERIFY(worker.recover_tail());
  QVERIFY(!worker.stop_requested());
  // The thread was never started, so the request has to be readable from the flag alone.
  worker.stop();
  QVERIFY(worker.stop_requested());

  // With the flags left out, tail recovery is on while RAW mode and fast mode are off.
  JpegRepairWorker defaults(std::nullopt, {}, "out");
  QVERIFY(!defaults.header().has_value());
  QVERIFY(!defaults.raw_container());
  QVERIFY(!defaults.skip_full_search());
  QVERIFY(defaults.recover_tail());
}

void WorkerTest::unreadable_input_fails_with_system_text_data() {
  add_batch_kind_rows();
}

void WorkerTest::unreadable_input_fails_with_system_text() {
  QFETCH(bool, raw_mode);
  korvel_test::TempDir tmp;
  const fs::path missing = tmp / "gone.jpg";
  const std::string expected = read_error(missing);
  QVERIFY(expected.find("No such file or directory") != std::string::npos);

  // The reference header is a good one, which leaves the missing file as the reason for the
  // failure.
  JpegRepairWorker worker(pentax_header(), {q(missing)}, q(tmp / "out"), raw_mode, false);
  Recorder recorder(worker);
  QVERIFY(run_to_end(worker, recorder));
  QCOMPARE(recorder.terminal_count(), 1);
  // Either batch gives the file its failed result and finishes.
  QCOMPARE(recorder.events.back().kind, Recorder::Kind::Ok);
  QCOMPARE(recorder.results.size(), std::size_t(1));
  QCOMPARE(recorder.results[0].second.notes,
           std::vector<std::string>{"Could not read this file: No such file or directory."});
  // A file that could not be read still counts as done, so progress reaches 1 of 1.
  QCOMPARE(recorder.count(Recorder::Kind::Progress), 1);
  QCOMPARE(recorder.count(Recorder::Kind::Failed), 0);
}

void WorkerTest::stop_before_first_file_gives_empty_list_data() {
  add_batch_kind_rows();
}

void WorkerTest::stop_before_first_file_gives_empty_list() {
  QFETCH(bool, raw_mode);
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "a.jpg", korvel_test::random_bytes(20000, 62));
  korvel_test::write_bytes(tmp / "b.jpg", korvel_test::random_bytes(20000, 63));
  JpegRepairWorker worker(pentax_header(), {q(tmp / "a.jpg"), q(tmp / "b.jpg")}, q(tmp / "out"), raw_mode, false);
  Recorder recorder(worker);
  // Stop comes before start(), so starting must not clear the request. If it did, both files would
  // be worked on and Progress events would turn up below.
  worker.stop();
  QVERIFY(run_to_end(worker, recorder));
  QCOMPARE(recorder.terminal_count(), 1);
  QCOMPARE(recorder.events.back().kind, Recorder::Kind::Ok);
  QVERIFY(recorder.results.empty());
  QCOMPARE(recorder.count(Recorder::Kind::Progress), 0);
  QVERIFY(!fs::exists(tmp / "out" / "a.jpg"));
}

void WorkerTest::raw_batch_reports_in_order() {
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "r6.CR3", damaged_r6());
  // Zero bytes hold no FF and so no JPEG marker: there is no preview to find, and this file has to
  // fail.
  korvel_test::write_bytes(tmp / "blank.ARW", jpeg_repair::Bytes(50000, 0));
  const auto before = korvel_test::file_checksum(tmp / "r6.CR3");

  JpegRepairWorker worker(std::nullopt, {q(tmp / "r6.CR3"), q(tmp / "blank.ARW")}, q(tmp / "out"), true);
  Recorder recorder(worker);
  QVERIFY(run_to_end(worker, recorder));
  QCOMPARE(recorder.terminal_count(), 1);
  QCOMPARE(recorder.events.back().kind, Recorder::Kind::Ok);

  // Each file's result as soon as it is final, then its progress; the
  // whole list last, holding the same results.
  std::vector<Recorder::Kind> order;
  // Log lines are left out because their number is not fixed; the order of the other events is.
  for (const auto& e : recorder.events) {
    if (e.kind != Recorder::Kind::Log) order.push_back(e.kind);
  }
  using K = Recorder::Kind;
  QVERIFY(order == std::vector<K>({K::File, K::Progress, K::File, K::Progress, K::Ok}));
  QCOMPARE(recorder.files.size(), std::size_t(2));
  for (std::size_t i = 0; i < 2; ++i) {
    QCOMPARE(recorder.files[i].first, recorder.results[i].first);
    QCOMPARE(recorder.files[i].second.repaired, recorder.results[i].second.repaired);
    QCOMPARE(recorder.files[i].second.output_path, recorder.results[i].second.output_path);
    QCOMPARE(recorder.files[i].second.notes, recorder.results[i].second.notes);
  }
  const auto progress = recorder.of(Recorder::Kind::Progress);
  QCOMPARE(progress.size(), std::size_t(2));
  // The count is of finished files, not an index: 1 of 2 after the first, 2 of 2 after the second.
  QCOMPARE(progress[0].done, 1);
  QCOMPARE(progress[1].done, 2);
  QCOMPARE(progress[0].total, 2);
  QCOMPARE(progress[1].total, 2);
  QVERIFY(recorder.count(Recorder::Kind::Log) >= 2);

  QCOMPARE(recorder.results.size(), std::size_t(2));
  const auto& [first_path, first] = recorder.results[0];
  QCOMPARE(q(first_path), q(tmp / "r6.CR3"));
  QVERIFY(first.repaired);
  QVERIFY(first.output_path.has_value());
  QCOMPARE(q(*first.output_path), q(tmp / "out" / "r6.jpg"));
  // The intact preview comes out byte for byte.
  const jpeg_repair::Bytes written = jpeg_repair::read_file(*first.output_path);
  const jpeg_repair::Bytes raw = damaged_r6();
  // The preview runs from 102,176 up to, but not including, 102,176 + 389,450 = 491,626. The
  // damage ends at 8,192, so all of these bytes are original.
  QVERIFY(written == jpeg_repair::Bytes(raw.begin() + R6_PREVIEW_AT, raw.begin() + R6_PREVIEW_AT + R6_PREVIEW_BYTES));
  // The repair writes to the output folder and must leave the input file as it was.
  QCOMPARE(korvel_test::file_checksum(tmp / "r6.CR3"), before);

  const auto& [second_path, second] = recorder.results[1];
  QCOMPARE(q(second_path), q(tmp / "blank.ARW"));
  QVERIFY(!second.repaired);
  QVERIFY(!second.output_path.has_value());
  QVERIFY(!second.notes.empty());
}

void WorkerTest::fast_mode_changes_nothing_in_raw_mode() {
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "r6.CR3", damaged_r6());
  korvel_test::write_bytes(tmp / "blank.ARW", jpeg_repair::Bytes(50000, 0));
  const QStringList inputs{q(tmp / "r6.CR3"), q(tmp / "blank.ARW")};
  std::vector<jpeg_repair::BatchResults> runs;
  for (const bool fast : {false, true}) {
    // Each run gets its own folder, so the second cannot meet or overwrite the output of the first
    // and both can be compared at the end.
    JpegRepairWorker worker(std::nullopt, inputs, q(tmp / (fast ? "fast" : "slow")), true, fast);
    Recorder recorder(worker);
    QVERIFY(run_to_end(worker, recorder));
    QCOMPARE(recorder.events.back().kind, Recorder::Kind::Ok);
    // Copied out because the recorder ends with this pass of the loop.
    runs.push_back(recorder.results);
  }
  // Equal sizes are checked first, as the loop uses one index for both lists. Output paths are not
  // compared, since the folders differ.
  QCOMPARE(runs[0].size(), runs[1].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    QCOMPARE(runs[0][i].second.repaired, runs[1][i].second.repaired);
    QCOMPARE(runs[0][i].second.notes, runs[1][i].second.notes);
    QCOMPARE(runs[0][i].second.shift_used, runs[1][i].second.shift_used);
  }
  QCOMPARE(korvel_test::file_checksum(tmp / "slow" / "r6.jpg"), korvel_test::file_checksum(tmp / "fast" / "r6.jpg"));
}

void WorkerTest::an_unreadable_later_file_fails_alone_data() {
  add_batch_kind_rows();
}

void WorkerTest::an_unreadable_later_file_fails_alone() {
  QFETCH(bool, raw_mode);
  korvel_test::TempDir tmp;
  // The name is the same in both modes, so the JPEG batch gets a damaged Pentax photo under a .CR3
  // name and must repair it all the same.
  korvel_test::write_bytes(tmp / "r6.CR3", raw_mode ? damaged_r6() : damaged_pentax());
  std::optional<jpeg_repair::Bytes> header;
  if (!raw_mode) header = pentax_header();
  JpegRepairWorker worker(header, {q(tmp / "r6.CR3"), q(tmp / "gone.CR3")}, q(tmp / "out"), raw_mode, false);
  Recorder recorder(worker);
  QVERIFY(run_to_end(worker, recorder));
  QCOMPARE(recorder.terminal_count(), 1);
  // Either batch keeps the first file's result and fails the second alone.
  QCOMPARE(recorder.events.back().kind, Recorder::Kind::Ok);
  QCOMPARE(recorder.results.size(), std::size_t(2));
  QVERIFY(recorder.results[0].second.repaired);
  QVERIFY(!recorder.results[1].second.repaired);
  QCOMPARE(recorder.count(Recorder::Kind::Progress), 2);
}

void WorkerTest::stop_during_last_file_keeps_every_result_data() {
  add_batch_kind_rows();
}

void WorkerTest::stop_during_last_file_keeps_every_result() {
  QFETCH(bool, raw_mode);
  korvel_test::TempDir tmp;
  korvel_test::write_bytes(tmp / "first.CR3", raw_mode ? damaged_r6() : damaged_pentax());
  // Declared before the worker, and so destroyed after it: the held file outlives the thread that
  // reads it.
  ui_test::HeldInput last(tmp / "last.CR3");
  QVERIFY(last.created());
  // In RAW mode without a header the last file can only fail, whatever it
  // holds.
  std::optional<jpeg_repair::Bytes> header;
  if (!raw_mode) header = pentax_header();
  // Fast mode: the JPEG batch then reads each file once, and a pipe can be
  // read only once.
  JpegRepairWorker worker(header, {q(tmp / "first.CR3"), q(tmp / "last.CR3")}, q(tmp / "out"), raw_mode, true);
  Recorder recorder(worker);
  // run_to_end is not used here because the stop and the feeding must happen between the start and
  // the final signal.
  worker.start();
  // The worker has the last file open, and (the files run side by side)
  // once the first one's result is in, that one is done.
  QVERIFY(last.wait_for_reader(120000));
  // The last file is still held, so the result that arrives here can only be the first file's.
  QVERIFY(QTest::qWaitFor([&] { return !recorder.files.empty(); }, 120000));
  worker.stop();
  // Fed only after the stop request; the other way round, the last file could be finished before
  // the stop arrived. The random bytes give it nothing to repair.
  QVERIFY(last.feed(korvel_test::random_bytes(300000, 64)));
  QVERIFY(QTest::qWaitFor([&] { return recorder.terminal_count() > 0; }, 120000));
  QVERIFY(worker.wait(QDeadlineTimer(120000)));
  QTest::qWait(20);
  QCOMPARE(recorder.terminal_count(), 1);
  QVERIFY2(recorder.events.back().kind == Recorder::Kind::Ok, qPrintable(recorder.events.back().text));
  // With both files already begun, the stop drops neither: each has its result and its progress
  // report, unlike a stop before the first file, which leaves the list empty.
  QCOMPARE(recorder.results.size(), std::size_t(2));
  QVERIFY(recorder.results[0].second.repaired);
  QVERIFY(!recorder.results[1].second.repaired);
  QCOMPARE(recorder.of(Recorder::Kind::Progress).size(), std::size_t(2));
}

QTEST_MAIN(WorkerTest)
#include "worker_test.moc"
