// The record of a run and what is made from it, in process: record.json read back field for
// field, junit.xml parsed, the HTML report's charts, and the files written whole or not at all.
#include "record/record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "record/files.h"
#include "scratch.h"
#include "views/html.h"
#include "views/junit.h"
#include "views/store.h"

#if BTHW_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace bthw::record {
namespace {

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(BTHW_RECORD_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

Record fixture(const std::string& name) {
  return record_from_json(Json::parse(fixture_text(name)));
}

std::string contents(const std::string& path) {
  std::string data, error;
  EXPECT_TRUE(read_file(path, data, error)) << error;
  return data;
}

// ---------------------------------------------------------------------------------------------
// record.json

TEST(RecordJson, EveryFixtureReadsBackToTheSameDocument) {
  for (const char* name : {"sweep40.json", "mixed.json", "pass.json"}) {
    const auto original = nlohmann::json::parse(fixture_text(name));
    const auto again = nlohmann::json::parse(to_json(fixture(name)).dump());
    EXPECT_EQ(again, original) << name << "\n" << nlohmann::json::diff(original, again).dump(1);
  }
}

TEST(RecordJson, TheFieldsOfARunAreTheRecordedOnes) {
  const Record r = fixture("mixed.json");
  EXPECT_EQ(r.verdict, Verdict::kAborted);
  EXPECT_EQ(r.signal, 2);
  EXPECT_EQ(r.exit_status, 130);
  EXPECT_EQ(r.unit, "SN <7>&\"x\"");
  ASSERT_EQ(r.steps.size(), 6u);
  const Step& repeated = r.steps[1];
  ASSERT_EQ(repeated.attempts.size(), 5u);
  EXPECT_EQ(repeated.attempts[3].verdict, Verdict::kMarginal);
  EXPECT_EQ(repeated.attempts[3].measurements.at(0).value, 1540);
  ASSERT_TRUE(repeated.measurements.at(0).limits);
  EXPECT_EQ(*repeated.measurements[0].limits->marginal_min, 1560);
  EXPECT_FALSE(repeated.measurements[0].limits->max);
  EXPECT_EQ(repeated.statistics.at(0).min, 1540);
  EXPECT_EQ(r.steps[2].diagnosis,
            "the controller answered the vendor RF test command with status 0x01 (Unknown HCI "
            "Command)");
  EXPECT_EQ(r.steps[5].verdict, Verdict::kSkipped);
  EXPECT_EQ(fixture("sweep40.json").steps[18].channel(), 17);
  EXPECT_FALSE(r.steps[0].channel());
}

struct BrokenCase {
  std::string edit;  // a JSON merge patch applied to pass.json
  std::string message;
};

class BrokenRecord : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenRecord, IsRefusedNamingTheField) {
  auto json = Json::parse(fixture_text("pass.json"));
  json.merge_patch(Json::parse(GetParam().edit));
  try {
    record_from_json(json);
    FAIL() << "read " << GetParam().edit;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, BrokenRecord,
    ::testing::Values(BrokenCase{R"({"format": "something else"})", "format is not"},
                      BrokenCase{R"({"format_version": 2})", "format_version 2 is not one"},
                      BrokenCase{R"({"verdict": "OK"})", "verdict is not a verdict: 'OK'"},
                      BrokenCase{R"({"started_utc": null})", "started_utc is missing"},
                      BrokenCase{R"({"steps": {"a": 1}})", "steps is not an array"},
                      BrokenCase{R"({"steps": [{"name": "x", "op": "reset", "verdict": 1}]})",
                                 "steps[0].verdict is not a string"},
                      BrokenCase{R"({"steps": [{"name": "x", "op": "reset", "verdict": "PASS",
                                     "measurements": [{"name": "p", "verdict": "PASS"}]}]})",
                                 "steps[0].measurements[0].value is missing"},
                      BrokenCase{R"({"counts": 3})", "counts is not an object"}));

