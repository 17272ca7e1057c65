// The results schema and a run written into it.
#include "results/store.h"

#include <ctime>

#include "record/files.h"

namespace bthw::results {

namespace {

// Each migration takes the schema from the version before it to its own; {id} is the kind's
// auto-numbered key column.
const std::vector<std::vector<const char*>> kMigrations = {
    // 1: runs, their steps, and the steps' measurements with limits and verdicts.
    {
        R"(CREATE TABLE runs (
          id {id},
          run_id TEXT NOT NULL UNIQUE,
          unit TEXT,
          plan_name TEXT NOT NULL,
          plan_file TEXT,
          plan_sha256 TEXT,
          station TEXT,
          fixture TEXT,
          operator TEXT,
          host TEXT,
          started_utc TEXT NOT NULL,
          ended_utc TEXT,
          duration_s DOUBLE PRECISION,
          verdict TEXT NOT NULL,
          complete INTEGER NOT NULL,
          exit_status INTEGER,
          record_dir TEXT,
          tool_version TEXT,
          library_version TEXT,
          transport TEXT,
          simulated INTEGER NOT NULL,
          written_utc TEXT NOT NULL))",
        "CREATE INDEX runs_by_plan ON runs (plan_name, started_utc)",
        "CREATE INDEX runs_by_unit ON runs (unit, started_utc)",
        R"(CREATE TABLE steps (
          run BIGINT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
          position INTEGER NOT NULL,
          name TEXT NOT NULL,
          op TEXT NOT NULL,
          verdict TEXT NOT NULL,
          started_s DOUBLE PRECISION,
          duration_s DOUBLE PRECISION,
          error TEXT,
          diagnosis TEXT,
          PRIMARY KEY (run, position)))",
        R"(CREATE TABLE measurements (
          run BIGINT NOT NULL,
          step INTEGER NOT NULL,
          position INTEGER NOT NULL,
          step_name TEXT NOT NULL,
          name TEXT NOT NULL,
          value DOUBLE PRECISION NOT NULL,
          unit TEXT,
          verdict TEXT NOT NULL,
          limit_min DOUBLE PRECISION,
          limit_max DOUBLE PRECISION,
          marginal_min DOUBLE PRECISION,
          marginal_max DOUBLE PRECISION,
          equals DOUBLE PRECISION,
          PRIMARY KEY (run, step, position),
          FOREIGN KEY (run, step) REFERENCES steps (run, position) ON DELETE CASCADE))",
    },
};

