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
// Whether `a` equals `b` with ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
// On for exactly "1", or "on"/"true" in any ASCII case; off for everything else.
bool parse_flag(std::string_view value);
// `parse_flag` of the variable; off when unset or unreadable. Read at every call.
bool env_flag(const char* name);

inline constexpr uint64_t kDefaultWalSegmentBytes = 16777216;
inline constexpr uint64_t kDefaultDocCacheSize = 32768;
inline constexpr uint64_t kDefaultDocBytesCacheSize = 174762;
// The byte budget of each document cache (TALVO_DOC_CACHE_BYTES): the entry count alone lets
// 32,768 large documents take gigabytes. 32 MiB holds the default count of documents of ~1 KiB
// in memory (a few hundred bytes of JSON text).
inline constexpr uint64_t kDefaultDocCacheBytes = 32 << 20;
// Budgets below this give the default: a shard (1/16 of the budget) should hold some documents.
inline constexpr uint64_t kMinDocCacheBytes = 64 << 10;

// The rules of each numeric setting applied to a value (nothing = unset); testable without
// touching the environment.
uint64_t wal_segment_bytes_from(std::optional<std::string_view> value);
uint64_t doc_cache_size_from(std::optional<std::string_view> value);
uint64_t doc_bytes_cache_size_from(std::optional<std::string_view> value);
uint64_t doc_cache_bytes_from(std::optional<std::string_view> value);
std::filesystem::path archive_dir_from(std::optional<std::string_view> value,
                                       const std::filesystem::path& db_dir);

inline constexpr uint64_t kDefaultSnapshotMaxSecs = 300;
inline constexpr uint64_t kDefaultTxMaxIdleSecs = 300;
inline constexpr uint64_t kDefaultChangeReplayEvents = 4096;

// TALVO_SNAPSHOT_MAX_SECS: trimmed, unsigned seconds; anything else 300; 0 counts as 1.
uint64_t snapshot_max_secs_from(std::optional<std::string_view> value);
// TALVO_TX_MAX_IDLE_SECS in milliseconds: trimmed, unsigned seconds (anything else 300) times
// 1000, saturating at the largest u64; 0 means transactions never expire.
uint64_t tx_max_idle_ms_from(std::optional<std::string_view> value);
// TALVO_CHANGE_REPLAY_EVENTS: not trimmed; unsigned, with 0 and anything else giving 4096.
uint64_t change_replay_events_from(std::optional<std::string_view> value);

// The three above, read from the environment at every call (each engine object reads them once).
uint64_t snapshot_max_secs();
uint64_t tx_max_idle_from_env();
uint64_t change_replay_events();

// TALVO_WAL_SEGMENT_BYTES, read at every call (callers read it once per database open).
uint64_t wal_segment_bytes();
// TALVO_DOC_CACHE_SIZE and TALVO_DOC_BYTES_CACHE_SIZE, read once per process: the most
// entries each cache holds, whatever their size.
uint64_t doc_cache_size();
uint64_t doc_bytes_cache_size();
// TALVO_DOC_CACHE_BYTES, read once per process: the byte budget of each document cache
// (unsigned; values under kMinDocCacheBytes give kDefaultDocCacheBytes).
uint64_t doc_cache_bytes();
// The memory one query may build (TALVO_QUERY_MEMORY_BYTES): unsigned bytes, trimmed; unset,
// zero or anything else gives the default, a quarter of `memory` (the physical memory, or the
// address-space limit when lower), and at least kMinDefaultQueryMemoryBytes.
inline constexpr uint64_t kMinDefaultQueryMemoryBytes = uint64_t{256} << 20;
uint64_t query_memory_bytes_from(std::optional<std::string_view> value, uint64_t memory);
// The physical memory, or the process's address-space limit when that is lower.
uint64_t usable_memory_bytes();
// TALVO_QUERY_MEMORY_BYTES, read at every call (each engine reads it once when it opens).
uint64_t query_memory_bytes();
// TALVO_ARCHIVE_DIR when set and not empty, else "<db_dir>/_archive". Read at every call.
std::filesystem::path archive_dir(const std::filesystem::path& db_dir);

}  // namespace talvo