// The nesting is counted before the parse, outside strings only: brackets in a string, behind an
// escaped quote, count for nothing; after the string's end, or after a NUL byte, they do.
TEST(RecordJson, NestingIsCountedOutsideStringsOnly) {
  const std::string pass = fixture_text("pass.json");
  const std::string unit = "\"SN-0043\"";
  ASSERT_NE(pass.find(unit), std::string::npos);
  const auto with_unit = [&](const std::string& replacement) {
    std::string text = pass;
    text.replace(text.find(unit), unit.size(), replacement);
    return text;
  };
  const std::string deep(40, '[');
  EXPECT_EQ(record_from_text(with_unit("\"" + deep + "\"")).unit, deep);
  EXPECT_EQ(record_from_text(with_unit("\"\\\"" + std::string(40, '{') + "\"")).unit,
            "\"" + std::string(40, '{'));
  for (const std::string& text :
       {with_unit("\"a\\\\\", " + deep), with_unit(unit + std::string(1, '\0') + deep)}) {
    try {
      record_from_text(text);
      ADD_FAILURE() << "read " << text.substr(0, 80);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("nested more than 32 deep"), std::string::npos)
          << e.what();
    }
  }
  // A string cut by the end of the text, even after a backslash, is the parser's to refuse.
  for (const std::string text : {"{\"unit\": \"SN", "{\"unit\": \"SN\\"}) {
    EXPECT_THROW(record_from_text(text), Json::exception) << text;
  }
}

TEST(RecordJson, NumbersAndLimitsReadAsAPersonWritesThem) {
  EXPECT_EQ(number_text(1581), "1581");
  EXPECT_EQ(number_text(0.308), "0.308");
  EXPECT_EQ(number_text(-2), "-2");
  Limits limits;
  limits.min = 1500;
  limits.marginal_min = 1560;
  EXPECT_EQ(limits_text(limits), "min 1500, marginal below 1560");
  limits.text = "at least 1500";
  EXPECT_EQ(limits_text(limits), "at least 1500");
}

// What the runner found beside the measurements (a step the controller cannot run, a run's
// summary, the library's ERROR lines, its idle reads) is kept, and left out when there is none:
// an older record reads as one without them.
TEST(RecordJson, WhatTheRunnerFoundOfAStepReadsBackAndIsLeftOutWhenNone) {
  Record r = fixture("pass.json");
  ASSERT_GE(r.steps.size(), 2u);
  ASSERT_FALSE(r.steps[0].attempts.empty());
  Step& unsupported = r.steps[1];
  unsupported.unsupported = true;
  Attempt& attempt = r.steps[0].attempts[0];
  attempt.summary = "controller reset";
  attempt.library_errors = {"HW_TEST_BT_reset: no answer", "second \"line\""};
  attempt.idle_reads = 3;
  const Json json = to_json(r);
  const Record again = record_from_json(Json::parse(json_text(json)));
  EXPECT_TRUE(again.steps[1].unsupported);
  EXPECT_FALSE(again.steps[0].unsupported);
  const Attempt& read = again.steps[0].attempts[0];
  EXPECT_EQ(read.summary, "controller reset");
  EXPECT_EQ(read.library_errors, attempt.library_errors);
  EXPECT_EQ(read.idle_reads, 3u);

  const Json whole = to_json(fixture("pass.json"));
  const Json& plain = whole["steps"][0];
  EXPECT_FALSE(plain.contains("unsupported"));
  for (const char* key : {"summary", "library_errors", "idle_reads"}) {
    EXPECT_FALSE(plain["attempts"][0].contains(key)) << key;
  }
  auto broken = json;
  broken["steps"][0]["attempts"][0]["library_errors"] = Json::array({1});
  EXPECT_THROW(record_from_json(broken), std::runtime_error);
  broken = json;
  broken["steps"][0]["attempts"][0]["idle_reads"] = -1;
  EXPECT_THROW(record_from_json(broken), std::runtime_error);
}

