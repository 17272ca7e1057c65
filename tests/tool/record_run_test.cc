// The record a plan run writes, with the tool run as a process on the simulated controller: the
// whole directory, reports that `report` makes again byte for byte, a directory never reused, an
// interrupted run marked ABORTED, a killed run that leaves only whole files, and the unit asked
// for on a terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "html_pieces.h"
#include "tool_support.h"

namespace tool_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Three receiver channels, channel 2 losing half its packets.
constexpr const char* kSweep = R"(
name = "three channels"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channels = [1, 2, 3]
duration_s = 10
expected_rate = 1600
[step.limits.packet_error_rate]
max = 0.308
label = "PER"
)";
const std::vector<std::string> kWeakChannel2 = {"BTHW_SIM_LE_LOSS=2=0.5"};

// The transport as the run resolved it, whichever of the command line, the plan or the
// environment gave it, and the simulated controller when none did.
TEST(RecordRun, TheStationKeepsTheTransportAsResolved) {
  struct Case {
    std::vector<std::string> arguments;
    std::string plan_station;
    std::vector<std::string> environment;
    std::string transport;
  };
  const Case cases[] = {
      {{}, "", {"BTHW_TRANSPORT="}, "sim"},
      {{}, "", {"BTHW_TRANSPORT=sim:weak"}, "sim:weak"},
      {{"--transport", "sim:weak"}, "", {}, "sim:weak"},
      {{}, "[station]\ntransport = \"sim:weak\"\n", {"BTHW_TRANSPORT="}, "sim:weak"},
      {{"--transport", "sim"}, "[station]\ntransport = \"sim:weak\"\n", {}, "sim"},
  };
  for (const Case& c : cases) {
    Scratch scratch;
    const auto plan = scratch.write(
        "plan.toml", "name = \"one reset\"\n" + c.plan_station + "[[step]]\nop = \"reset\"\n");
    const auto dir = scratch / "unit";
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"plan", plan, "--record", dir.string(), "--unit", "SN-1"});
    const auto outcome = run(arguments, c.environment);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
    const auto record = Json::parse(read_text(dir / "record.json"));
    EXPECT_EQ(record["station"]["transport"], c.transport) << c.transport << " " << outcome.err;
  }
}

