// --fixture, each checked as it is parsed.
#include "line/options.h"

#include "station/directory.h"

namespace bthw::tool::line {

// Registers the station's options on a CLI11 subcommand, so that parsing the command line fills
// `settings`. The callbacks hold references into `settings`, so it must outlive the parse.
// Fixtures are appended one by one and then checked as a whole list; a refusal at either stage is
// thrown as a validation error naming --fixture.
void add_station_options(CLI::App* station, StationSettings& settings) {
  // A vector option would otherwise go on taking the words after it; with extra arguments off,
  // each --fixture takes one value.
  station
      ->add_option_function<std::vector<std::string>>(
          "--fixture",
          [&settings](const std::vector<std::string>& texts) {
            for (const auto& text : texts) {
              std::string error;
              auto fixture = parse_fixture(text, error);
              if (!fixture) throw CLI::ValidationError("--fixture", error);
              settings.fixtures.push_back(std::move(*fixture));
            }
            // Some faults show only in the complete list: two fixtures both named "A" each parse
            // well alone and clash here.
            if (const auto why = check_fixtures(settings.fixtures); !why.empty()) {
              throw CLI::ValidationError("--fixture", why);
            }
          },
          "A fixture and the controller it reaches, repeatable; each unit goes to the next free "
          "one (default: one fixture, 1, on --transport or the plan's transport). With tester=, "
          "tester-address= or tester-profile= (as --tester, --tester-address and "
          "--tester-profile of plan take them, over the plan's [tester]) the fixture has an RF "
          "tester of its own; the others share the plan's, one step at a time")
      ->type_name(kFixtureForm)
      ->allow_extra_args(false);
  station
      ->add_option("--records", settings.records,
                   "Where each attempt's record directory <UTC time>_<unit>/ is made (default "
                   "records/)")
      ->type_name("DIR");
  record::add_name_option(station, "--operator", settings.operator_id,
                          "Who runs the station, into every record");
  record::add_name_option(station, "--station", settings.station_id,
                          "The station, into every record");
}

}  // namespace bthw::tool::line
