// The record of a run and what is made from it, in process: record.json read back field for
// field, junit.xml parsed, the HTML report's charts, and the files written whole or not at all.
#include "record/record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "html_pieces.h"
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

using tool_test::head_through;
using tool_test::pieces;

std::string fixture_text(const std::string& name) {
  const std::string text = test_files::read_text(std::string(BTHW_RECORD_FIXTURES) + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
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
  EXPECT_EQ(json_text(measurement_json(m, JsonForm::kRecord)),
            R"({"name":"packet_error_rate","value":0.25,"verdict":"MARGINAL","label":"PER",)"
            R"("unit":"fraction","limits":{"max":0.308,"marginal_max":0.2,)"
            R"("text":"max 30.8 %, marginal above 20 %"}})");
  EXPECT_EQ(json_text(measurement_json(m, JsonForm::kLine)),
            R"({"name":"packet_error_rate","value":0.25,"unit":"fraction","label":"PER",)"
            R"("limits":{"max":0.308,"marginal_max":0.2},"verdict":"MARGINAL"})");
  Measurement bare;
  bare.name = "packets";
  bare.value = 1500;
  EXPECT_EQ(json_text(measurement_json(bare, JsonForm::kRecord)),
            R"({"name":"packets","value":1500.0,"verdict":"PASS"})");
  EXPECT_EQ(json_text(measurement_json(bare, JsonForm::kLine)),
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

// A sweep's chart of one measurement as the page draws it: each channel's mark, the axis's tick
// labels and the limit lines, by their SVG coordinates.
struct ChannelMark {
  int channel = 0;
  std::string verdict;
  double min = 0, mean = 0, max = 0;  // in the chart's scale (per cent for a fraction)
  int runs = 0;
  double y = 0;  // of the mark's centre; 0 for none
};

struct Tick {
  std::string text;
  double y;
};

struct SweepChart {
  std::string measurement;
  std::string caption;
  double height = 0;
  std::vector<ChannelMark> channels;
  std::vector<Tick> ticks;
  std::vector<Tick> limits;  // each limit line's label and height
};

std::vector<SweepChart> sweep_charts(const std::string& html) {
  std::vector<SweepChart> charts;
  const std::regex figure(
      R"re(^<figure class="chart sweep" data-measurement="([^"]+)"><figcaption>([^<]*)</figcaption>\n<svg [^>]*height="([\d.]+)")re");
  const std::regex channel(
      R"re(^<g class="channel v-\w+" data-channel="(\d+)" data-verdict="(\w+)"(?: data-min="([^"]+)" data-mean="([^"]+)" data-max="([^"]+)" data-runs="(\d+)")?>)re");
  const std::regex circle(R"re(<circle class="mark" cx="[\d.]+" cy="([\d.]+)")re");
  const std::regex tick(
      R"re(<text class="tick axis-tick" x="[\d.]+" y="([\d.]+)"[^>]*>([^<]*)</text>)re");
  const std::regex limit(
      R"re(<line class="limit[^"]*" x1="[\d.]+" x2="[\d.]+" y1="([\d.]+)"[^>]*/><text class="limit-label[^"]*"[^>]*>([^<]*)</text>)re");
  for (const auto& element : pieces(html, "<figure class=\"chart sweep\"", "</figure>")) {
    const std::string head = head_through(element, "<svg ");
    std::smatch f;
    if (!std::regex_search(head, f, figure)) continue;
    SweepChart chart{f[1], f[2], std::stod(f[3]), {}, {}, {}};
    const std::string body = element.substr(head.size());
    for (const auto& group : pieces(body, "<g class=\"channel", "</g>")) {
      const std::string tag = group.substr(0, group.find('>') + 1);
      std::smatch m;
      if (!std::regex_search(tag, m, channel)) continue;
      ChannelMark mark{std::stoi(m[1]), m[2]};
      if (m[3].matched) {
        mark.min = std::stod(m[3]);
        mark.mean = std::stod(m[4]);
        mark.max = std::stod(m[5]);
        mark.runs = std::stoi(m[6]);
      }
      const std::string inside = group.substr(tag.size());
      if (std::smatch at; std::regex_search(inside, at, circle)) mark.y = std::stod(at[1]);
      chart.channels.push_back(mark);
    }
    for (auto it = std::sregex_iterator(body.begin(), body.end(), tick);
         it != std::sregex_iterator(); ++it) {
      chart.ticks.push_back({(*it)[2], std::stod((*it)[1])});
    }
    for (auto it = std::sregex_iterator(body.begin(), body.end(), limit);
         it != std::sregex_iterator(); ++it) {
      chart.limits.push_back({(*it)[2], std::stod((*it)[1])});
    }
    charts.push_back(std::move(chart));
  }
  return charts;
}

const SweepChart* chart_of(const std::vector<SweepChart>& charts, const std::string& name) {
  for (const auto& chart : charts) {
    if (chart.measurement == name) return &chart;
  }
  return nullptr;
}

const Step& step_named(const Record& r, const std::string& name) {
  for (const auto& step : r.steps) {
    if (step.name == name) return step;
  }
  throw std::runtime_error("no step " + name);
}

TEST(ReportHtml, ASweepHasAMarkPerChannelWithTheFailingOneMarkedAndTheLimitDrawn) {
  const std::string html = report_html(fixture("sweep40.json"));
  const auto charts = sweep_charts(html);
  // Of the error rate and the packet count only the rate has limits: one chart.
  ASSERT_EQ(charts.size(), 1u);
  const SweepChart& per = charts[0];
  EXPECT_EQ(per.measurement, "packet_error_rate");
  ASSERT_EQ(per.channels.size(), 40u);
  std::set<std::string> verdicts;
  for (std::size_t i = 0; i < per.channels.size(); ++i) {
    EXPECT_EQ(per.channels[i].channel, static_cast<int>(i));
    if (per.channels[i].verdict != "PASS") {
      verdicts.insert(std::to_string(i) + " " + per.channels[i].verdict);
    }
  }
  EXPECT_EQ(verdicts, (std::set<std::string>{"17 FAIL", "30 MARGINAL"}));
  // Values in per cent: 52.3 % and 24.7 %.
  EXPECT_DOUBLE_EQ(per.channels[17].mean, 52.3);
  EXPECT_DOUBLE_EQ(per.channels[30].mean, 24.7);
  // The limit line at 30.8 % lies between them, the marginal one at 20 % below both.
  ASSERT_EQ(per.limits.size(), 2u);
  EXPECT_EQ(per.limits[0].text, "max 30.8 %");
  EXPECT_EQ(per.limits[1].text, "marginal above 20 %");
  EXPECT_LT(per.channels[17].y, per.limits[0].y);
  EXPECT_GT(per.channels[30].y, per.limits[0].y);
  EXPECT_LT(per.channels[30].y, per.limits[1].y);
  // The lowest channel (1.2 %) above the baseline, by its distance from it on the axis.
  EXPECT_GT(per.ticks.front().y - per.channels[0].y, 2.0);
  EXPECT_NE(html.find("packet_error_rate (%)"), std::string::npos);
  // Limits shown in percent keep the words of the record's own text ("marginal above 0.2").
  EXPECT_NE(html.find("max 30.8 %, marginal above 20 %"), std::string::npos);
  EXPECT_EQ(html.find("marginal max"), std::string::npos);
  EXPECT_NE(html.find("data-verdict=\"FAIL\" style="), std::string::npos);  // the banner
}

// A 40-channel sweep run twice over: a chart for each measurement with limits, the packet rate's
// showing the one channel that fails it, each channel's two runs folded into one mark.
TEST(ReportHtml, ARepeatedSweepHasAChartPerLimitedMeasurementWithEachChannelsSpread) {
  const Record r = fixture("sweep40x2.json");
  const std::string html = report_html(r);
  const auto charts = sweep_charts(html);
  ASSERT_EQ(charts.size(), 2u);
  const SweepChart* rate = chart_of(charts, "packets_per_s");
  const SweepChart* per = chart_of(charts, "packet_error_rate");
  ASSERT_NE(rate, nullptr);
  ASSERT_NE(per, nullptr);
  // Named as the step table names them: the plan's labels, with their units.
  EXPECT_NE(rate->caption.find("rate (packets/s) per channel, 40 channels, 2 runs each"),
            std::string::npos)
      << rate->caption;
  EXPECT_NE(per->caption.find("PER (%) per channel"), std::string::npos) << per->caption;
  EXPECT_NE(html.find("<td>rate</td>"), std::string::npos);
  EXPECT_NE(html.find("<td>PER</td>"), std::string::npos);
  for (const SweepChart* chart : {rate, per}) {
    ASSERT_EQ(chart->channels.size(), 40u) << chart->measurement;  // not one per run
    for (int channel = 0; channel < 40; ++channel) {
      const ChannelMark& mark = chart->channels[static_cast<std::size_t>(channel)];
      EXPECT_EQ(mark.channel, channel);
      EXPECT_EQ(mark.runs, 2);
      // The spread the record keeps, in the chart's scale.
      const Step& step = step_named(r, "le-rx ch " + std::to_string(channel));
      const double factor = chart == per ? 100 : 1;
      for (const auto& st : step.statistics) {
        if (st.name != chart->measurement) continue;
        EXPECT_DOUBLE_EQ(mark.min, st.min * factor) << channel;
        EXPECT_DOUBLE_EQ(mark.mean, st.mean * factor) << channel;
        EXPECT_DOUBLE_EQ(mark.max, st.max * factor) << channel;
      }
      EXPECT_LE(mark.min, mark.mean);
      EXPECT_LE(mark.mean, mark.max);
    }
  }
  // Channel 17 receives half the packets: it fails the rate's minimum (its mark below the line,
  // every other above it) and is only marginal on the error rate.
  ASSERT_EQ(rate->limits.size(), 1u);
  EXPECT_EQ(rate->limits[0].text, "min 1000 packets/s");
  for (const auto& mark : rate->channels) {
    EXPECT_EQ(mark.verdict, mark.channel == 17 ? "FAIL" : "PASS") << mark.channel;
    if (mark.channel == 17) {
      EXPECT_GT(mark.y, rate->limits[0].y);
    } else {
      EXPECT_LT(mark.y, rate->limits[0].y) << mark.channel;
    }
  }
  EXPECT_NE(rate->caption.find("1 failing"), std::string::npos) << rate->caption;
  EXPECT_EQ(per->channels[17].verdict, "MARGINAL");
  EXPECT_NE(per->caption.find("0 failing"), std::string::npos) << per->caption;
  EXPECT_NE(html.find(">max 60 %</text>"), std::string::npos);
  // The repeats of the sweep's steps are in its charts; the plain repeated step has its own.
  const std::regex repeat(R"re(<figure class="chart repeat"><figcaption>([^:<]*):)re");
  std::vector<std::string> repeated;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), repeat);
       it != std::sregex_iterator(); ++it) {
    repeated.push_back((*it)[1]);
  }
  EXPECT_EQ(repeated, std::vector<std::string>{"nonsignal-rx"});
}

// A page a person scrolls: the charts of 40 channels run twice over take a few screens, not one
// per run, and the table a row per limited measurement and one for the rest.
TEST(ReportHtml, ARepeatedSweepKeepsThePageShort) {
  const Record r = fixture("sweep40x2.json");
  const std::string html = report_html(r);
  const std::regex svg(R"re(<svg [^>]*height="([\d.]+)")re");
  double drawn = 0;
  int svgs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), svg); it != std::sregex_iterator();
       ++it) {
    drawn += std::stod((*it)[1]);
    ++svgs;
  }
  // Two sweep charts, the repeated step's and the timeline.
  EXPECT_EQ(svgs, 4);
  EXPECT_LT(drawn, 1400);
  std::size_t rows = 0;
  for (auto at = html.find("<tr class=\"row-"); at != std::string::npos;
       at = html.find("<tr class=\"row-", at + 1)) {
    ++rows;
  }
  // reset 1, nonsignal-rx 1 (its limit), each channel 3 (rate, PER, the packets).
  EXPECT_EQ(rows, 1u + 1u + 40u * 3u);
  EXPECT_NE(html.find("<td colspan=\"3\" class=\"others\">means of 2 runs: packets 1500</td>"),
            std::string::npos);
}

