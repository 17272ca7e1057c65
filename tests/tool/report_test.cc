// bt-hw-test report run as a process: report.html and junit.xml made again from a record
// directory, and the summary of many records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tool_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A new directory holding one fixture as its record.json.
Scratch record_dir(const std::string& fixture) {
  // copy_file throws if the target is already there or the fixture is missing, so a test never
  // goes on with an empty directory.
  Scratch dir("report");
  fs::copy_file(fs::path(BTHW_RECORD_FIXTURES) / fixture, dir / "record.json");
  return dir;
}

// What reading one good record takes: a sanitizer build's runtime has a resident set of its own,
// so a bound on memory is a bound beyond this.
long one_record_kib() {
  // The temporary Scratch lives until the end of this full expression, so its directory is held
  // for the whole run of the tool.
  const auto outcome = run_tool({"report", "--summary", record_dir("pass.json").dir().string()});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  return outcome.peak_memory_kib;
}

// Two runs over one directory, with report.html deleted between them: the second run meets one
// output missing and, with pugixml, the other already there, and both must end up with the same
// text as before.
TEST(Report, RebuildsTheSameReportFromTheRecordAndLeavesTheRecordAlone) {
  const auto dir = record_dir("sweep40.json");
  const std::string record = read_text(dir / "record.json");
  const auto first = run_tool({"report", dir.dir().string()});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // The names are compared as an ordered list, so junit.xml goes in at the front, before
  // record.json. The printed paths keep another order: report.html first, then junit.xml.
  std::vector<std::string> files = {"record.json", "report.html"};
  std::string written = dir.dir().string() + "/report.html\n";
  if (BTHW_HAVE_PUGIXML) {
    files.insert(files.begin(), "junit.xml");
    written += dir.dir().string() + "/junit.xml\n";
  }
  EXPECT_EQ(first.out, written);
  const std::string html = read_text(dir / "report.html");
  const std::string xml = read_text(dir / "junit.xml");
  EXPECT_NE(html.find("data-channel=\"39\""), std::string::npos);
  if (BTHW_HAVE_PUGIXML) {
    EXPECT_NE(xml.find("name=\"le-rx ch 17\""), std::string::npos);
  }
  EXPECT_EQ(validate_records({dir / "record.json"}), "");

  fs::remove(dir / "report.html");
  const auto second = run_tool({"report", dir.dir().string()});
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(read_text(dir / "report.html"), html);
  EXPECT_EQ(read_text(dir / "junit.xml"), xml);
  EXPECT_EQ(read_text(dir / "record.json"), record);
  // An exact list, so a stray temporary file or a junit.xml from a build without pugixml fails
  // here too.
  EXPECT_EQ(names_in(dir.dir()), files);
}

