// report.html from a record: one self-contained page (no script, nothing fetched) with the
// verdict, the unit and the controller at the top, charts drawn as inline SVG (a bar per channel
// of a sweep, the spread of repeated measurements, the steps on a timeline) and the step table.
#pragma once

#include <string>

#include "record/record.h"

namespace bthw::record {

// Depends on the record alone, so the same record always gives the same page.
std::string report_html(const Record& record);

}  // namespace bthw::record
