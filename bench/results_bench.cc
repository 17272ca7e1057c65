// The results database at a line's scale: 10,000 record folders of 50 measurements each imported
// (`results import`) into SQLite and into PostgreSQL, and the summary of them all. Each figure is
// printed (runs per second, seconds), never judged.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "record/record.h"
#include "results/command.h"
#include "results/database.h"
#include "results/store.h"
#include "results/summary.h"

namespace {

namespace fs = std::filesystem;
using namespace bthw;

constexpr int kRuns = 10000;
constexpr int kSteps = 10;
constexpr int kPerStep = 5;

// A folder of its own, removed at exit.
struct Folder {
  Folder() {
    std::string pattern = "/tmp/bthw-results-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    // The server's user (nobody, under root) reaches its own folder inside.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

Folder& scratch() {
  static Folder folder;
  return folder;
}

// kRuns record folders: about one unit in ten retested, values spread around their limits'
// middle, one run in twenty failing a measurement.
const std::string& records() {
  static const std::string dir = [] {
    const std::string at = scratch().path + "/records";
    fs::create_directories(at);
    unsigned seed = 12345;
    const auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<double>((seed >> 8) & 0xffff) / 65536.0;
    };
    for (int i = 0; i < kRuns; ++i) {
      record::Record r;
      r.run_id = "bench-" + std::to_string(i);
      r.plan = {"line", "line.toml", "00", "name = \"line\""};
      r.unit = "SN-" + std::to_string(i - i / 10);
      r.station.host = "station";
      r.station.transport = "sim";
      char started[32];
      std::snprintf(started, sizeof started, "2026-12-%02dT%02d:%02d:%02dZ", 1 + i / 3600 % 28,
                    i / 60 % 24, i % 60, i * 7 % 60);
      r.started_utc = started;
      r.ended_utc = started;
      r.complete = true;
      r.verdict = record::Verdict::kPass;
      const bool fails = i % 20 == 0;
      for (int s = 0; s < kSteps; ++s) {
        record::Step step;
        step.name = "le-rx ch " + std::to_string(s * 4);
        step.op = "le-rx";
        step.verdict = record::Verdict::kPass;
        for (int m = 0; m < kPerStep; ++m) {
          record::Measurement measurement;
          measurement.name = "figure_" + std::to_string(m);
          measurement.value = 10 + next() * 2 + (fails && s == 3 ? 20 : 0);
          measurement.limits.emplace();
          measurement.limits->min = 8.0;
          measurement.limits->max = 16.0;
          measurement.verdict =
              measurement.value > 16 ? record::Verdict::kFail : record::Verdict::kPass;
          if (measurement.verdict == record::Verdict::kFail) {
            step.verdict = record::Verdict::kFail;
            r.verdict = record::Verdict::kFail;
          }
          step.measurements.push_back(measurement);
        }
        r.steps.push_back(step);
      }
      record::count_steps(r);
      const std::string folder = at + "/run" + std::to_string(i);
      fs::create_directory(folder);
      std::ofstream(folder + "/record.json") << record::to_json(r).dump(2);
    }
    return at;
  }();
  return dir;
}

// The PostgreSQL server beside the benchmarks (the tests' script, every commit on disk).
struct Server {
  Server() {
    folder = scratch().path + "/postgres";
    fs::create_directories(folder);
    started =
        std::system(
            (std::string(BTHW_POSTGRES_SERVER) + " start " + folder + " durable").c_str()) == 0;
  }
  ~Server() {
    if (started) {
      (void)std::system((std::string(BTHW_POSTGRES_SERVER) + " stop " + folder).c_str());
    }
  }
  std::string url(const std::string& name) const {
    return "postgresql:///" + name + "?host=" + folder + "&user=bthw";
  }
  std::string folder;
  bool started = false;
};

Server& server() {
  static Server s;
  return s;
}

std::unique_ptr<results::Database> open(const std::string& url) {
  std::string error;
  return results::open_database(*results::parse_location(url, error));
}

// A fresh database of `kind` (0 SQLite, 1 PostgreSQL); "" when there is none.
std::string fresh(int kind) {
  static int count = 0;
  const std::string name = "bench" + std::to_string(++count);
  if (kind == 0) return "sqlite:" + scratch().path + "/" + name + ".sqlite";
  if (!results::available(results::Location::Kind::kPostgres) || !server().started) return "";
  auto db = open(server().url("results"));
  db->execute("CREATE DATABASE " + name);
  return server().url(name);
}

// A fresh database of `kind` with the current schema, and its URL in `url`; null when there is
// none, the benchmark then skipped.
std::unique_ptr<results::Database> migrated(benchmark::State& state, int kind, std::string& url) {
  url = fresh(kind);
  if (url.empty()) {
    state.SkipWithError("no PostgreSQL server");
    return nullptr;
  }
  auto db = open(url);
  results::migrate(*db);
  return db;
}

// The imported database of each kind, for the summary.
std::string imported[2];

void Import(benchmark::State& state, int kind) {
  const std::string& dir = records();
  for (auto _ : state) {
    std::string url;
    const auto db = migrated(state, kind, url);
    if (!db) return;
    const auto started = std::chrono::steady_clock::now();
    const auto counts = results::import_records(*db, {dir}, url, scratch().path + "/waiting");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (counts.added != kRuns) state.SkipWithError("not every run was added");
    state.counters["runs"] = counts.added;
    state.counters["runs_per_s"] = counts.added / seconds;
    imported[kind] = url;
  }
}

void Summary(benchmark::State& state, int kind) {
  if (imported[kind].empty()) {
    state.SkipWithError("nothing imported");
    return;
  }
  auto db = open(imported[kind]);
  std::size_t values = 0;
  for (auto _ : state) {
    const auto plans = results::summarize(*db, {});
    values = 0;
    for (const auto& m : plans.at(0).measurements) values += m.values.size();
    benchmark::DoNotOptimize(plans);
  }
  state.counters["measurements"] = static_cast<double>(values);
}

// One run written as a station writes it at the end of a run: its own transaction, on disk.
void WriteOne(benchmark::State& state, int kind) {
  std::string url;
  const auto db = migrated(state, kind, url);
  if (!db) return;
  record::Record r;
  std::string error;
  const std::string first = records() + "/run1";
  std::ifstream in(first + "/record.json");
  const auto json = record::Json::parse(in);
  r = record::record_from_json(json);
  int n = 0;
  for (auto _ : state) {
    r.run_id = "one-" + std::to_string(++n);
    results::write_run(*db, r, first);
  }
}

}  // namespace

BENCHMARK_CAPTURE(Import, sqlite, 0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(Summary, sqlite, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WriteOne, sqlite, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Import, postgres, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(Summary, postgres, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(WriteOne, postgres, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::printf("results: %d record folders of %d measurements, made in %s\n", kRuns,
              kSteps * kPerStep, records().c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