// One writer of a measurement: record.json's form, and the JSON lines' in the order they have
// always had their fields, with the limits' bounds alone and {} when there are none.
TEST(RecordJson, AMeasurementIsWrittenInTheRecordsFormAndTheLines) {
  Measurement m;
  m.name = "packet_error_rate";
  m.label = "PER";
  m.unit = "fraction";
  m.value = 0.25;
  m.verdict = Verdict::kMarginal;
  m.limits.emplace();
  m.limits->max = 0.308;
  m.limits->marginal_max = 0.2;
  m.limits->text = "max 30.8 %, marginal above 20 %";
  EXPECT_EQ(json_text(measurement_json(m, MeasurementForm::kRecord)),
            R"({"name":"packet_error_rate","value":0.25,"verdict":"MARGINAL","label":"PER",)"
            R"("unit":"fraction","limits":{"max":0.308,"marginal_max":0.2,)"
            R"("text":"max 30.8 %, marginal above 20 %"}})");
  EXPECT_EQ(json_text(measurement_json(m, MeasurementForm::kLine)),
            R"({"name":"packet_error_rate","value":0.25,"unit":"fraction","label":"PER",)"
            R"("limits":{"max":0.308,"marginal_max":0.2},"verdict":"MARGINAL"})");
  Measurement bare;
  bare.name = "packets";
  bare.value = 1500;
  EXPECT_EQ(json_text(measurement_json(bare, MeasurementForm::kRecord)),
            R"({"name":"packets","value":1500.0,"verdict":"PASS"})");
  EXPECT_EQ(json_text(measurement_json(bare, MeasurementForm::kLine)),
            R"({"name":"packets","value":1500.0,"limits":{},"verdict":"PASS"})");
  EXPECT_FALSE(bare.judged());
  EXPECT_TRUE(m.judged());
}

// ---------------------------------------------------------------------------------------------
// junit.xml

#if BTHW_HAVE_PUGIXML

struct Junit {
  pugi::xml_document document;
  std::map<std::string, pugi::xml_node> cases;  // by name

  explicit Junit(const Record& record) {
    std::string error;
    const std::string xml = junit_xml(record, error);
    const auto parsed = document.load_string(xml.c_str());
    EXPECT_TRUE(parsed) << parsed.description() << "\n" << xml;
    for (auto node : suite().children("testcase")) cases[node.attribute("name").value()] = node;
  }
  pugi::xml_node suite() const { return document.child("testsuites").child("testsuite"); }
};

TEST(JunitXml, OneTestcasePerJudgedStepWithTheElementOfItsVerdict) {
  const Junit junit(fixture("mixed.json"));
  // Five runs of the repeated step, each its own testcase.
  std::vector<std::string> names;
  for (const auto& [name, node] : junit.cases) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"inquiry", "le-rx ch 19 x5 run 1 of 5",
                                      "le-rx ch 19 x5 run 2 of 5", "le-rx ch 19 x5 run 3 of 5",
                                      "le-rx ch 19 x5 run 4 of 5", "le-rx ch 19 x5 run 5 of 5",
                                      "le-tx ch 0", "nonsignal-rx", "reset", "test-mode"}));
  EXPECT_EQ(std::string(junit.suite().attribute("tests").value()), "10");
  EXPECT_EQ(junit.suite().attribute("failures").as_int(), 1);
  // errors: the ERROR and the ABORTED step; skipped: the SKIPPED one alone.
  EXPECT_EQ(junit.suite().attribute("errors").as_int(), 2);
  EXPECT_EQ(junit.suite().attribute("skipped").as_int(), 1);
  EXPECT_EQ(junit.document.child("testsuites").attribute("errors").as_int(), 2);
  EXPECT_EQ(std::string(junit.suite().attribute("timestamp").value()), "2026-12-24T03:12:00");

  const auto failure = junit.cases.at("inquiry").child("failure");
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::string(failure.attribute("message").value()), "devices found 0 below min 1");
  const auto error = junit.cases.at("nonsignal-rx").child("error");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::string(error.attribute("message").value()),
            "HW_TEST_BT_NonSignalRx_end returned 0");
  EXPECT_NE(std::string(error.text().get()).find("status 0x01"), std::string::npos);
  // An aborted step was not judged: an error of the run, never a case left out.
  const auto aborted = junit.cases.at("test-mode").child("error");
  ASSERT_TRUE(aborted);
  EXPECT_FALSE(junit.cases.at("test-mode").child("skipped"));
  EXPECT_EQ(std::string(aborted.attribute("type").value()), "ABORTED");
  EXPECT_EQ(std::string(aborted.attribute("message").value()), "interrupted by signal 2 (SIGINT)");
  EXPECT_TRUE(junit.cases.at("le-tx ch 0").child("skipped"));
  for (const char* passing : {"reset", "le-rx ch 19 x5 run 4 of 5"}) {
    const auto node = junit.cases.at(passing);
    EXPECT_FALSE(node.child("failure") || node.child("error") || node.child("skipped")) << passing;
  }
  EXPECT_EQ(std::string(junit.cases.at("test-mode").attribute("time").value()), "6.100");
  // The unit's name, with XML's special characters, comes back as it was.
  std::string unit;
  for (auto p : junit.suite().child("properties").children("property")) {
    if (std::string(p.attribute("name").value()) == "unit") unit = p.attribute("value").value();
  }
  EXPECT_EQ(unit, "SN <7>&\"x\"");
}