// A record of one sweep over two channels of a measurement, in one or more runs each.
Record sweep_of(const std::string& unit, const Limits& limits,
                const std::vector<std::vector<double>>& runs) {
  Record r;
  r.plan.name = "axes";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Step step;
    step.name = "le-rx ch " + std::to_string(i);
    step.op = "le-rx";
    step.arguments = Json{{"channel", i}};
    step.plan_step = 1;
    step.sweep = 1;
    step.verdict = Verdict::kPass;
    Statistic st{"x", runs[i].front(), 0, runs[i].front(), 0};
    for (const double value : runs[i]) {
      const Measurement m{"x", "", unit, value, limits, Verdict::kPass};
      Attempt attempt;
      attempt.index = static_cast<int>(step.attempts.size()) + 1;
      attempt.measurements = {m};
      step.attempts.push_back(attempt);
      st.min = std::min(st.min, value);
      st.max = std::max(st.max, value);
      st.mean += value / static_cast<double>(runs[i].size());
      ++st.count;
    }
    step.measurements = {{"x", "", unit, st.mean, limits, Verdict::kPass}};
    step.statistics = {st};
    step.repeat = static_cast<int>(runs[i].size());
    r.steps.push_back(step);
  }
  return r;
}

// Each chart's axis spans its values and limits with a little room, whatever their size, and
// labels its ticks so that no two read alike: values a few millionths apart, a rate near a far
// limit, error rates in per cent, a bit error rate of a few billionths, an offset about zero, a
// value on its limit, billions.
TEST(ReportHtml, AnAxisSpansTheValuesAndLimitsWithDistinctTicks) {
  struct Case {
    std::string unit;
    std::optional<double> min, max, marginal_max, equals;
    std::vector<std::vector<double>> runs;
    double factor;
  };
  const std::vector<Case> cases = {
      {"s", 1.016, 1.0161, {}, {}, {{1.01601, 1.01603}, {1.01602, 1.01602}}, 1},
      {"packets/s", 1000, {}, {}, {}, {{1565.85, 1574.54}, {785.81, 786.31}}, 1},
      {"fraction", {}, 0.308, 0.2, {}, {{0, 0.0012}, {0.523}}, 100},
      {"fraction", {}, 1e-8, {}, {}, {{1e-9}, {3e-9}}, 100},
      {"kHz", -150, 150, {}, {}, {{-20.5}, {14.25}}, 1},
      {"", {}, {}, {}, 0, {{0}, {0}}, 1},
      {"", {}, 3e9, {}, {}, {{2.5e9}, {2.6e9}}, 1},
  };
  for (const auto& c : cases) {
    Limits limits;
    limits.min = c.min;
    limits.max = c.max;
    limits.marginal_max = c.marginal_max;
    limits.equals = c.equals;
    const std::string html = report_html(sweep_of(c.unit, limits, c.runs));
    const auto charts = sweep_charts(html);
    ASSERT_EQ(charts.size(), 1u) << html;
    const SweepChart& chart = charts[0];
    ASSERT_GE(chart.ticks.size(), 3u) << c.unit;
    std::set<std::string> texts;
    std::vector<double> values;
    for (const auto& tick : chart.ticks) {
      texts.insert(tick.text);
      EXPECT_LE(tick.text.size(), 10u) << tick.text;
      values.push_back(std::stod(tick.text));
    }
    EXPECT_EQ(texts.size(), chart.ticks.size()) << html;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << c.unit;
    // Everything drawn lies within the axis, and the axis is not much wider than what it shows.
    std::vector<double> shown;
    for (const auto& run : c.runs) {
      for (const double v : run) shown.push_back(v * c.factor);
    }
    for (const auto& l : {c.min, c.max, c.marginal_max, c.equals}) {
      if (l) shown.push_back(*l * c.factor);
    }
    const auto [lo, hi] = std::minmax_element(shown.begin(), shown.end());
    EXPECT_LE(values.front(), *lo + 1e-12 * std::fabs(*lo)) << c.unit;
    EXPECT_GE(values.back(), *hi - 1e-12 * std::fabs(*hi)) << c.unit;
    if (*hi > *lo) {
      EXPECT_LT(values.back() - values.front(), 2.5 * (*hi - *lo)) << c.unit;
    }
    // The marks between the outer ticks, the limit lines inside them with room to spare (but
    // for a limit of zero, where values none of which is negative begin).
    for (const auto& mark : chart.channels) {
      EXPECT_LE(mark.y, chart.ticks.front().y) << c.unit;
      EXPECT_GE(mark.y, chart.ticks.back().y) << c.unit;
    }
    for (const auto& line : chart.limits) {
      if (line.text == "= 0") continue;
      EXPECT_LT(line.y, chart.ticks.front().y - 2) << line.text;
      EXPECT_GT(line.y, chart.ticks.back().y + 2) << line.text;
    }
  }
}

