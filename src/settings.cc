#include "settings.h"

#include <cstdlib>

#include "util/utf8.h"

namespace talvo {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool parse_flag(std::string_view value) {
  return value == "1" || ascii_iequals(value, "on") || ascii_iequals(value, "true");
}

bool env_flag(const char* name) {
  auto v = read_env(name);
  return v && parse_flag(*v);
}

std::optional<uint64_t> parse_unsigned(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

uint64_t wal_segment_bytes_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  return (n && *n != 0) ? *n : kDefaultWalSegmentBytes;
}

uint64_t doc_cache_size_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  return (n && *n >= 16) ? *n : kDefaultDocCacheSize;
}

uint64_t doc_bytes_cache_size_from(std::optional<std::string_view> value) {
  auto n = value ? parse_unsigned(*value) : std::nullopt;
  return (n && *n >= 16) ? *n : kDefaultDocBytesCacheSize;
}

std::filesystem::path archive_dir_from(std::optional<std::string_view> value,
                                       const std::filesystem::path& db_dir) {
  if (value && !value->empty()) return std::filesystem::path(std::string(*value));
  return db_dir / "_archive";
}

namespace {
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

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

std::filesystem::path archive_dir(const std::filesystem::path& db_dir) {
  return archive_dir_from(as_view(read_env("TALVO_ARCHIVE_DIR")), db_dir);
}

}  // namespace talvo