TEST(JunitXml, AFailingChannelOfASweepSaysWhichLimitItBroke) {
  const Junit junit(fixture("sweep40.json"));
  EXPECT_EQ(junit.cases.size(), 41u);
  int failing = 0;
  for (const auto& [name, node] : junit.cases) failing += node.child("failure") ? 1 : 0;
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(
      std::string(junit.cases.at("le-rx ch 17").child("failure").attribute("message").value()),
      "packet_error_rate 0.523 above max 0.308");
}

#else

TEST(JunitXml, OneTestcasePerJudgedStepWithTheElementOfItsVerdict) {
  GTEST_SKIP() << "this build has no XML library";
}
TEST(JunitXml, AFailingChannelOfASweepSaysWhichLimitItBroke) {
  GTEST_SKIP() << "this build has no XML library";
}

#endif

// ---------------------------------------------------------------------------------------------
// report.html

struct Bar {
  int channel;
  std::string verdict;
  double y, height;
};

std::vector<Bar> bars_of(const std::string& html) {
  std::vector<Bar> bars;
  const std::regex bar(
      R"re(<rect class="bar v-\w+" data-channel="(\d+)" data-verdict="(\w+)" x="[-\d.]+" y="([-\d.]+)" width="[\d.]+" height="([\d.]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), bar); it != std::sregex_iterator();
       ++it) {
    bars.push_back({std::stoi((*it)[1]), (*it)[2], std::stod((*it)[3]), std::stod((*it)[4])});
  }
  return bars;
}

TEST(ReportHtml, ASweepHasABarPerChannelWithTheFailingOneMarkedAndTheLimitDrawn) {
  const std::string html = report_html(fixture("sweep40.json"));
  const auto bars = bars_of(html);
  ASSERT_EQ(bars.size(), 40u);
  std::set<std::string> verdicts;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    EXPECT_EQ(bars[i].channel, static_cast<int>(i));
    if (bars[i].verdict != "PASS") verdicts.insert(std::to_string(i) + " " + bars[i].verdict);
  }
  EXPECT_EQ(verdicts, (std::set<std::string>{"17 FAIL", "30 MARGINAL"}));
  // Bar heights follow the values: 52.3 % against 24.7 %, on one baseline.
  EXPECT_NEAR(bars[17].height / bars[30].height, 0.523 / 0.247, 0.02);
  EXPECT_NEAR(bars[17].y + bars[17].height, bars[30].y + bars[30].height, 0.11);
  // The limit line at 30.8 % lies between them.
  const std::regex limit(R"re(<line class="limit" x1="[\d.]+" x2="[\d.]+" y1="([\d.]+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, limit));
  const double limit_y = std::stod(m[1]);
  EXPECT_LT(bars[17].y, limit_y);
  EXPECT_GT(bars[30].y, limit_y);
  EXPECT_NE(html.find(">max 30.8 %</text>"), std::string::npos);
  EXPECT_NE(html.find("packet error rate (%)"), std::string::npos);
  // Limits shown in percent keep the words of the record's own text ("marginal above 0.2").
  EXPECT_NE(html.find("max 30.8 %, marginal above 20 %"), std::string::npos);
  EXPECT_EQ(html.find("marginal max"), std::string::npos);
  EXPECT_NE(html.find("data-verdict=\"FAIL\" style="), std::string::npos);  // the banner
}

