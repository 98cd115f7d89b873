/*
 * Turns environment text into settings in two layers. The functions ending in "_from" hold the
 * rules and see only the value passed in, while their counterparts fetch the variable with
 * read_env and hand it over through as_view. No error is reported: a numeric value that does not
 * parse gives the default. The three document cache settings are fixed at their first call,
 * whereas the others look at the environment each time.
 */
#include "settings.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "util/strings.h"
#include "util/utf8.h"

namespace talvo {

// Folds only A to Z, independent of locale; other bytes, including those of multi-byte UTF-8
// characters, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer getenv
  // returned. A variable set to nothing gives an empty string, not nullopt.
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// The text is not trimmed, so "1 " is off.
bool parse_flag(std::string_view value) {
  return value == "1" || ascii_iequals(value, "on") || ascii_iequals(value, "true");
}

bool env_flag(const char* name) {
  auto v = read_env(name);
  return v && parse_flag(*v);
}

uint64_t wal_segment_bytes_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  return (n && *n != 0) ? *n : kDefaultWalSegmentBytes;
}

uint64_t doc_cache_size_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  // A value that is too small is replaced, not raised to the minimum: 16 stays 16, but 15 gives
  // 32768.
  return (n && *n >= 16) ? *n : kDefaultDocCacheSize;
}

uint64_t doc_bytes_cache_size_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  return (n && *n >= 16) ? *n : kDefaultDocBytesCacheSize;
}

uint64_t doc_cache_bytes_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  return (n && *n >= kMinDocCacheBytes) ? *n : kDefaultDocCacheBytes;
}

std::filesystem::path archive_dir_from(std::optional<std::string_view> value,
                                       const std::filesystem::path& db_dir) {
  if (value && !value->empty()) return std::filesystem::path(std::string(*value));
  return db_dir / "_archive";
}

namespace {
// The view points into the caller's string. Passing a temporary from read_env works because it
// lives until the end of the full expression, so the view must not be stored beyond that.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

uint64_t snapshot_max_secs_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(trim_white_space(*value)) : std::nullopt;
  if (!n) return kDefaultSnapshotMaxSecs;
  return *n == 0 ? 1 : *n;
}

uint64_t tx_max_idle_ms_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(trim_white_space(*value)) : std::nullopt;
  uint64_t secs = n.value_or(kDefaultTxMaxIdleSecs);
  // The limit is tested before multiplying, since the product would otherwise wrap round to a
  // short timeout. 300 seconds become 300000.
  return secs > UINT64_MAX / 1000 ? UINT64_MAX : secs * 1000;
}

uint64_t change_replay_events_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  return (n && *n != 0) ? *n : kDefaultChangeReplayEvents;
}

uint64_t snapshot_max_secs() {
  return snapshot_max_secs_from(as_view(read_env("TALVO_SNAPSHOT_MAX_SECS")));
}

uint64_t tx_max_idle_from_env() {
  return tx_max_idle_ms_from(as_view(read_env("TALVO_TX_MAX_IDLE_SECS")));
}

uint64_t change_replay_events() {
  return change_replay_events_from(as_view(read_env("TALVO_CHANGE_REPLAY_EVENTS")));
}

uint64_t wal_segment_bytes() {
  return wal_segment_bytes_from(as_view(read_env("TALVO_WAL_SEGMENT_BYTES")));
}

uint64_t doc_cache_size() {
  static const uint64_t size = doc_cache_size_from(as_view(read_env("TALVO_DOC_CACHE_SIZE")));
  return size;
}

uint64_t doc_bytes_cache_size() {
  static const uint64_t size =
      doc_bytes_cache_size_from(as_view(read_env("TALVO_DOC_BYTES_CACHE_SIZE")));
  return size;
}

uint64_t doc_cache_bytes() {
  static const uint64_t bytes = doc_cache_bytes_from(as_view(read_env("TALVO_DOC_CACHE_BYTES")));
  return bytes;
}

uint64_t query_memory_bytes_from(std::optional<std::string_view> value, uint64_t memory) {
  auto n = value ? parse_unsigned(trim_white_space(*value)) : std::nullopt;
  // An explicit value is taken as it is, even below the minimum that applies to the default.
  if (n && *n != 0) return *n;
  // With 16 GiB the default is 4 GiB; with 512 MiB the quarter is 128 MiB, so the 256 MiB minimum
  // applies.
  return std::max(memory / 4, kMinDefaultQueryMemoryBytes);
}

uint64_t usable_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 on failure, which the cast would turn into a huge number; 4 GiB is assumed
  // instead.
  uint64_t memory = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                          : uint64_t{4} << 30;
  rlimit limit{};
  // If the limit cannot be read or is unlimited, the physical figure stands.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    memory = std::min<uint64_t>(memory, limit.rlim_cur);
  }
  return memory;
}

uint64_t query_memory_bytes() {
  return query_memory_bytes_from(as_view(read_env("TALVO_QUERY_MEMORY_BYTES")),
                                 usable_memory_bytes());
}

std::filesystem::path archive_dir(const std::filesystem::path& db_dir) {
  return archive_dir_from(as_view(read_env("TALVO_ARCHIVE_DIR")), db_dir);
}

}  // namespace talvo
