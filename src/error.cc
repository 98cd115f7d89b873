/*
 * Turns system error codes into the engine's error kinds and builds the texts that users see. How
 * an `IoError` was made decides the rest: its source selects the text `detail` returns and tells
 * `about` whether a subject may be attached, and `display` puts that subject in front.
 * `EngineError::display` picks the text by the variant held and nests the display text of a
 * wrapped I/O or JSON error inside its own. The functions share no mutable state.
 */
#include "error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace talvo {

std::string JsonError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Several codes may share a kind, so the mapping can't be reversed; `from_errno` keeps the raw
// code beside the kind for callers that must tell EACCES from EPERM.
IoError::Kind kind_of_errno(int code) {
  using K = IoError::Kind;
  switch (code) {
    case ENOENT: return K::NotFound;
    case EACCES:
    case EPERM: return K::PermissionDenied;
    case EEXIST: return K::AlreadyExists;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, as ENOTSUP has that of EOPNOTSUPP below,
    // so adding either as a further case would be a duplicate label.
    case EAGAIN: return K::WouldBlock;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case EINTR: return K::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return K::StorageFull;
    // An unlisted code loses nothing in the display text, which is built from the code and not
    // from the kind.
    default: return K::Other;
  }
}

const char* kind_description(IoError::Kind k) {
  using K = IoError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators points out a
  // kind added without a text. The return after the switch covers values outside the enumeration.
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

// The message stays empty because `detail` asks the system for the text when it is needed.
IoError IoError::from_errno(int code) { return IoError(Source::Os, kind_of_errno(code), code, {}); }
// With the source Message, `about` leaves this error unchanged, so the message itself has to name
// the file or object concerned.
IoError IoError::invalid_data(std::string message) {
  return IoError(Source::Message, Kind::InvalidData, 0, std::move(message));
}
IoError IoError::other(std::string message) {
  return IoError(Source::Message, Kind::Other, 0, std::move(message));
}
IoError IoError::bare(Kind kind) { return IoError(Source::Bare, kind, 0, {}); }

// Copies the error and hands the temporary to the rvalue overload, which keeps the rule for
// attaching a subject in one place. The call resolves to that overload only because
// `IoError(*this)` is an rvalue; on an lvalue it would call itself without end.
IoError IoError::about(std::string subject) const& {
  return IoError(*this).about(std::move(subject));
}

// The first non-empty subject wins: an error already about "a.db" stays so when an outer caller
// adds "b.db". The innermost caller, which knows the path best, can therefore name it before the
// error is passed up.
IoError IoError::about(std::string subject) && {
  if (source_ != Source::Message && subject_.empty()) subject_ = std::move(subject);
  return std::move(*this);
}

std::string IoError::detail() const {
  switch (source_) {
    case Source::Os: {
      // The returned pointer may point into `buf`, so the text has to be formatted before this
      // scope ends.
      char buf[256];
      // GNU strerror_r returns the message pointer (not always buf).
      const char* msg = strerror_r(code_, buf, sizeof buf);
      // On Linux, ENOENT gives "No such file or directory (os error 2)" in the default locale.
      return fmt::format("{} (os error {})", msg, code_);
    }
    case Source::Message: return message_;
    case Source::Bare: return kind_description(kind_);
  }
  return message_;
}

// An ENOENT error about "data.db" reads "data.db: No such file or directory (os error 2)"; without
// a subject the result is `detail` alone.
std::string IoError::display() const {
  if (subject_.empty()) return detail();
  return subject_ + ": " + detail();
}

// The visitor has one overload per variant and no generic fallback, so a variant added to the
// class doesn't compile until it has a text here.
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
    // The wrapped error brings its own subject, so three parts can be chained: "io error: data.db:
    // No such file or directory (os error 2)".
    std::string operator()(const Io& e) const { return "io error: " + e.error.display(); }
    std::string operator()(const Json& e) const { return "json error: " + e.error.display(); }
    std::string operator()(const InvalidQuery& e) const { return "invalid query: " + e.detail; }
    // Only the field is named; the payload doesn't carry the value that collided.
    std::string operator()(const UniqueViolation& e) const {
      return fmt::format("unique constraint violated: field '{}' value already exists", e.field);
    }
    std::string operator()(const InvalidPipeline& e) const { return "invalid pipeline: " + e.detail; }
    std::string operator()(const NotAnObject&) const { return "document must be a JSON object"; }
    std::string operator()(const BlobNotFound& e) const { return fmt::format("blob not found: {}/{}", e.bucket, e.key); }
    std::string operator()(const BucketNotFound& e) const { return "bucket not found: " + e.bucket; }
    // For collection "orders", document 7, expected 3 and found 4 this gives "transaction conflict
    // on 'orders' doc 7: expected version 3, found 4".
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
    // Both times are printed as plain microsecond counts, so the remaining lock time is their
    // difference.
    std::string operator()(const WormLocked& e) const {
      return fmt::format("document is WORM-locked on '{}' doc {} until {} (now {})", e.collection,
                         e.doc_id, e.until_micros, e.now_micros);
    }
    // `what` is put into the middle of the sentence, so it should be a bare noun: "bucket", "A"
    // and "too short" give "invalid bucket name 'A': too short".
    std::string operator()(const InvalidName& e) const {
      return fmt::format("invalid {} name '{}': {}", e.what, e.name, e.reason);
    }
  };
  return std::visit(Visitor{}, v_);
}

// Streams the same text as `display`, so logs and user messages agree.
std::ostream& operator<<(std::ostream& os, const EngineError& e) { return os << e.display(); }

}  // namespace talvo
