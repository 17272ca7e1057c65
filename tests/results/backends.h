// Results databases for the tests: a fresh SQLite file, or a fresh schema on a PostgreSQL server
// of the test binary's own (started on first use in a temporary folder, on a unix socket alone,
// and stopped when the binary ends).
#pragma once

#include <memory>
#include <string>

#include "results/database.h"
#include "scratch.h"

namespace results_test {

enum class Backend { kSqlite, kPostgres };

std::string name_of(Backend backend);

// The location of an empty database of `backend`; "" (and the reason in `why`) when this build
// has no such backend, which the test then skips. A server that does not start fails the test.
std::string fresh_location(Backend backend, std::string& why);

// The server's folder (its socket's) and a URI of a database no server answers.
std::string postgres_folder();
// The server stopped, as one that went down, and started again on the same data; false when
// the script failed.
bool pause_postgres();
bool resume_postgres();
std::string unreachable_postgres(const std::string& password);

using test_files::Scratch;

}  // namespace results_test
