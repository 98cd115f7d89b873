// EngineError: the one error type of the engine, and Result<T> built on it.
//
// Every fallible engine operation returns Result<T>; nothing is thrown across a module
// boundary. An error's display text is exactly the message users see. The type is a plain
// value (copyable, movable) and may be passed between threads freely.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace talvo {

// The error value of the JSON reader: a message and, when known, the 1-based position of the
// fault (line 0 means no position is known).
struct JsonError {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // "<message>" or "<message> at line L column C".
  std::string display() const;
};

// An I/O error. It has one of three sources: a system error code (errno), a message made by
// the engine (with the kind InvalidData or Other), or a bare kind. A system or bare error may
// name what it is about (a file, a folder, or both names of a rename): the file gate names the
// path of every operation that fails, so users learn which file a failure concerns.
class IoError {
 public:
  enum class Kind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    StorageFull,
    Other,
  };

  // The operating system's error `code`; the kind is derived from it.
  static IoError from_errno(int code);
  // A file that violates its format or a limit.
  static IoError invalid_data(std::string message);
  // A failure of another component met while handling a file.
  static IoError other(std::string message);
  // A kind with no further detail.
  static IoError bare(Kind kind);
  // A message made by the engine with a chosen kind (a short read is UnexpectedEof).
  static IoError with_message(Kind kind, std::string message) {
    return IoError(Source::Message, kind, 0, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The errno value, or 0 when the error did not come from the system.
  int os_code() const { return code_; }
  // The engine's message, empty unless the error was made from one.
  const std::string& message() const { return message_; }
  // What the error is about (a path), empty when it names nothing.
  const std::string& subject() const { return subject_; }
  // The same error about `subject`. An engine message is returned unchanged (it says what it is
  // about itself), and so is an error that names its subject already.
  IoError about(std::string subject) const&;
  IoError about(std::string subject) &&;
  // OS: "<strerror> (os error N)"; message: the message; bare: the kind's description. An error
  // about a subject puts "<subject>: " in front.
  std::string display() const;
  // The display without the subject, for a message that names the subject itself.
  std::string detail() const;

  bool operator==(const IoError&) const = default;

 private:
  enum class Source : uint8_t { Os, Message, Bare };
  IoError(Source s, Kind k, int code, std::string msg)
      : source_(s), kind_(k), code_(code), message_(std::move(msg)) {}
  Source source_;
  Kind kind_;
  int code_;
  std::string message_;
  std::string subject_;
};

// The engine's error: exactly 35 variants, in this order (index 0 to 34).
class EngineError {
 public:
  struct DocumentNotFound { uint64_t id; };
  struct CollectionNotFound { std::string name; };
  struct SnapshotExpired { uint64_t snapshot_id; };
  struct CollectionExists { std::string name; };
  struct CollectionLimit { uint64_t limit; };
  struct DocumentLimit { uint64_t limit; };
  struct IndexExists { std::string name; };
  struct Io { IoError error; };
  struct Json { JsonError error; };
  struct InvalidQuery { std::string detail; };
  struct UniqueViolation { std::string field; };
  struct InvalidPipeline { std::string detail; };
  struct NotAnObject {};
  struct BlobNotFound { std::string bucket; std::string key; };
  struct BucketNotFound { std::string bucket; };
  struct TxConflict { std::string collection; uint64_t doc_id; uint64_t expected; uint64_t found; };
  struct LockTimeout { std::string collection; uint64_t doc_id; };
  struct TxNotFound { uint64_t tx_id; };
  struct TxExpired { uint64_t tx_id; };
  struct NoActiveTx {};
  struct IndexNotFound { std::string name; };
  struct Encryption { std::string detail; };
  struct Decryption { std::string detail; };
  struct Codec { std::string detail; };
  struct Backup { std::string detail; };
  struct ProcedureNotFound { std::string name; };
  struct Procedure { std::string detail; };
  struct Schedule { std::string detail; };
  struct DatabaseNotFound { std::string name; };
  struct DatabaseExists { std::string name; };
  struct CannotDropDefaultDatabase {};
  struct InvalidDatabaseName { std::string name; };
  struct IncompatibleFormat { std::string detail; };
  struct WormLocked { std::string collection; uint64_t doc_id; uint64_t until_micros; uint64_t now_micros; };
  // A name refused by its rules: `what` names the kind of thing named ("bucket"), `reason` the
  // rule broken.
  struct InvalidName { std::string what; std::string name; std::string reason; };

  using Variant =
      std::variant<DocumentNotFound, CollectionNotFound, SnapshotExpired, CollectionExists,
                   CollectionLimit, DocumentLimit, IndexExists, Io, Json, InvalidQuery,
                   UniqueViolation, InvalidPipeline, NotAnObject, BlobNotFound, BucketNotFound,
                   TxConflict, LockTimeout, TxNotFound, TxExpired, NoActiveTx, IndexNotFound,
                   Encryption, Decryption, Codec, Backup, ProcedureNotFound, Procedure, Schedule,
                   DatabaseNotFound, DatabaseExists, CannotDropDefaultDatabase,
                   InvalidDatabaseName, IncompatibleFormat, WormLocked, InvalidName>;

  // Implicit from any variant payload: `return std::unexpected(EngineError::Codec{"..."});`.
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  EngineError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  // Conversions from the two foreign error kinds the engine wraps.
  EngineError(IoError e) : v_(Io{std::move(e)}) {}      // NOLINT
  EngineError(JsonError e) : v_(Json{std::move(e)}) {}  // NOLINT

  // Shorthands for the I/O errors the engine makes itself.
  static EngineError io_errno(int code) { return IoError::from_errno(code); }
  static EngineError io_invalid_data(std::string msg) { return IoError::invalid_data(std::move(msg)); }
  static EngineError io_other(std::string msg) { return IoError::other(std::move(msg)); }

  // The variant number, 0 to 34.
  size_t index() const { return v_.index(); }
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  // The message users see.
  std::string display() const;

 private:
  Variant v_;
};

std::ostream& operator<<(std::ostream& os, const EngineError& e);

template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for `std::unexpected(EngineError(...))`.
inline std::unexpected<EngineError> fail(EngineError e) { return std::unexpected(std::move(e)); }

// The error of a command abandoned for want of memory while `what` ran (a command's name, or
// the stage of an aggregation that ran out: "$lookup").
inline EngineError out_of_memory_error(std::string_view what) {
  return EngineError::Io{IoError::with_message(
      IoError::Kind::OutOfMemory,
      "out of memory while running " + std::string(what) + "; the command was abandoned")};
}

}  // namespace talvo
