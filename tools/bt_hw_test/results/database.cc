// Locations of results databases, their redaction, and the choice of backend.
#include "results/database.h"

#include <algorithm>
#include <cctype>

namespace bthw::results {

#if BTHW_HAVE_SQLITE
// Defined in sqlite.cc under the same macro and declared here rather than in the header, so
// callers reach a backend through open_database().
std::unique_ptr<Database> open_sqlite(const Location& location);
#endif
#if BTHW_HAVE_LIBPQ
std::unique_ptr<Database> open_postgres(const Location& location);
#endif

// Each text finishes a sentence whose subject is the database. kOther breaks out to the final
// return, which also covers a value outside the enum.
const char* failure_text(Failure failure) {
  switch (failure) {
    case Failure::kUnreachable:
      return "cannot be reached";
    case Failure::kRefused:
      return "refused the write";
    case Failure::kNewerSchema:
      return "is of a newer schema than this tool writes";
    case Failure::kDiskFull:
      return "has a full disk";
    case Failure::kOther:
      break;
  }
  return "failed";
}

std::string redact(std::string_view text) {
  std::string out(text);
  // user:PASSWORD@ in the authority of a URI.
  if (const auto scheme = out.find("://"); scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto end = std::min(out.find_first_of("/?#", start), out.size());
    // The last @ before the path ends the user part, so in ann:p@q@host the whole of p@q is
    // replaced.
    const auto at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start) {
      const auto colon = out.find(':', start);
      // A colon after the @ starts a port, as in ann@host:5432, and is left alone.
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=VALUE in a query string or a key=value list, in any case.
  std::string lower(out);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string key = "password=";
  for (auto at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
    const auto value = at + key.size();
    auto end = out.find_first_of("& \t\n#", value);
    if (end == std::string::npos) end = out.size();
    out.replace(value, end - value, "***");
    // The same replacement in both strings keeps their offsets equal, since positions found in
    // `lower` are used to cut `out`.
    lower.replace(value, end - value, "***");
  }
  return out;
}

std::optional<Location> parse_location(const std::string& text, std::string& error) {
  Location location;
  location.text = text;
  location.shown = redact(text);
  // Set only on an exact match of the text; another spelling of the same path does not get its
  // folder made.
  location.default_folder = text == kDefaultLocation;
  if (text.rfind("sqlite:", 0) == 0) {
    location.kind = Location::Kind::kSqlite;
    location.path = text.substr(7);
    if (location.path.empty()) {
      error = "'sqlite:' names no file; the form is sqlite:PATH";
      return std::nullopt;
    }
    return location;
  }
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0) {
    location.kind = Location::Kind::kPostgres;
    return location;
  }
  error = "'" + location.shown +
          "' is not a results database; the forms are sqlite:PATH and postgresql://[USER@]HOST"
          "[:PORT]/DATABASE[?...]";
  return std::nullopt;
}

bool available(Location::Kind kind) {
  // Both macros are used as expressions here, so the build must define each with a number, 0 when
  // the library is absent.
  if (kind == Location::Kind::kSqlite) return BTHW_HAVE_SQLITE != 0;
  return BTHW_HAVE_LIBPQ != 0;
}

std::unique_ptr<Database> open_database(const Location& location) {
  if (location.kind == Location::Kind::kSqlite) {
#if BTHW_HAVE_SQLITE
    return open_sqlite(location);
#endif
  } else {
#if BTHW_HAVE_LIBPQ
    return open_postgres(location);
#endif
  }
  // Reached only when the backend for this kind was compiled out; otherwise a branch above has
  // returned.
  throw DatabaseError(
      Failure::kUnreachable,
      "this bt-hw-test is built without " +
          std::string(location.kind == Location::Kind::kSqlite ? "SQLite" : "PostgreSQL") +
          " (its library was not found at build time)");
}

}  // namespace bthw::results
