// A results database behind one small interface: SQLite (sqlite:PATH) or PostgreSQL (a
// postgresql:// connection URI). Statements take their values as bound parameters only, written
// `?` in the SQL text; no value is ever put into the SQL itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bthw::results {

// NULL, an integer, a real or a text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

// What went wrong, in the words a station operator acts on.
enum class Failure {
  kUnreachable,  // no server there, no such file or folder, the connection lost
  kRefused,      // reached, but it refused: authentication, permission, read-only, not a database
  kNewerSchema,  // written by a newer tool; this one leaves it alone
  kDiskFull,     // the database's disk (or quota) is full
  kOther,
};

const char* failure_text(Failure failure);  // "cannot be reached", "disk full", ...

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(Failure failure, const std::string& what)
      : std::runtime_error(what), failure_(failure) {}
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

struct Location {
  enum class Kind { kSqlite, kPostgres } kind = Kind::kSqlite;
  std::string text;             // as given, which may hold a password: never shown
  std::string path;             // kSqlite: the file
  std::string shown;            // the same with any password replaced by ***
  bool default_folder = false;  // the default location, whose folder is made when missing
};

// Reads "sqlite:PATH" or "postgresql://..." (also "postgres://..."); nullopt and `error` else.
std::optional<Location> parse_location(const std::string& text, std::string& error);
// `text` with the password of a connection URI (user:PASSWORD@ or password=...) as ***.
std::string redact(std::string_view text);

inline constexpr const char* kDefaultLocation = "sqlite:records/results.sqlite";

class Database {
 public:
  virtual ~Database() = default;
  virtual Location::Kind kind() const = 0;

  // Throws DatabaseError.
  virtual void execute(std::string_view sql, const std::vector<Value>& parameters = {}) = 0;
  virtual std::vector<Row> query(std::string_view sql,
                                 const std::vector<Value>& parameters = {}) = 0;
  // Each row of `sql` handed to `row` as it is read, kept nowhere.
  virtual void each(std::string_view sql, const std::vector<Value>& parameters,
                    const std::function<void(const Row&)>& row) = 0;
  // Whether the table `name` exists.
  virtual bool has_table(const std::string& name) = 0;
  // The id of the row that `sql` (an INSERT ... RETURNING id) made.
  virtual std::int64_t insert(std::string_view sql, const std::vector<Value>& parameters) = 0;

  // `exclusive` keeps other writers out until the end (the schema's migration).
  virtual void begin(bool exclusive) = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  // Bulk mode: commits need not reach the disk one by one; durable() makes them all so.
  virtual void set_bulk(bool bulk) = 0;
  virtual void durable() = 0;

  // The largest number of parameters one statement may bind.
  virtual std::size_t max_parameters() const = 0;
};

// Opens (SQLite: creates) the database; throws DatabaseError. Only the default location's
// folder is created when missing: another path's folder that is not there (an unmounted share)
// is a database that cannot be reached.
std::unique_ptr<Database> open_database(const Location& location);

// Whether this build has each kind (a cross build may lack the target's libraries).
bool available(Location::Kind kind);

// Runs `work` in one transaction: committed when it returns, rolled back when it throws.
template <typename F>
void in_transaction(Database& db, bool exclusive, F&& work) {
  db.begin(exclusive);
  try {
    work();
  } catch (...) {
    db.rollback();
    throw;
  }
  db.commit();
}

}  // namespace bthw::results