// The controller as a person reads it: versions by name, the maker's company identifier in hex
// and by name where the station knows it.
TEST(ReportHtml, TheControllerIsNamedAsAPersonReadsIt) {
  struct Case {
    Json controller;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {Json{{"address", "00:5e:10:00:00:00"},
            {"bluetooth_version", "5.3"},
            {"hci_version", 12},
            {"hci_revision", 1},
            {"lmp_version", 12},
            {"manufacturer", 65535},
            {"lmp_subversion", 1},
            {"answered", true}},
       {"00:5e:10:00:00:00, Bluetooth 5.3 (HCI version 0x0c revision 0x0001), link manager "
        "Bluetooth 5.3 (LMP version 0x0c subversion 0x0001), made by company 0xFFFF (no company: "
        "the identifier reserved for tests)"}},
      {Json{{"address", "00:aa:01:02:00:42"},
            {"hci_version", 5},
            {"hci_revision", 0},
            {"lmp_version", 5},
            {"manufacturer", 0x05f1},
            {"lmp_subversion", 0}},
       {"Bluetooth 3.0 (HCI version 0x05", "link manager Bluetooth 3.0",
        "made by company 0x05F1 (The Linux Foundation)"}},
      {Json{{"address", "00:aa:01:02:00:43"}, {"hci_version", 9}, {"manufacturer", 2}},
       {"Bluetooth 5.0", "made by company 0x0002 (a company this station does not name)"}},
      {Json{{"address", nullptr}, {"answered", false}, {"problem", "HCI_Read_BD_ADDR: no answer"}},
       {"address unknown, did not answer its identity: HCI_Read_BD_ADDR: no answer"}},
  };
  for (const auto& c : cases) {
    Record record = fixture("pass.json");
    record.controller = c.controller;
    const std::string html = report_html(record);
    for (const auto& part : c.shown) {
      EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << c.controller.dump();
    }
    EXPECT_EQ(html.find("manufacturer 65535"), std::string::npos);
  }
}

TEST(ReportHtml, IsSelfContainedAndEscapesWhatTheRecordSays) {
  for (const char* name : {"sweep40.json", "mixed.json", "pass.json"}) {
    const std::string html = report_html(fixture(name));
    EXPECT_EQ(html.find("<script"), std::string::npos) << name;
    EXPECT_EQ(html.find(" src="), std::string::npos) << name;
    EXPECT_EQ(html.find("href=\"http"), std::string::npos) << name;
    EXPECT_EQ(html.find("url("), std::string::npos) << name;
    EXPECT_EQ(html.find("@import"), std::string::npos) << name;
  }
  Record r = fixture("mixed.json");
  r.plan.text = "name = \"</pre><script>alert(1)</script>\"";
  r.steps[2].error = "<img src=x onerror=alert(1)>";
  const std::string html = report_html(r);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("SN &lt;7&gt;&amp;&quot;x&quot;"), std::string::npos);
}

TEST(ReportHtml, RepeatsShowEachRunAndEveryStepIsOnTheTimeline) {
  const std::string html = report_html(fixture("mixed.json"));
  const std::regex point(R"re(<circle class="point v-(\w+)" cx="([\d.]+)")re");
  std::vector<std::string> verdicts;
  std::vector<double> xs;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), point);
       it != std::sregex_iterator(); ++it) {
    verdicts.push_back((*it)[1]);
    xs.push_back(std::stod((*it)[2]));
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"PASS", "PASS", "PASS", "MARGINAL", "PASS"}));
  ASSERT_EQ(xs.size(), 5u);
  // 1598, 1571, 1602, 1540, 1589 packets: the order of the dots is that of the values.
  EXPECT_LT(xs[3], xs[1]);
  EXPECT_LT(xs[1], xs[4]);
  EXPECT_LT(xs[4], xs[0]);
  EXPECT_LT(xs[0], xs[2]);
  const std::regex step(R"re(<rect class="step v-(\w+)")re");
  std::vector<std::string> steps;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), step); it != std::sregex_iterator();
       ++it) {
    steps.push_back((*it)[1]);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{"PASS", "MARGINAL", "ERROR", "FAIL", "ABORTED", "SKIPPED"}));
  EXPECT_NE(html.find("diagnosis: the controller answered"), std::string::npos);
}

