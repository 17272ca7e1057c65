// junit.xml from a record: one testsuite for the run, one testcase per judged step (each channel
// of a sweep, each run of a repeated step), with failure, error and skipped elements.
#pragma once

#include <string>

#include "record/record.h"

namespace bthw::record {

// False when this build has no XML library (a cross build without the target's pugixml).
bool junit_available();

// The document, or "" and `error`.
std::string junit_xml(const Record& record, std::string& error);

// Why a failed measurement failed, for a person: "packet_error_rate 0.52 above max 0.308".
std::string broken_limit(const Measurement& measurement);

}  // namespace bthw::record