// Exit status 1 stands for a record that cannot be used, 2 for a command line that is wrong.
TEST(Report, ABrokenOrMissingRecordIsRefusedAndNothingIsWritten) {
  const auto dir = record_dir("pass.json");
  // The text breaks off after a comma, so parsing itself fails. The unnamed stream is closed at
  // the end of the statement, which puts the text on disk before the tool starts.
  std::ofstream(dir / "record.json") << R"({"format": "bt-hw-test record", "format_version": 1,)";
  const auto broken = run_tool({"report", dir.dir().string()});
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_TRUE(contains(broken.err, "record.json is not JSON")) << broken.err;
  EXPECT_EQ(names_in(dir.dir()), std::vector<std::string>{"record.json"});

  // Whole JSON this time, so the refusal comes from the version number. The other fields of a
  // record are absent too, yet the version is what must be named.
  std::ofstream(dir / "record.json") << R"({"format": "bt-hw-test record", "format_version": 7})";
  const auto newer = run_tool({"report", dir.dir().string()});
  EXPECT_EQ(newer.exit_status, 1);
  EXPECT_TRUE(contains(newer.err, "format_version 7 is not one this tool reads")) << newer.err;

  const auto missing = run_tool({"report", (dir / "nothing").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_TRUE(contains(missing.err, "is not a record directory")) << missing.err;
  // Without --summary the command takes exactly one directory: none and two are both usage errors.
  EXPECT_EQ(run_tool({"report"}).exit_status, 2);
  EXPECT_EQ(run_tool({"report", dir.dir().string(), dir.dir().string()}).exit_status, 2);
}

TEST(Report, TheSummaryHasALinePerRecordAndTheYield) {
  const auto sweep = record_dir("sweep40.json");
  const auto mixed = record_dir("mixed.json");
  const auto pass = record_dir("pass.json");
  const auto outcome = run_tool(
      {"report", "--summary", sweep.dir().string(), mixed.dir().string(), pass.dir().string()});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  // The three runs start at the same second, and the rows stand in the order of the arguments. The
  // unit column is as wide as its longest entry, ten characters here, plus two spaces; a passing
  // run has nothing under failing and no trailing spaces. The aborted unit counts in the yield as
  // one that did not pass: 1 of 3.
  EXPECT_EQ(
      lines_of(outcome.out),
      (std::vector<std::string>{
          "started               unit        verdict  plan               failing",
          "2026-12-24T03:12:00Z  SN-0042     FAIL     LE receiver sweep  le-rx ch 17 FAIL",
          "2026-12-24T03:12:00Z  SN <7>&\"x\"  ABORTED  bench check        nonsignal-rx "
          "ERROR, inquiry FAIL, test-mode ABORTED",
          "2026-12-24T03:12:00Z  SN-0043     PASS     default",
          "units: 3; first-pass yield 1 of 3 (33.3 %), final yield 1 of 3 (33.3 %); 3 runs"}));
  // A record that cannot be read is named, and counted apart.
  const auto with_missing = run_tool(
      {"report", "--summary", (pass / "record.json").string(), (pass / "nothing").string()});
  // One unreadable record is enough for status 1, though the good one, given here by its file and
  // not its directory, is still counted. The yield leaves the unreadable one out: 1 of 1, not 1 of
  // 2.
  EXPECT_EQ(with_missing.exit_status, 1);
  EXPECT_EQ(lines_of(with_missing.out).back(),
            "units: 1; first-pass yield 1 of 1 (100.0 %), final yield 1 of 1 (100.0 %); 1 run, 1 "
            "unreadable");
  EXPECT_TRUE(contains(with_missing.err, "nothing")) << with_missing.err;
}

// Units, not records: a unit run four times that passes at the last is one unit, failing its
// first pass and passing in the end; a records folder stands for the records in it.
TEST(Report, TheSummaryCountsUnitsFirstPassAndFinal) {
  const auto base = Json::parse(read_text(record_dir("pass.json") / "record.json"));
  const Scratch folder("summary-units");
  struct Run {
    const char* unit;
    const char* started;
    const char* verdict;
  };
  // SN-1 fails first and passes last, SN-2 passes at once, and SN-3's MARGINAL counts as a pass.
  // That gives 2 of 3 at first pass and 3 of 3 in the end. SN-2 and SN-3 start between SN-1's
  // first and second runs, so the runs of one unit are not adjacent in time.
  const std::vector<Run> runs = {
      {"SN-1", "2026-12-24T03:00:00Z", "FAIL"}, {"SN-1", "2026-12-24T03:10:00Z", "ERROR"},
      {"SN-1", "2026-12-24T03:20:00Z", "FAIL"}, {"SN-1", "2026-12-24T03:30:00Z", "PASS"},
      {"SN-2", "2026-12-24T03:05:00Z", "PASS"}, {"SN-3", "2026-12-24T03:06:00Z", "MARGINAL"}};
  // The first run lands in run-9 and the sixth in run-4. Read in name order, SN-1's PASS in run-6
  // would come before its first FAIL in run-9, and the first-pass yield would wrongly be 3 of 3.
  int index = 0;
  for (const auto& r : runs) {
    Json record = base;
    record["unit"] = r.unit;
    record["started_utc"] = r.started;
    record["verdict"] = r.verdict;
    // Folder names out of time order: the summary goes by the time of each run.
    const auto dir = folder / ("run-" + std::to_string(9 - index++));
    fs::create_directories(dir);
    std::ofstream(dir / "record.json") << record.dump();
  }
  const auto outcome = run_tool({"report", "--summary", folder.dir().string()});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const auto lines = lines_of(outcome.out);
  // A title, six runs and the units line. This is an ASSERT because the checks below index up to
  // lines[6].
  ASSERT_EQ(lines.size(), 8u) << outcome.out;
  EXPECT_EQ(lines.back(),
            "units: 3; first-pass yield 2 of 3 (66.7 %), final yield 3 of 3 (100.0 %); 6 runs");
  // A start time such as 2026-12-24T03:00:00Z is 20 characters long.
  EXPECT_EQ(lines[1].substr(0, 20), "2026-12-24T03:00:00Z");
  EXPECT_EQ(lines[6].substr(0, 20), "2026-12-24T03:30:00Z");
  // Every column starts where its title does.
  const auto verdict_at = lines[0].find("verdict");
  // Starts after the title and stops before the units line, which has no columns.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // Shows that the line reaches the verdict column, with text there or after it, before the next
    // two checks index into it.
    EXPECT_NE(lines[i].find_first_not_of(' ', verdict_at), std::string::npos);
    EXPECT_EQ(lines[i][verdict_at - 1], ' ') << lines[i];
    EXPECT_NE(lines[i][verdict_at], ' ') << lines[i];
  }

  const auto json = run_tool({"--json", "report", "--summary", folder.dir().string()});
  EXPECT_EQ(json.exit_status, 0);
  // Six record objects and then the yield; the JSON form has no title object. The first must be
  // SN-1, the earliest run, where name order would give SN-3.
  const auto objects = json_lines(json.station + json.out);
  ASSERT_EQ(objects.size(), 7u) << json.out;
  EXPECT_EQ(objects[0]["op"], "record");
  EXPECT_EQ(objects[0]["unit"], "SN-1");
  const Json& yield = objects.back();
  EXPECT_EQ(yield["op"], "yield");
  EXPECT_EQ(yield["units"], 3);
  EXPECT_EQ(yield["runs"], 6);
  EXPECT_EQ(yield["first_pass"]["passed"], 2);
  EXPECT_EQ(yield["final"]["passed"], 3);
}

// Only regular files are read, each bounded: a device and a FIFO are refused at once, without a
// wait (the test's watchdog would see one), and malformed records by what is wrong; the good
// record beside them is listed all the same.
TEST(Report, TheSummaryListsTheGoodRecordsBesideFilesItRefuses) {
  const auto pass = record_dir("pass.json");
  const auto record = Json::parse(read_text(pass / "record.json"));
  // Returns the path, so a file can be made in the very place where the table of refused files
  // names it.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(pass / name) << text;
    return (pass / name).string();
  };
  // Changes one field in a copy of the good record, so each file has a single fault and is named
  // after the field that carries it.
  const auto with = [&](const std::string& key, const Json& value) {
    Json edited = record;
    edited[key] = value;
    return write(key + ".json", edited.dump());
  };
  const std::string fifo = (pass / "fifo").string();
  // Opening a FIFO for reading blocks until a writer comes, and none does here; /dev/zero never
  // reaches its end. A tool that read before it looked at the file type would hang on one and grow
  // on the other.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each path stands with the words its refusal must contain. 1099511627776 is 2^40, a proper JSON
  // integer, so it is the range that is refused and not the type. The brackets in deep.json
  // balance, which leaves the depth as its only fault.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/dev/zero", "report: /dev/zero is not a regular file"},
      {fifo, "report: " + fifo + " is not a regular file"},
      {with("steps", nullptr), "steps.json: steps is null"},
      {with("counts", Json::array()), "counts.json: counts is not an object"},
      {with("exit_status", 1099511627776), "exit_status does not fit an int: 1099511627776"},
      {with("signal", "15"), "signal.json: signal is not an integer"},
      {write("deep.json", std::string(100000, '[') + std::string(100000, ']')),
       "deep.json: JSON nested more than 32 deep"},
      {write("top.json", "[1]"), "top.json: the record is not an object"},
  };
  std::vector<std::string> arguments = {"report", "--summary"};
  for (const auto& [path, message] : refused) arguments.push_back(path);
  // The directory stands for its record.json alone. The bad files lying in it are not picked up a
  // second time, which is why the count below is 8 unreadable, one for each path in the table.
  arguments.push_back(pass.dir().string());
  RunOptions options;
  options.timeout_seconds = 20;
  const auto outcome = run_tool(arguments, options);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(lines_of(outcome.out),
            (std::vector<std::string>{"started               unit     verdict  plan     failing",
                                      "2026-12-24T03:12:00Z  SN-0043  PASS     default",
                                      "units: 1; first-pass yield 1 of 1 (100.0 %), final yield 1 "
                                      "of 1 (100.0 %); 1 run, 8 unreadable"}));
  // Looks for each message anywhere in the error output; the order of the refusals is left open.
  for (const auto& [path, message] : refused) {
    EXPECT_TRUE(contains(outcome.err, message)) << message << "\n" << outcome.err;
  }
  // Both figures are in KiB, so the margin is 64 MiB above the cost of one good record.
  EXPECT_LT(outcome.peak_memory_kib, one_record_kib() + 64 * 1024);
}

// A record.json larger than a record is refused by its size, read no further.
TEST(Report, ARecordLargerThan64MiBIsRefused) {
  const auto dir = record_dir("pass.json");
  {
    // The inner block closes the file before the tool runs, so all of it is on disk by then.
    std::ofstream file(dir / "record.json", std::ios::trunc);
    const std::string line(1 << 20, ' ');
    // 65 blocks of 1 MiB make 68157440 bytes, one block over the limit of 67108864. Blanks alone
    // are not JSON either, so the size message shows that the size is judged before the content.
    for (int i = 0; i < 65; ++i) file << line;
  }
  const auto outcome = run_tool({"report", dir.dir().string()});
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_TRUE(contains(outcome.err, "record.json is larger than 67108864 bytes")) << outcome.err;
  // The margin of 64 MiB is less than the 65 MiB file, so holding the whole file in memory would
  // break the bound.
  EXPECT_LT(outcome.peak_memory_kib, one_record_kib() + 64 * 1024);
}

}  // namespace
}  // namespace tool_test
