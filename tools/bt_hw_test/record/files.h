// Files of a record: whole or not at all, in a directory that no earlier record had.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace bthw::record {

// Writes `data` to `path` so that a reader, or a crash at any moment, sees the old file (or none)
// or the whole new one, never a part: the data goes to a file without a name, which is given one
// once it is complete and on disk, and renamed over `path`.
bool write_file_atomic(const std::string& path, std::string_view data, std::string& error);

bool read_file(const std::string& path, std::string& data, std::string& error);

// Reads `path` only when it is a regular file of at most `limit` bytes: a FIFO, a device or a
// directory is refused as such without a wait (the open does not block, the type is checked on
// what was opened), a larger file by its size.
bool read_regular_file(const std::string& path, std::size_t limit, std::string& data,
                       std::string& error);

// Creates `dir` (and its missing parents); refuses one that exists.
bool create_new_directory(const std::string& dir, std::string& error);

// Creates <base>/<UTC time>_<unit> under `base` (created when missing), or with _2, _3, ...
// appended when a run of the same second took that name; returns its path, or "" and `error`.
std::string create_record_directory(const std::string& base, std::time_t started,
                                    const std::string& unit, std::string& error);

// The unit's serial as a file name: letters, digits, '.', '-' and '_' kept, every other byte
// '_', at most 64 bytes, never "", "." or "..".
std::string file_name_of(const std::string& unit);

// 2026-12-24T03:55:00Z, and 20261224T035500Z for file names.
std::string utc_text(std::time_t time);
std::string utc_name(std::time_t time);

// Lowercase hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace bthw::record