// Turns "id {id}," into "id INTEGER PRIMARY KEY," for SQLite, where such a column numbers itself,
// and into BIGSERIAL for PostgreSQL. Only the first {id} is replaced, so a statement can hold one;
// those without it, such as the indexes, pass unchanged.
std::string with_kind(const char* sql, Location::Kind kind) {
  std::string text = sql;
  const auto at = text.find("{id}");
  if (at != std::string::npos) {
    text.replace(at, 4,
                 kind == Location::Kind::kSqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY");
  }
  return text;
}

// Gives 0 for a database without the version table and also for an empty one, where MAX returns a
// single NULL row. Zero means that migrations start from the first.
int version_in(Database& db) {
  if (!db.has_table("schema_version")) return 0;
  const auto rows = db.query("SELECT MAX(version) FROM schema_version");
  if (rows.empty() || !std::holds_alternative<std::int64_t>(rows[0][0])) return 0;
  return static_cast<int>(std::get<std::int64_t>(rows[0][0]));
}

// Called before any schema change and again under the migration lock, so a database from a newer
// tool is left as it was.
void refuse_newer(int version) {
  if (version > kSchemaVersion) {
    throw DatabaseError(Failure::kNewerSchema, "its schema is version " + std::to_string(version) +
                                                   ", this tool knows versions up to " +
                                                   std::to_string(kSchemaVersion) +
                                                   "; a newer bt-hw-test reads and writes it");
  }
}

// An empty text is stored as NULL, so queries need to test for just one form of "not given".
// Columns declared NOT NULL, such as plan_name, get their text directly instead.
Value text_or_null(const std::string& text) { return text.empty() ? Value{} : Value{text}; }
Value number_or_null(const std::optional<double>& number) {
  return number ? Value{*number} : Value{};
}

// Rows of `columns` values inserted a statement at a time, as many as one statement may bind.
void insert_rows(Database& db, const char* head, std::size_t columns,
                 const std::vector<Value>& values) {
  // `values` is flat, row after row, so its size must be a multiple of `columns`. An empty vector
  // gives no rows and runs no statement, which is what a run without measurements needs.
  const std::size_t rows = values.size() / columns;
  // At most 64 rows, fewer when the backend binds less. With 13 columns a limit of 65535 still
  // gives 64 rows, or 832 parameters, while a limit of 100 would give 7. The outer max keeps the
  // loop advancing even if the division yields 0.
  const std::size_t per_statement =
      std::max<std::size_t>(1, std::min<std::size_t>(64, db.max_parameters() / columns));
  std::string tuple = "(";
  for (std::size_t c = 0; c < columns; ++c) tuple += c == 0 ? "?" : ", ?";
  tuple += ")";
  std::string full;  // the statement for a whole batch, made once
  for (std::size_t at = 0; at < rows; at += per_statement) {
    // The last batch takes what is left: 150 rows go as 64, 64 and 22. Batches of equal size
    // produce the same SQL text, so the SQLite backend finds its prepared statement again.
    const std::size_t count = std::min(per_statement, rows - at);
    std::string sql = head;
    sql += " VALUES ";
    for (std::size_t r = 0; r < count; ++r) sql += (r == 0 ? "" : ", ") + tuple;
    std::vector<Value> batch(values.begin() + static_cast<std::ptrdiff_t>(at * columns),
                             values.begin() + static_cast<std::ptrdiff_t>((at + count) * columns));
    db.execute(sql, batch);
  }
}

}  // namespace

// Read-only check for callers that do not migrate: 0 means no schema yet, and a newer one throws.
int schema_version(Database& db) {
  const int version = version_in(db);
  refuse_newer(version);
  return version;
}

void migrate(Database& db) {
  // Most opens find the schema as it should be and need no lock.
  if (schema_version(db) == kSchemaVersion) return;
  in_transaction(db, true, [&] {
    db.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    // Read again now that the lock is held: another station may have migrated between the first
    // look and this transaction. The loop then has nothing to do.
    int version = version_in(db);
    refuse_newer(version);
    // Entry i of kMigrations leads from version i to i + 1, so a new database at 0 starts with
    // entry 0 and ends at 1. A higher kSchemaVersion needs a matching entry, or the index runs
    // past the end. Entries already applied somewhere must stay as they are, since they are not
    // run again there.
    for (; version < kSchemaVersion; ++version) {
      for (const char* sql : kMigrations[static_cast<std::size_t>(version)]) {
        db.execute(with_kind(sql, db.kind()));
      }
    }
    // Replaces whatever was there, leaving exactly one row. It commits together with the tables,
    // so a failed migration leaves neither new tables nor a new version.
    db.execute("DELETE FROM schema_version");
    db.execute("INSERT INTO schema_version (version) VALUES (?)",
               {static_cast<std::int64_t>(version)});
  });
}

std::string run_id_of(const record::Record& record) {
  if (!record.run_id.empty()) return record.run_id;
  // Derived only from the record's own content, so writing the same record again yields the same
  // id and finds the existing row. The newlines keep neighbouring fields apart: "ab" with "c"
  // hashes differently from "a" with "bc".
  return "sha256:" +
         record::sha256_hex(record.started_utc + "\n" + record.unit + "\n" + record.station.host +
                            "\n" + record.plan.sha256 + "\n" + record.plan.name);
}

