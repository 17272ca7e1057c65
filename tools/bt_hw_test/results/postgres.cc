// The PostgreSQL backend: one libpq connection; `?` in the SQL becomes $1, $2, ... and every
#if BTHW_HAVE_LIBPQ
// value is sent as a parameter of its own type.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "results/database.h"

namespace bthw::results {

namespace {

// Type oids of the parameters sent.
constexpr Oid kInt8 = 20;
constexpr Oid kFloat8 = 701;
constexpr Oid kText = 25;

// Folds a libpq message to one line, so "FATAL:  no\n\thost\n" becomes "FATAL: no host"; null
// gives an empty string. The constructor and run() both pass libpq's messages through here before
// throwing, because such a message may quote parts of the connection URI.
std::string trimmed(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // One line: libpq's own lines and their tab indents as single blanks.
  std::string line;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\t' || c == ' ';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  text = line;
  return redact(text);
}

// What a refused connection says, apart from a server that is not there.
bool refusal(const std::string& message) {
  // A failed connection leaves no PGresult to read an SQLSTATE from, so the message text is all
  // there is to tell a refusal by. A message with none of these words counts as unreachable.
  for (const char* word : {"authentication", "password", "does not exist", "permission denied",
                           "pg_hba.conf", "not permitted", "too many connections"}) {
    if (message.find(word) != std::string::npos) return true;
  }
  return false;
}

Failure failure_of_state(const std::string& state) {
  // Tested before the class 53 prefix below, which would otherwise turn a full disk into a
  // refusal; the rest of that class, such as 53300 for too many connections, is refused.
  if (state == "53100") return Failure::kDiskFull;
  // Class 08 is a connection exception; 57P01 and 57P03 are a server shutting down or not yet
  // accepting connections.
  if (state.rfind("08", 0) == 0 || state == "57P01" || state == "57P03") {
    return Failure::kUnreachable;
  }
  if (state.rfind("28", 0) == 0 || state == "42501" || state == "25006" || state == "3D000" ||
      state.rfind("53", 0) == 0) {
    return Failure::kRefused;
  }
  return Failure::kOther;
}

// Numbers as text that reads back as the same double.
std::string number_text(double value) {
  char buffer[32];
  // 17 significant digits are enough for any double to survive the round trip: 0.1 is sent as
  // 0.10000000000000001. The longest output, such as -1.7976931348623157e+308, has 24 characters
  // and fits the buffer.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// `sql` with each ? numbered.
std::string numbered(std::string_view sql) {
  // "a = ? AND b = ?" becomes "a = $1 AND b = $2". Quotes are not looked at, so a ? inside an SQL
  // literal would be numbered too; such text has to be bound as a parameter.
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (const char c : sql) {
    if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Statements go through run(), which throws on failure; each() decodes the rows, and query(),
// insert() and has_table() build on it. Only rollback() talks to libpq directly, as it may not
// throw.
class Postgres final : public Database {
 public:
  explicit Postgres(const Location& location) {
    // A server that does not answer fails the connection within 10 s unless the URI says
    // otherwise: keywords after the expanded URI would win over it, so the default comes first.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", location.text.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr) throw DatabaseError(Failure::kOther, "out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied before PQfinish frees it. The
      // destructor does not run when a constructor throws, hence the explicit PQfinish.
      const std::string why = trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw DatabaseError(refusal(why) ? Failure::kRefused : Failure::kUnreachable, why);
    }
    // Without a processor of its own libpq prints notices to stderr, for example when CREATE TABLE
    // IF NOT EXISTS finds the table there.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~Postgres() override { PQfinish(conn_); }
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  Location::Kind kind() const override { return Location::Kind::kPostgres; }

  void execute(std::string_view sql, const std::vector<Value>& parameters) override {
    run(sql, parameters);
  }
  std::vector<Row> query(std::string_view sql, const std::vector<Value>& parameters) override {
    std::vector<Row> rows;
    each(sql, parameters, [&rows](const Row& row) { rows.push_back(row); });
    return rows;
  }
  bool has_table(const std::string& name) override {
    // to_regclass gives NULL for an unknown table instead of raising an error, which would abort
    // an open transaction. The boolean arrives as the text "t" or "f" through the default branch
    // of each().
    const auto rows = query("SELECT to_regclass(?) IS NOT NULL", {name});
    return !rows.empty() && std::holds_alternative<std::string>(rows[0][0]) &&
           std::get<std::string>(rows[0][0]) == "t";
  }
  void each(std::string_view sql, const std::vector<Value>& parameters,
            const std::function<void(const Row&)>& each_row) override {
    const Result result = run(sql, parameters);
    const int count = PQntuples(result.get());
    const int columns = PQnfields(result.get());
    // One Row is refilled for each result row, so a callback that needs the values after it
    // returns must copy them, as query() does.
    Row row;
    for (int r = 0; r < count; ++r) {
      row.clear();
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(result.get(), r, c) != 0) {
          row.emplace_back(std::monostate{});
          continue;
        }
        const char* text = PQgetvalue(result.get(), r, c);
        // Values arrive as text, and the column's type oid decides which alternative of Value they
        // become. Types not listed, booleans and timestamps included, stay text.
        switch (PQftype(result.get(), c)) {
          case 20:  // int8
          case 21:  // int2
          case 23:  // int4
            row.emplace_back(static_cast<std::int64_t>(std::strtoll(text, nullptr, 10)));
            break;
          case 700:   // float4
          case 701:   // float8
          case 1700:  // numeric
            row.emplace_back(std::strtod(text, nullptr));
            break;
          default:
            row.emplace_back(std::string(text));
        }
      }
      each_row(row);
    }
  }
  std::int64_t insert(std::string_view sql, const std::vector<Value>& parameters) override {
    const auto rows = query(sql, parameters);
    // An INSERT whose ON CONFLICT DO NOTHING skips the row returns no rows and so throws here; a
    // caller expecting that uses query() instead.
    if (rows.empty() || !std::holds_alternative<std::int64_t>(rows[0][0])) {
      throw DatabaseError(Failure::kOther, "an insert returned no id");
    }
    return std::get<std::int64_t>(rows[0][0]);
  }

  void begin(bool exclusive) override {
    // The transaction has to be open first: taken outside one, the advisory lock would end with
    // its own statement.
    execute("BEGIN", {});
    // Schema changes one station at a time, held until the transaction ends.
    if (exclusive) query("SELECT pg_advisory_xact_lock(728028)", {});
  }
  void commit() override { execute("COMMIT", {}); }
  void rollback() noexcept override {
    // Also runs in a transaction that has failed, which accepts no other work until it is rolled
    // back. PQclear accepts the null that PQexec may return.
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PQclear(PQexec(conn_, "ROLLBACK"));
  }
  void set_bulk(bool bulk) override {
    execute(bulk ? "SET synchronous_commit = off" : "SET synchronous_commit = on", {});
  }
  void durable() override {
    // A synchronous commit that writes waits for the log up to it, the earlier ones included.
    execute("SET synchronous_commit = on", {});
    // Sets the version to itself, purely to give the commit something to write; it needs the row
    // that migrate() leaves in schema_version.
    execute("UPDATE schema_version SET version = version", {});
  }
  // The wire protocol counts parameters in 16 bits.
  std::size_t max_parameters() const override { return 65535; }

 private:
  Result run(std::string_view sql, const std::vector<Value>& parameters) {
    const std::string text = numbered(sql);
    // Sized once up front: `pointers` refers into these strings, so the vector must not reallocate
    // before PQexecParams returns.
    std::vector<std::string> texts(parameters.size());
    std::vector<const char*> pointers(parameters.size(), nullptr);
    std::vector<Oid> types(parameters.size(), 0);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      if (const auto* n = std::get_if<std::int64_t>(&parameters[i])) {
        texts[i] = std::to_string(*n);
        types[i] = kInt8;
      } else if (const auto* d = std::get_if<double>(&parameters[i])) {
        texts[i] = number_text(*d);
        types[i] = kFloat8;
      } else if (const auto* s = std::get_if<std::string>(&parameters[i])) {
        texts[i] = *s;
        types[i] = kText;
      } else {
        // The pointer stays null, which libpq sends as SQL NULL, and type 0 lets the server infer
        // the type.
        continue;
      }
      pointers[i] = texts[i].c_str();
    }
    Result result(PQexecParams(conn_, text.c_str(), static_cast<int>(parameters.size()),
                               types.data(), pointers.data(), nullptr, nullptr, 0),
                  &PQclear);
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    Failure failure = state != nullptr ? failure_of_state(state) : Failure::kOther;
    // A lost connection overrides whatever the SQLSTATE said, since no later statement on this
    // connection can succeed either.
    if (PQstatus(conn_) != CONNECTION_OK) failure = Failure::kUnreachable;
    std::string why = result ? trimmed(PQresultErrorMessage(result.get())) : "";
    if (why.empty()) why = trimmed(PQerrorMessage(conn_));
    throw DatabaseError(failure, why);
  }

  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<Database> open_postgres(const Location& location) {
  return std::make_unique<Postgres>(location);
}

}  // namespace bthw::results

#endif  // BTHW_HAVE_LIBPQ