// A plain step run three times: a row of its chart for each measurement with limits alone, on
// an axis whose ticks differ however close the values lie (1.01601 s to 1.01603 s).
TEST(ReportHtml, ARepeatedStepHasARowPerLimitedMeasurementWithDistinctTicks) {
  Record r;
  r.plan.name = "repeats";
  Step step;
  step.name = "reset x3";
  step.op = "reset";
  step.repeat = 3;
  Limits limits;
  limits.min = 1.016;
  limits.max = 1.0161;
  for (const double value : {1.01601, 1.01603, 1.01602}) {
    Attempt attempt;
    attempt.index = static_cast<int>(step.attempts.size()) + 1;
    attempt.measurements = {{"duration_s", "", "s", value, limits, Verdict::kPass},
                            {"packets", "", "", 10, std::nullopt, Verdict::kPass}};
    step.attempts.push_back(attempt);
  }
  step.measurements = {{"duration_s", "", "s", 1.01602, limits, Verdict::kPass},
                       {"packets", "", "", 10, std::nullopt, Verdict::kPass}};
  step.statistics = {{"duration_s", 1.01601, 1.01602, 1.01603, 3}, {"packets", 10, 10, 10, 3}};
  step.verdict = Verdict::kPass;
  r.steps = {step};
  const std::string html = report_html(r);
  const auto figure = html.find("<figure class=\"chart repeat\">");
  ASSERT_NE(figure, std::string::npos) << html;
  const std::string chart = html.substr(figure, html.find("</figure>", figure) - figure);
  EXPECT_NE(chart.find(">duration_s (s)</text>"), std::string::npos) << chart;
  EXPECT_EQ(chart.find("packets"), std::string::npos) << chart;
  const std::regex tick(R"re(<text class="tick axis-tick"[^>]*>([^<]*)</text>)re");
  std::vector<std::string> ticks;
  for (auto it = std::sregex_iterator(chart.begin(), chart.end(), tick);
       it != std::sregex_iterator(); ++it) {
    ticks.push_back((*it)[1]);
  }
  ASSERT_GE(ticks.size(), 3u) << chart;
  EXPECT_EQ(std::set<std::string>(ticks.begin(), ticks.end()).size(), ticks.size()) << chart;
  EXPECT_LE(std::stod(ticks.front()), 1.016);
  EXPECT_GE(std::stod(ticks.back()), 1.0161);
}

// The measurement's name in the charts is the table's: the plan's label, else the field's own
// name (report_1, as the terminal's table and junit.xml write it, never "report 1").
TEST(ReportHtml, ChartsNameAMeasurementAsTheTableDoes) {
  Record r = fixture("sweep40x2.json");
  for (auto& step : r.steps) {
    for (auto& m : step.measurements) m.label.clear();
    for (auto& attempt : step.attempts) {
      for (auto& m : attempt.measurements) m.label.clear();
    }
  }
  const std::string html = report_html(r);
  EXPECT_NE(html.find("<td>report_0</td>"), std::string::npos);
  EXPECT_NE(html.find("text-anchor=\"end\">report_0</text>"), std::string::npos);
  EXPECT_NE(html.find("<td>packets_per_s</td>"), std::string::npos);
  EXPECT_NE(html.find("le-rx sweep: packets_per_s (packets/s) per channel"), std::string::npos);
  EXPECT_EQ(html.find("report 0"), std::string::npos);
  EXPECT_EQ(html.find("packets per s"), std::string::npos);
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
  EXPECT_NE(summary_failing(r).find("(did not finish)"), std::string::npos);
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