// Each step keeps the plan step and the channel sweep it came from, so that the report draws a
// chart per sweep even where the steps of two sweeps alternate (channels, then PHYs).
TEST(RecordRun, StepsKeepThePlanStepAndTheSweepTheyCameFrom) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", R"(
name = "two sweeps, interleaved"
[[step]]
op = "reset"
[[step]]
op = "le-rx"
channels = [1, 2]
phys = ["1m", "2m"]
duration_s = 1
)");
  const auto dir = scratch / "unit";
  const auto outcome = run({"plan", plan, "--record", dir.string(), "--unit", "SN-2"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const auto record = Json::parse(read_text(dir / "record.json"));
  std::vector<std::string> origins;
  for (const auto& step : record["steps"]) {
    origins.push_back(step["name"].get<std::string>() + " " + step["plan_step"].dump() + " " +
                      step.value("sweep", Json(0)).dump());
  }
  EXPECT_EQ(origins,
            (std::vector<std::string>{"reset 1 0", "le-rx ch 1 1m 2 1", "le-rx ch 1 2m 2 2",
                                      "le-rx ch 2 1m 2 1", "le-rx ch 2 2m 2 2"}));
  const std::string html = read_text(dir / "report.html");
  std::size_t charts = 0;
  for (auto at = html.find("<figure class=\"chart sweep\""); at != std::string::npos;
       at = html.find("<figure class=\"chart sweep\"", at + 1)) {
    ++charts;
  }
  EXPECT_EQ(charts, 2u);
}

// A sweep run twice whose weak channel fails the packet rate alone: the report has a chart of
// each limited measurement, each channel in it once with its two runs, the rate's showing that
// channel failing.
TEST(RecordRun, TheReportChartsEveryLimitedMeasurementOfARepeatedSweep) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", R"(
name = "three channels twice"
[[step]]
op = "le-rx"
channels = [1, 2, 3]
duration_s = 10
repeat = 2
expected_rate = 1600
[step.limits.packet_error_rate]
max = 0.6
label = "PER"
[step.limits.packets_per_s]
min = 1000
label = "rate"
unit = "packets/s"
)");
  const auto dir = scratch / "unit";
  const auto outcome = run({"plan", plan, "--record", dir.string()}, kWeakChannel2);
  ASSERT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  const std::string html = read_text(dir / "report.html");
  const std::regex figure(
      R"re(^<figure class="chart sweep" data-measurement="(\w+)"><figcaption>([^<]*)</figcaption>)re");
  const std::regex channel(
      R"re(<g class="channel[^"]*" data-channel="(\d+)" data-verdict="(\w+)"[^>]*data-runs="(\d+)")re");
  std::vector<std::string> charts;
  for (const auto& element : pieces(html, "<figure class=\"chart sweep\"", "</figure>")) {
    const std::string head = element.substr(0, element.find("</figcaption>") + 13);
    std::smatch f;
    ASSERT_TRUE(std::regex_search(head, f, figure)) << head;
    const std::string name = f[1], body = element.substr(head.size());
    std::string marks;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), channel);
         it != std::sregex_iterator(); ++it) {
      marks += " " + (*it)[1].str() + ":" + (*it)[2].str() + "x" + (*it)[3].str();
    }
    charts.push_back(name + marks);
    if (name == "packets_per_s") {
      EXPECT_TRUE(contains(f[2], "rate (packets/s) per channel, 3 channels, 2 runs each")) << f[2];
      EXPECT_TRUE(contains(body, ">min 1000 packets/s</text>")) << body;
    }
  }
  EXPECT_EQ(charts, (std::vector<std::string>{"packets_per_s 1:PASSx2 2:FAILx2 3:PASSx2",
                                              "packet_error_rate 1:PASSx2 2:PASSx2 3:PASSx2"}));
  // No chart of its own for a step of the sweep.
  EXPECT_FALSE(contains(html, "<figure class=\"chart repeat\">"));
}

TEST(RecordRun, APlanRunLeavesTheWholeRecordAndReportRebuildsItsReports) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", kSweep);
  const auto dir = scratch / "unit-7";
  const auto outcome =
      run({"--json", "plan", plan, "--record", dir.string(), "--unit", "SN-7"}, kWeakChannel2);
  ASSERT_EQ(outcome.exit_status, 1) << outcome.out << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "bt-hw-test: record in " + dir.string())) << outcome.err;
  std::vector<std::string> files = {"capture.btsnoop", "log.txt", "record.json", "report.html"};
  if (BTHW_HAVE_PUGIXML) files.insert(files.begin() + 1, "junit.xml");
  EXPECT_EQ(names_in(dir), files);
  EXPECT_EQ(validate_records({(dir / "record.json").string()}), "");

  const auto record = Json::parse(read_text(dir / "record.json"));
  EXPECT_EQ(record["unit"], "SN-7");
  EXPECT_EQ(record["verdict"], "FAIL");
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["plan"]["name"], "three channels");
  EXPECT_EQ(record["plan"]["text"], kSweep);
  EXPECT_EQ(record["files"]["capture"], "capture.btsnoop");
  EXPECT_EQ(record["files"]["log"], "log.txt");
  EXPECT_FALSE(record["controller"]["address"].get<std::string>().empty()) << record["controller"];
  // Every library line with its time: the entry trace of the first init among them.
  EXPECT_TRUE(contains(read_text(dir / "log.txt"), "HW_TEST_BT_init"))
      << read_text(dir / "log.txt");
  std::vector<std::string> verdicts;
  for (const auto& step : record["steps"]) {
    verdicts.push_back(step["name"].get<std::string>() + " " + step["verdict"].get<std::string>());
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"reset PASS", "le-rx ch 1 PASS", "le-rx ch 2 FAIL",
                                                "le-rx ch 3 PASS"}));
  const auto& weak = record["steps"][2];
  EXPECT_EQ(weak["arguments"]["channel"], 2);
  Json per;
  for (const auto& m : weak["measurements"]) {
    if (m["name"] == "packet_error_rate") per = m;
  }
  ASSERT_TRUE(per.is_object()) << weak.dump();
  EXPECT_EQ(per["label"], "PER");
  EXPECT_EQ(per["verdict"], "FAIL");
  EXPECT_GT(per["value"].get<double>(), 0.308);
  EXPECT_EQ(per["limits"]["max"], 0.308);
  EXPECT_LE(record["steps"][1]["started_s"].get<double>(), weak["started_s"].get<double>());
  // The capture holds the run's traffic after its header.
  const std::string capture = read_text(dir / "capture.btsnoop");
  EXPECT_EQ(capture.substr(0, 8), std::string("btsnoop\0", 8));
  EXPECT_GT(capture.size(), 16u);

  // The report: a bar per channel, the failing one marked; made again, the same bytes.
  const std::string html = read_text(dir / "report.html");
  EXPECT_TRUE(contains(html, "data-channel=\"2\" data-verdict=\"FAIL\"")) << html.substr(0, 400);
  const std::string xml = BTHW_HAVE_PUGIXML ? read_text(dir / "junit.xml") : "";
  if (BTHW_HAVE_PUGIXML) {
    EXPECT_TRUE(contains(xml, "<failure message=\"PER ")) << xml;
  }
  fs::remove(dir / "report.html");
  ASSERT_EQ(run_tool({"report", dir.string()}).exit_status, 0);
  EXPECT_EQ(read_text(dir / "report.html"), html);
  if (BTHW_HAVE_PUGIXML) {
    EXPECT_EQ(read_text(dir / "junit.xml"), xml);
  }
}

