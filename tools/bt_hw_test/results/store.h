// The results schema (a version table and the migrations to the current version) and the
// writing of one run's record into it, in one transaction.
#pragma once

#include <string>

#include "record/record.h"
#include "results/database.h"

namespace bthw::results {

// The schema this tool writes.
inline constexpr int kSchemaVersion = 1;

// Brings the schema to kSchemaVersion (creating it in an empty database), one station at a time.
// Throws DatabaseError (kNewerSchema for a database a newer tool has migrated).
void migrate(Database& db);
// For reading alone: the schema's version, 0 for an empty database; throws kNewerSchema.
int schema_version(Database& db);

// The run's id: the record's own, else (an older record) one made from what names the run.
std::string run_id_of(const record::Record& record);

enum class Written { kAdded, kAlreadyThere, kCompleted };

// Writes the run, `dir` its record folder ("" for none). A run already there is left as it is,
// unless that copy was of a run still going on and this one is complete.
Written write_run(Database& db, const record::Record& record, const std::string& dir);

}  // namespace bthw::results
