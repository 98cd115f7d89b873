#include "error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/utf8.h"

namespace talvo {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

IoError::Kind kind_of_errno(int code) {
  using K = IoError::Kind;
  switch (code) {
    case ENOENT: return K::NotFound;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EEXIST: return K::AlreadyExists;
    case EAGAIN: return K::WouldBlock;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case EINTR: return K::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return K::StorageFull;
    default: return K::Other;
  }
}

const char* kind_description(IoError::Kind k) {
  using K = IoError::Kind;
  switch (k) {
    case K::NotFound: return "entity not found";
    case K::PermissionDenied: return "permission denied";
    case K::AlreadyExists: return "entity already exists";
    case K::WouldBlock: return "operation would block";
    case K::InvalidInput: return "invalid input parameter";
    case K::InvalidData: return "invalid data";
    case K::TimedOut: return "timed out";
    case K::WriteZero: return "write zero";
    case K::Interrupted: return "operation interrupted";
    case K::Unsupported: return "unsupported";
    case K::UnexpectedEof: return "unexpected end of file";
    case K::OutOfMemory: return "out of memory";
    case K::StorageFull: return "no storage space";
    case K::Other: return "other error";
  }
  return "other error";
}

}  // namespace

IoError IoError::from_errno(int code) { return IoError(Source::Os, kind_of_errno(code), code, {}); }
IoError IoError::invalid_data(std::string message) {
  return IoError(Source::Message, Kind::InvalidData, 0, std::move(message));
}
IoError IoError::other(std::string message) {
  return IoError(Source::Message, Kind::Other, 0, std::move(message));
}
IoError IoError::bare(Kind kind) { return IoError(Source::Bare, kind, 0, {}); }

std::string IoError::display() const {
  switch (source_) {
    case Source::Os: {
      char buf[256];
      // GNU strerror_r returns the message pointer (not always buf).
      const char* msg = strerror_r(code_, buf, sizeof buf);
      return fmt::format("{} (os error {})", msg, code_);
    }
    case Source::Message: return message_;
    case Source::Bare: return kind_description(kind_);
  }
  return message_;
}

std::string EngineError::display() const {
  struct Visitor {
    std::string operator()(const DocumentNotFound& e) const { return fmt::format("document not found: {}", e.id); }
    std::string operator()(const CollectionNotFound& e) const { return "collection not found: " + e.name; }
    std::string operator()(const SnapshotExpired& e) const { return fmt::format("snapshot {} has expired or ended", e.snapshot_id); }
    std::string operator()(const CollectionExists& e) const { return "collection already exists: " + e.name; }
    std::string operator()(const CollectionLimit& e) const {
      return fmt::format("collection limit reached ({}) \u2014 cannot create another collection", e.limit);
    }
    std::string operator()(const DocumentLimit& e) const {
      return fmt::format("document limit reached ({}) \u2014 cannot insert more documents", e.limit);
    }
    std::string operator()(const IndexExists& e) const { return "index already exists: " + e.name; }
    std::string operator()(const Io& e) const { return "io error: " + e.error.display(); }
    std::string operator()(const Json& e) const { return "json error: " + e.error.display(); }
    std::string operator()(const InvalidQuery& e) const { return "invalid query: " + e.detail; }
    std::string operator()(const UniqueViolation& e) const {
      return fmt::format("unique constraint violated: field '{}' value already exists", e.field);
    }
    std::string operator()(const InvalidPipeline& e) const { return "invalid pipeline: " + e.detail; }
    std::string operator()(const NotAnObject&) const { return "document must be a JSON object"; }
    std::string operator()(const BlobNotFound& e) const { return fmt::format("blob not found: {}/{}", e.bucket, e.key); }
    std::string operator()(const BucketNotFound& e) const { return "bucket not found: " + e.bucket; }
    std::string operator()(const TxConflict& e) const {
      return fmt::format("transaction conflict on '{}' doc {}: expected version {}, found {}",
                         e.collection, e.doc_id, e.expected, e.found);
    }
    std::string operator()(const LockTimeout& e) const {
      return fmt::format("lock timeout on '{}' doc {}: held by another transaction", e.collection, e.doc_id);
    }
    std::string operator()(const TxNotFound& e) const { return fmt::format("transaction not found: {}", e.tx_id); }
    std::string operator()(const TxExpired& e) const {
      return fmt::format(
          "transaction {} expired: idle past the transaction idle timeout and rolled back", e.tx_id);
    }
    std::string operator()(const NoActiveTx&) const { return "no active transaction"; }
    std::string operator()(const IndexNotFound& e) const { return "index not found: " + e.name; }
    std::string operator()(const Encryption& e) const { return "encryption error: " + e.detail; }
    std::string operator()(const Decryption& e) const { return "decryption error: " + e.detail; }
    std::string operator()(const Codec& e) const { return "codec error: " + e.detail; }
    std::string operator()(const Backup& e) const { return "backup error: " + e.detail; }
    std::string operator()(const ProcedureNotFound& e) const { return "procedure not found: " + e.name; }
    std::string operator()(const Procedure& e) const { return "procedure error: " + e.detail; }
    std::string operator()(const Schedule& e) const { return "schedule error: " + e.detail; }
    std::string operator()(const DatabaseNotFound& e) const { return "database not found: " + e.name; }
    std::string operator()(const DatabaseExists& e) const { return "database already exists: " + e.name; }
    std::string operator()(const CannotDropDefaultDatabase&) const { return "cannot drop default database"; }
    std::string operator()(const InvalidDatabaseName& e) const { return "invalid database name: " + e.name; }
    std::string operator()(const IncompatibleFormat& e) const { return "incompatible on-disk format: " + e.detail; }
    std::string operator()(const WormLocked& e) const {
      return fmt::format("document is WORM-locked on '{}' doc {} until {} (now {})", e.collection,
                         e.doc_id, e.until_micros, e.now_micros);
    }
  };
  return std::visit(Visitor{}, v_);
}

std::ostream& operator<<(std::ostream& os, const EngineError& e) { return os << e.display(); }

// ---- Environment settings ---------------------------------------------------------------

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