// Bytes that are not UTF-8 in a path or a serial are written as U+FFFD in every JSON line and
// in record.json; no text makes a JSON writer throw.
// A library that does not load once the record's directory is made (not there, or not a shared
// object): the record still ends whole, ERROR for it with exit status 3, its first step the error
// and the rest not run, junit.xml and report.html beside it and no file under a working name.
TEST(RecordRun, ALibraryThatDoesNotLoadStillEndsTheRecordWhole) {
  for (const bool present : {false, true}) {
    Scratch scratch;
    const auto plan = scratch.write("plan.toml", kSweep);
    const std::string library = present
                                    ? scratch.write("libnot.so", "not a shared object\n")
                                    : (scratch / "missing" / "libbluetooth_hw_test.so").string();
    const auto dir = scratch / "unit";
    const auto outcome =
        run({"plan", plan, "--record", dir.string(), "--unit", "SN-9", "--library", library});
    EXPECT_EQ(outcome.exit_status, 3) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "bt-hw-test: record in " + dir.string())) << outcome.err;
    std::vector<std::string> files = {"log.txt", "record.json", "report.html"};
    if (BTHW_HAVE_PUGIXML) files.insert(files.begin(), "junit.xml");
    EXPECT_EQ(names_in(dir), files) << library;
    EXPECT_EQ(validate_records({(dir / "record.json").string()}), "");
    const auto record = Json::parse(read_text(dir / "record.json"));
    EXPECT_EQ(record["complete"], true);
    EXPECT_EQ(record["exit_status"], 3);
    EXPECT_EQ(record["verdict"], "ERROR");
    EXPECT_TRUE(contains(record["error"].get<std::string>(), "cannot load " + library))
        << record["error"];
    EXPECT_EQ(record["counts"]["errors"], 1);
    EXPECT_EQ(record["counts"]["skipped"], 3);
    std::vector<std::string> steps;
    for (const auto& step : record["steps"]) {
      steps.push_back(step["name"].get<std::string>() + " " + step["verdict"].get<std::string>() +
                      " " + step["plan_step"].dump() + " " + step.value("sweep", Json(0)).dump());
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"reset ERROR 1 0", "le-rx ch 1 SKIPPED 2 1",
                                        "le-rx ch 2 SKIPPED 2 1", "le-rx ch 3 SKIPPED 2 1"}));
    EXPECT_EQ(record["steps"][0]["error"], record["error"]);
    EXPECT_TRUE(contains(read_text(dir / "report.html"), "cannot load"));
  }
}

