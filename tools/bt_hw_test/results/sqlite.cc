// The SQLite backend: one connection, its statements prepared once and kept.
#if BTHW_HAVE_SQLITE
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "results/database.h"

namespace bthw::results {

namespace {

// How long a write waits for another's to end, and a new database for WAL.
constexpr int kBusyTimeoutMs = 10000;
constexpr int kWalRetryMs = 20;
constexpr int kWalTries = kBusyTimeoutMs / kWalRetryMs;

Failure failure_of(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
      return Failure::kDiskFull;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Failure::kUnreachable;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return Failure::kRefused;
    default:
      return Failure::kOther;
  }
}

class Sqlite final : public Database {
 public:
  explicit Sqlite(const Location& location) : shown_(location.shown) {
    if (location.default_folder) {
      std::error_code ignored;
      std::filesystem::create_directories(std::filesystem::path(location.path).parent_path(),
                                          ignored);
    }
    const int code = sqlite3_open_v2(location.path.c_str(), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
      const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DatabaseError(failure_of(code), why);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Another station's write waits its turn rather than failing at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
      execute("PRAGMA foreign_keys = ON", {});
      // Readers (the summary) go on beside a writer; every commit on disk before it returns.
      // Turning a new database to WAL needs it alone, and SQLite answers busy at once there
      // instead of waiting under the busy timeout: tried again for as long (a station's fixtures
      // open a new database at the same moment).
      for (int tries = 1;; ++tries) {
        try {
          query("PRAGMA journal_mode = WAL", {});
          break;
        } catch (const DatabaseError&) {
          if (tries == kWalTries || sqlite3_errcode(db_) != SQLITE_BUSY) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(kWalRetryMs));
        }
      }
      execute("PRAGMA synchronous = FULL", {});
    } catch (...) {
      // A file that is no database fails here, and no destructor runs for a half-made object.
      close();
      throw;
    }
  }
  ~Sqlite() override { close(); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  Location::Kind kind() const override { return Location::Kind::kSqlite; }

  void execute(std::string_view sql, const std::vector<Value>& parameters) override {
    run(sql, parameters, {});
  }
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& parameters) override {
    std::vector<Row> rows;
    run(sql, parameters, [&rows](const Row& row) { rows.push_back(row); });
    return rows;
  }
  void each(std::string_view sql, const std::vector<Value>& parameters,
            const std::function<void(const Row&)>& row) override {
    run(sql, parameters, row);
  }
  bool has_table(const std::string& name) override {
    return !query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).empty();
  }
  std::int64_t insert(std::string_view sql, const std::vector<Value>& parameters) override {
    const auto rows = query(sql, parameters);
    if (rows.empty() || !std::holds_alternative<std::int64_t>(rows[0][0])) {
      throw DatabaseError(Failure::kOther, "an insert returned no id");
    }
    return std::get<std::int64_t>(rows[0][0]);
  }

  // Every transaction here writes. One begun deferred reads first and then fails at once with
  // "database is locked" when another process (a station's other fixture) has written since:
  // SQLite does not wait to upgrade a read to a write. IMMEDIATE takes the write lock at the
  // start, waiting its turn under the busy timeout.
  void begin(bool /*exclusive*/) override { execute("BEGIN IMMEDIATE", {}); }
  void commit() override { execute("COMMIT", {}); }
  void rollback() noexcept override {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void set_bulk(bool bulk) override {
    execute(bulk ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL", {});
  }
  void durable() override {
    execute("PRAGMA synchronous = FULL", {});
    query("PRAGMA wal_checkpoint(FULL)", {});
  }
  std::size_t max_parameters() const override {
    return static_cast<std::size_t>(sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  }

 private:
  void close() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
  }
  [[noreturn]] void fail(int code) const {
    throw DatabaseError(failure_of(code), sqlite3_errmsg(db_));
  }

  sqlite3_stmt* prepared(std::string_view sql) {
    const auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                        SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK) fail(code);
    statements_.emplace(std::string(sql), statement);
    return statement;
  }

  void run(std::string_view sql, const std::vector<Value>& parameters,
           const std::function<void(const Row&)>& each_row) {
    sqlite3_stmt* statement = prepared(sql);
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{statement};
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      int code = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&parameters[i])) {
        code = sqlite3_bind_int64(statement, at, *n);
      } else if (const auto* d = std::get_if<double>(&parameters[i])) {
        code = sqlite3_bind_double(statement, at, *d);
      } else if (const auto* s = std::get_if<std::string>(&parameters[i])) {
        code =
            sqlite3_bind_text(statement, at, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      } else {
        code = sqlite3_bind_null(statement, at);
      }
      if (code != SQLITE_OK) fail(code);
    }
    Row row;
    for (;;) {
      const int code = sqlite3_step(statement);
      if (code == SQLITE_DONE) return;
      if (code != SQLITE_ROW) fail(code);
      if (!each_row) continue;
      // The row's texts keep their buffers from one row to the next.
      const int columns = sqlite3_column_count(statement);
      row.resize(static_cast<std::size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        Value& cell = row[static_cast<std::size_t>(c)];
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_INTEGER:
            cell = static_cast<std::int64_t>(sqlite3_column_int64(statement, c));
            break;
          case SQLITE_FLOAT:
            cell = sqlite3_column_double(statement, c);
            break;
          case SQLITE_NULL:
            cell = std::monostate{};
            break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, c));
            if (auto* kept = std::get_if<std::string>(&cell)) {
              kept->assign(text, size);
            } else {
              cell = std::string(text, size);
            }
          }
        }
      }
      each_row(row);
    }
  }

  std::string shown_;
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const Location& location) {
  return std::make_unique<Sqlite>(location);
}

}  // namespace bthw::results

#endif  // BTHW_HAVE_SQLITE