// Writes a run with its steps and measurements in one transaction, so readers see all of it or
// nothing. The result tells whether it was new, replaced an incomplete version of itself, or was
// left as it stood.
Written write_run(Database& db, const record::Record& r, const std::string& dir) {
  const std::string id = run_id_of(r);
  Written written = Written::kAdded;
  in_transaction(db, false, [&] {
    const auto there = db.query("SELECT id, complete FROM runs WHERE run_id = ?", {id});
    if (!there.empty()) {
      const bool complete = std::get<std::int64_t>(there[0][1]) != 0;
      // Only a complete record may replace an incomplete one. A stored complete run is kept
      // whatever arrives, and a second incomplete record changes nothing.
      if (complete || !r.complete) {
        written = Written::kAlreadyThere;
        return;
      }
      // The old steps and measurements go with the run through ON DELETE CASCADE, which SQLite
      // honours only because its constructor turns foreign_keys on.
      db.execute("DELETE FROM runs WHERE id = ?", {there[0][0]});
      written = Written::kCompleted;
    }
    // Records from before the station said so: the simulator's transport is sim or sim:...
    const bool simulated = r.station.simulated || r.station.transport == "sim" ||
                           r.station.transport.rfind("sim:", 0) == 0;
    // Another station's write of the same run between the look and the insert leaves it there.
    const auto rows = db.query(
        "INSERT INTO runs (run_id, unit, plan_name, plan_file, plan_sha256, station, fixture, "
        "operator, host, started_utc, ended_utc, duration_s, verdict, complete, exit_status, "
        "record_dir, tool_version, library_version, transport, simulated, written_utc) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (run_id) DO NOTHING RETURNING id",
        {id,
         text_or_null(r.unit),
         r.plan.name,
         text_or_null(r.plan.file),
         text_or_null(r.plan.sha256),
         text_or_null(r.station.station_id),
         text_or_null(r.station.fixture),
         text_or_null(r.station.operator_id),
         text_or_null(r.station.host),
         r.started_utc,
         text_or_null(r.ended_utc),
         r.duration_s,
         std::string(record::verdict_name(r.verdict)),
         std::int64_t{r.complete ? 1 : 0},
         r.exit_status ? Value{std::int64_t{*r.exit_status}} : Value{},
         text_or_null(dir),
         text_or_null(r.station.tool_version),
         text_or_null(r.station.library_version),
         text_or_null(r.station.transport),
         std::int64_t{simulated ? 1 : 0},
         record::utc_text(std::time(nullptr))});
    // The conflict skipped the insert, so there is no id to attach steps to. This also overrides a
    // kCompleted set above.
    if (rows.empty()) {
      written = Written::kAlreadyThere;
      return;
    }
    // The database's own key, not the textual run_id; each step and measurement row carries it as
    // its reference.
    const Value run = rows[0][0];
    std::vector<Value> steps;
    std::vector<Value> measurements;
    for (std::size_t s = 0; s < r.steps.size(); ++s) {
      const auto& step = r.steps[s];
      // Positions count from 1 in list order. Together with the run they form the key, so two
      // steps of the same name remain distinct.
      const auto position = static_cast<std::int64_t>(s + 1);
      steps.insert(steps.end(),
                   {run, position, step.name, step.op,
                    std::string(record::verdict_name(step.verdict)), step.started_s,
                    step.duration_s, text_or_null(step.error), text_or_null(step.diagnosis)});
      for (std::size_t m = 0; m < step.measurements.size(); ++m) {
        const auto& measurement = step.measurements[m];
        const record::Limits none;
        const auto& limits = measurement.limits ? *measurement.limits : none;
        measurements.insert(
            measurements.end(),
            {run, position, static_cast<std::int64_t>(m + 1), step.name, measurement.name,
             measurement.value, text_or_null(measurement.unit),
             std::string(record::verdict_name(measurement.verdict)), number_or_null(limits.min),
             number_or_null(limits.max), number_or_null(limits.marginal_min),
             number_or_null(limits.marginal_max), number_or_null(limits.equals)});
      }
    }
    // Steps go in before measurements, whose foreign key (run, step) must find its step row. The 9
    // and the 13 below must match both the column lists and the values pushed per row above.
    insert_rows(db,
                "INSERT INTO steps (run, position, name, op, verdict, started_s, duration_s, "
                "error, diagnosis)",
                9, steps);
    insert_rows(db,
                "INSERT INTO measurements (run, step, position, step_name, name, value, unit, "
                "verdict, limit_min, limit_max, marginal_min, marginal_max, equals)",
                13, measurements);
  });
  return written;
}

}  // namespace bthw::results
