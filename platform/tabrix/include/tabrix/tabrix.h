// The keyed SQLite engine: the standard SQLite entry points the updater binds by name,
// with sqlite3_key taking the key as bytes and length. Callers load the library by file
// name and bind with GetProcAddress; this header only names the entry points.
#pragma once

namespace tabrix {
inline constexpr const char* kEntryPoints[] = {
    "sqlite3_open16",        "sqlite3_busy_timeout",  "sqlite3_close",          "sqlite3_errmsg16",
    "sqlite3_free",          "sqlite3_step",          "sqlite3_finalize",       "sqlite3_last_insert_rowid",
    "sqlite3_prepare16",     "sqlite3_column_count",  "sqlite3_column_text16",  "sqlite3_column_int",
    "sqlite3_column_double", "sqlite3_column_blob",   "sqlite3_column_name16",  "sqlite3_column_decltype16",
    "sqlite3_column_type",   "sqlite3_column_bytes16", "sqlite3_key"};
}  // namespace tabrix