TEST(RecordRun, TextThatIsNotUtf8IsWrittenReplacedInEveryJson) {
  Scratch scratch;
  const auto plan = scratch.write("plan\xff.toml", "name = \"p\"\n[[step]]\nop = \"reset\"\n");
  const auto dir = scratch / "unit";
  const auto outcome = run({"--json", "plan", plan, "--record", dir.string(), "--unit", "SN\xfe"});
  ASSERT_EQ(outcome.exit_status, 0) << outcome.out << outcome.err;
  const auto lines = json_lines(outcome.out);
  ASSERT_FALSE(lines.empty()) << outcome.out;
  EXPECT_EQ(lines.back()["verdict"], "PASS");
  EXPECT_EQ(lines.back()["file"], (scratch / "plan\xef\xbf\xbd.toml").string());
  const auto record = Json::parse(read_text(dir / "record.json"));
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["unit"], "SN\xef\xbf\xbd");
  EXPECT_EQ(record["plan"]["file"], lines.back()["file"]);

  // A transport path: the controller cannot be reached, and that is said in JSON.
  const auto unreachable = run({"--json", "--transport", "unix:/nonexistent/\xff", "reset"});
  EXPECT_EQ(unreachable.exit_status, 1) << unreachable.err;
  const auto result = result_of(unreachable);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(Json::parse(unreachable.station)["transport"], "unix:/nonexistent/\xef\xbf\xbd");
}

TEST(RecordRun, AnExistingRecordDirectoryIsRefusedBeforeTheControllerIsOpened) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", kSweep);
  fs::create_directory(scratch / "taken");
  scratch.write("taken/record.json", "kept");
  const auto outcome = run({"plan", plan, "--record", (scratch / "taken").string()});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(contains(outcome.err, "taken exists; a record is never written over another"))
      << outcome.err;
  EXPECT_TRUE(log_lines(outcome.err).empty()) << outcome.err;
  EXPECT_EQ(names_in(scratch / "taken"), std::vector<std::string>{"record.json"});
  EXPECT_EQ(read_text(scratch / "taken" / "record.json"), "kept");
  EXPECT_EQ(run({"plan", plan, "--record", "x", "--no-record"}).exit_status, 2);
}

TEST(RecordRun, ByDefaultEachRunGetsItsOwnDirectoryUnderRecords) {
  Scratch scratch;
  const auto plan = scratch.write("plan.toml", "name = \"r\"\n[[step]]\nop = \"reset\"\n");
  RunOptions options = fast();
  options.working_directory = scratch.dir().string();
  for (int i = 0; i < 3; ++i) {
    const auto outcome = run_tool({"plan", plan, "--unit", "SN 9/x"}, options);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  }
  auto names = names_in(scratch / "records");
  // Beside the records, the results database each of them went into as well.
  EXPECT_EQ(std::erase(names, "results.sqlite"), BTHW_HAVE_SQLITE ? 1u : 0u);
  ASSERT_EQ(names.size(), 3u);
  const std::regex name(R"(\d{8}T\d{6}Z_SN_9_x(_[23])?)");
  std::vector<std::string> paths;
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, name)) << n;
    paths.push_back((scratch / "records" / n / "record.json").string());
  }
  EXPECT_EQ(validate_records(paths), "");
  // --no-record writes nothing.
  fs::remove_all(scratch / "records");
  ASSERT_EQ(run_tool({"plan", plan, "--no-record"}, options).exit_status, 0);
  EXPECT_FALSE(fs::exists(scratch / "records"));
}

