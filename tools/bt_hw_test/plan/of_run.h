// A plan run as its record keeps it: the run model turned into the record's, with what only the
// station knows (unit, controller, host, versions, the end time).
#pragma once

#include <optional>
#include <string>

#include "plan/run.h"
#include "record/record.h"

namespace bthw::tool {

struct RecordContext {
  std::string run_id;
  std::string unit;
  int attempt = 1;
  std::optional<record::LimitsFile> limits;
  record::Json controller = record::Json::object();
  record::Json tester = record::Json::object();  // kind, identity, profile, path loss
  record::Station station;  // host, versions, library and transport as the run used them
  std::string ended_utc;    // empty while the run goes on
};

record::Record record_of(const RunRecord& run, const RecordContext& context);

}  // namespace bthw::tool
