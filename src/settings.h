// Environment settings shared by every subsystem: the variable readers and the numeric
// settings with their defaults. Readers are plain functions over the process environment; the
// ones read once per process cache their value in a function-local static (thread-safe).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The variable's value, or nothing when unset or not valid UTF-8.
std::optional<std::string> read_env(const char* name);
// On for exactly "1", or "on"/"true" in any ASCII case; off for everything else.
bool parse_flag(std::string_view value);
// `parse_flag` of the variable; off when unset or unreadable. Read at every call.
bool env_flag(const char* name);
// An optional '+' then one or more ASCII digits, nothing else, within u64; else nothing.
std::optional<uint64_t> parse_unsigned(std::string_view value);

inline constexpr uint64_t kDefaultWalSegmentBytes = 16777216;
inline constexpr uint64_t kDefaultDocCacheSize = 32768;
inline constexpr uint64_t kDefaultDocBytesCacheSize = 174762;

// The rules of each numeric setting applied to a value (nothing = unset); testable without
// touching the environment.
uint64_t wal_segment_bytes_from(std::optional<std::string_view> value);
uint64_t doc_cache_size_from(std::optional<std::string_view> value);
uint64_t doc_bytes_cache_size_from(std::optional<std::string_view> value);
std::filesystem::path archive_dir_from(std::optional<std::string_view> value,
                                       const std::filesystem::path& db_dir);

// TALVO_WAL_SEGMENT_BYTES, read at every call (callers read it once per database open).
uint64_t wal_segment_bytes();
// TALVO_DOC_CACHE_SIZE and TALVO_DOC_BYTES_CACHE_SIZE, read once per process.
uint64_t doc_cache_size();
uint64_t doc_bytes_cache_size();
// TALVO_ARCHIVE_DIR when set and not empty, else "<db_dir>/_archive". Read at every call.
std::filesystem::path archive_dir(const std::filesystem::path& db_dir);

}  // namespace talvo