TEST(RecordRun, AnInterruptedRunStillWritesItsRecordMarkedAborted) {
  Scratch scratch;
  const auto plan = scratch.write("long.toml", kLongPlan);
  RunOptions options = fast();
  options.signals = {{0, SIGINT}};
  options.signal_when = "\"step\":\"reset\"";
  const auto dir = scratch / "aborted";
  const auto outcome = run_tool({"--json", "plan", plan, "--record", dir.string()}, options);
  ASSERT_EQ(outcome.exit_status, 128 + SIGINT) << outcome.err;
  EXPECT_EQ(validate_records({(dir / "record.json").string()}), "");
  const auto record = Json::parse(read_text(dir / "record.json"));
  EXPECT_EQ(record["verdict"], "ABORTED");
  EXPECT_EQ(record["signal"], SIGINT);
  EXPECT_EQ(record["exit_status"], 128 + SIGINT);
  EXPECT_EQ(record["complete"], true);
  EXPECT_EQ(record["steps"][1]["verdict"], "ABORTED");
  EXPECT_EQ(record["steps"][2]["verdict"], "SKIPPED");
  EXPECT_TRUE(fs::exists(dir / "report.html"));
}

TEST(RecordRun, ARunKilledOutrightLeavesOnlyWholeFiles) {
  Scratch scratch;
  // Killed once the second step has ended: the record of the first is written by then.
  const auto plan = scratch.write("long.toml", R"(
name = "killed"
[[step]]
name = "first"
op = "reset"
[[step]]
name = "second"
op = "reset"
[[step]]
op = "le-rx"
channel = 1
duration_s = 3000
)");
  RunOptions options = fast();
  options.signals = {{0, SIGKILL}};
  options.signal_when = "\"step\":\"second\"";
  const auto dir = scratch / "killed";
  const auto outcome = run_tool({"--json", "plan", plan, "--record", dir.string()}, options);
  ASSERT_EQ(outcome.signal, SIGKILL);
  // The record so far, whole, and the capture still under its working name; no report and no
  // half of anything.
  for (const auto& name : names_in(dir)) {
    EXPECT_TRUE(name == "record.json" || name == "capture.btsnoop.partial" ||
                name == "log.txt.partial")
        << name;
  }
  ASSERT_TRUE(fs::exists(dir / "record.json"));
  EXPECT_EQ(validate_records({(dir / "record.json").string()}), "");
  const auto record = Json::parse(read_text(dir / "record.json"));
  EXPECT_EQ(record["complete"], false);
  EXPECT_EQ(record["ended_utc"], nullptr);
  EXPECT_EQ(record["verdict"], "ABORTED");
  ASSERT_GE(record["steps"].size(), 1u);
  EXPECT_EQ(record["steps"][0]["name"], "first");
  EXPECT_EQ(record["steps"][0]["verdict"], "PASS");
  // The tool reads it as a run that did not finish.
  const auto summary = run_tool({"report", "--summary", dir.string()});
  EXPECT_TRUE(contains(summary.out, "(did not finish)")) << summary.out;
}

TEST(RecordRun, APlanThatAsksForTheUnitTakesItFromTheTerminal) {
  Scratch scratch;
  const auto plan =
      scratch.write("ask.toml", "name = \"ask\"\nunit = \"ask\"\n[[step]]\nop = \"reset\"\n");
  RunOptions options = fast();
  options.stderr_on_terminal = true;
  options.terminal_input = "  SN-0077 \n";
  const auto dir = scratch / "asked";
  const auto outcome = run_tool({"plan", plan, "--record", dir.string()}, options);
  ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(contains(outcome.err, "Unit under test (serial): ")) << outcome.err;
  EXPECT_EQ(Json::parse(read_text(dir / "record.json"))["unit"], "SN-0077");

  // --unit answers it; without a terminal there is nobody to ask.
  const auto given = run({"plan", plan, "--record", (scratch / "given").string(), "--unit", "A1"});
  ASSERT_EQ(given.exit_status, 0) << given.err;
  EXPECT_EQ(Json::parse(read_text(scratch / "given" / "record.json"))["unit"], "A1");
  const auto nobody = run({"plan", plan, "--record", (scratch / "nobody").string()});
  EXPECT_EQ(nobody.exit_status, 2);
  EXPECT_TRUE(contains(nobody.err, "no terminal to ask on: give --unit")) << nobody.err;
  EXPECT_FALSE(fs::exists(scratch / "nobody"));
  EXPECT_EQ(run({"plan", plan, "--unit", ""}).exit_status, 2);
}

}  // namespace
}  // namespace tool_test