TEST(ReportHtml, ARecordOfARunThatDidNotFinishSaysSo) {
  Record r = fixture("pass.json");
  EXPECT_EQ(report_html(r).find("did not finish"), std::string::npos);
  r.complete = false;
  r.ended_utc.clear();
  EXPECT_NE(report_html(r).find("did not finish"), std::string::npos);
  EXPECT_NE(summary_line(r).find("(did not finish)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Files and directories

TEST(RecordFiles, AnAtomicWriteReplacesTheFileAndLeavesNothingElse) {
  const test_files::Scratch scratch("record");
  const std::string dir = scratch.dir().string();
  std::string error;
  ASSERT_TRUE(write_file_atomic(dir + "/record.json", "first", error)) << error;
  ASSERT_TRUE(write_file_atomic(dir + "/record.json", "second, longer", error)) << error;
  EXPECT_EQ(contents(dir + "/record.json"), "second, longer");
  EXPECT_EQ(test_files::names_in(dir), std::vector<std::string>{"record.json"});
  struct stat info {};
  ASSERT_EQ(stat((dir + "/record.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_FALSE(write_file_atomic(dir + "/missing/record.json", "x", error));
  EXPECT_NE(error.find("missing/record.json"), std::string::npos) << error;
}

TEST(RecordFiles, AWriterKilledAtAnyMomentLeavesOnlyWholeFiles) {
  const test_files::Scratch scratch("record");
  const std::string dir = scratch.dir().string();
  const std::string path = dir + "/record.json";
  constexpr std::size_t kSize = 4 << 20;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Generation after generation of one letter each, until killed.
    std::string error;
    for (int generation = 0;; ++generation) {
      write_file_atomic(path, std::string(kSize, static_cast<char>('a' + generation % 26)), error);
    }
  }
  // Killed once the second generation is in place, so most likely in the midst of another.
  struct stat info {};
  for (int i = 0; i < 20000; ++i) {
    std::string data, error;
    if (stat(path.c_str(), &info) == 0 && read_file(path, data, error) && !data.empty() &&
        data[0] != 'a') {
      break;
    }
    usleep(500);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto names = test_files::names_in(dir);
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    const std::string data = contents(dir + "/" + name);
    ASSERT_EQ(data.size(), kSize) << name;
    EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << name << " is mixed";
  }
}

TEST(RecordFiles, AnExistingDirectoryIsRefusedAndRunsOfOneSecondGetTheirOwn) {
  const test_files::Scratch scratch("record");
  const std::string base = scratch.dir().string();
  std::string error;
  ASSERT_TRUE(create_new_directory(base + "/a/b/c", error)) << error;
  EXPECT_FALSE(create_new_directory(base + "/a/b/c", error));
  EXPECT_NE(error.find("exists"), std::string::npos) << error;
  EXPECT_FALSE(create_new_directory(base + "/a/b", error));

  const std::time_t second = 1798084800;  // 2026-12-24T04:00:00Z
  const std::string records = base + "/records";
  const std::string first = create_record_directory(records, second, "SN 1/2", error);
  const std::string again = create_record_directory(records, second, "SN 1/2", error);
  const std::string third = create_record_directory(records, second, "SN 1/2", error);
  EXPECT_EQ(first, records + "/20261224T040000Z_SN_1_2");
  EXPECT_EQ(again, first + "_2");
  EXPECT_EQ(third, first + "_3");
  EXPECT_EQ(test_files::names_in(records).size(), 3u);
  EXPECT_EQ(utc_text(second), "2026-12-24T04:00:00Z");
}

TEST(RecordFiles, AUnitNameIsAlwaysOneHarmlessFileName) {
  const std::map<std::string, std::string> cases = {{"SN-0042", "SN-0042"},
                                                    {"", "unit"},
                                                    {"..", "_."},
                                                    {"../etc", "_._etc"},
                                                    {"a b\tc", "a_b_c"},
                                                    {".hidden", "_hidden"},
                                                    {"\xc3\xa9t\xc3\xa9", "__t__"},
                                                    {std::string(100, 'x'), std::string(64, 'x')}};
  for (const auto& [unit, name] : cases) EXPECT_EQ(file_name_of(unit), name) << unit;
}

TEST(RecordFiles, Sha256OfKnownTexts) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // 56 bytes: the length no longer fits the first block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(RecordFiles, AWholeRecordDirectoryIsWrittenAndReadBack) {
  const test_files::Scratch scratch("record");
  const std::string dir = scratch.dir().string();
  const Record r = fixture("sweep40.json");
  std::string error;
  ASSERT_TRUE(write_record(dir, r, error)) << error;
  std::vector<std::string> expected = {"record.json", "report.html"};
  if (junit_available()) expected.insert(expected.begin(), "junit.xml");
  EXPECT_EQ(test_files::names_in(dir), expected);
  Record back;
  ASSERT_TRUE(read_record(dir, back, error)) << error;
  EXPECT_EQ(to_json(back), to_json(r));
  EXPECT_EQ(contents(dir + "/report.html"), report_html(back));
}

}  // namespace
}  // namespace bthw::record
