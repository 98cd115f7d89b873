/*
 * Pins what callers can observe of the engine's errors: their display texts, their variant
 * numbers, the system code and subject an io error carries, and their passage through `Result`. Io
 * and JSON errors are types of their own that convert to `EngineError`, which puts its prefix
 * before their text. Expected texts are written out in full, so a change of wording fails here.
 * System messages are the exception: they come from strerror, as their wording belongs to the
 * platform.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace talvo {
namespace {

using E = EngineError;

TEST(EngineError, DisplayTexts) {
  // The largest id shows that ids print as unsigned; a signed conversion would give -1.
  const uint64_t max = UINT64_MAX;
  struct Case {
    EngineError error;
    std::string text;
  };
  const Case cases[] = {
      {E::DocumentNotFound{0}, "document not found: 0"},
      {E::DocumentNotFound{max}, "document not found: 18446744073709551615"},
      {E::CollectionNotFound{"users"}, "collection not found: users"},
      {E::SnapshotExpired{7}, "snapshot 7 has expired or ended"},
      {E::CollectionExists{"c"}, "collection already exists: c"},
      {E::CollectionLimit{10}, "collection limit reached (10) \u2014 cannot create another collection"},
      {E::DocumentLimit{1000000}, "document limit reached (1000000) \u2014 cannot insert more documents"},
      {E::IndexExists{"age_1"}, "index already exists: age_1"},
      {E::io_invalid_data("corrupt .idx file: x"), "io error: corrupt .idx file: x"},
      {E::io_other("thread is gone"), "io error: thread is gone"},
      {IoError::bare(IoError::Kind::UnexpectedEof), "io error: unexpected end of file"},
      {JsonError{"expected value", 3, 7}, "json error: expected value at line 3 column 7"},
      {JsonError{"bad", 0, 0}, "json error: bad"},
      {E::InvalidQuery{"unknown operator '$foo'"}, "invalid query: unknown operator '$foo'"},
      {E::UniqueViolation{"email"}, "unique constraint violated: field 'email' value already exists"},
      {E::InvalidPipeline{"x"}, "invalid pipeline: x"},
      {E::NotAnObject{}, "document must be a JSON object"},
      {E::BlobNotFound{"b", "k/x"}, "blob not found: b/k/x"},
      {E::BucketNotFound{"b"}, "bucket not found: b"},
      {E::TxConflict{"c", 4, 2, 3}, "transaction conflict on 'c' doc 4: expected version 2, found 3"},
      {E::LockTimeout{"c", 9}, "lock timeout on 'c' doc 9: held by another transaction"},
      {E::TxNotFound{5}, "transaction not found: 5"},
      {E::TxExpired{5},
       "transaction 5 expired: idle past the transaction idle timeout and rolled back"},
      {E::NoActiveTx{}, "no active transaction"},
      {E::IndexNotFound{"i"}, "index not found: i"},
      {E::Encryption{"e"}, "encryption error: e"},
      {E::Decryption{"sealed data too short"}, "decryption error: sealed data too short"},
      {E::Codec{"empty payload"}, "codec error: empty payload"},
      {E::Backup{"b"}, "backup error: b"},
      {E::ProcedureNotFound{"p"}, "procedure not found: p"},
      {E::Procedure{"p"}, "procedure error: p"},
      {E::Schedule{"s"}, "schedule error: s"},
      {E::DatabaseNotFound{"d"}, "database not found: d"},
      {E::DatabaseExists{"d"}, "database already exists: d"},
      {E::CannotDropDefaultDatabase{}, "cannot drop default database"},
      {E::InvalidDatabaseName{"x y"}, "invalid database name: x y"},
      {E::IncompatibleFormat{"v9"}, "incompatible on-disk format: v9"},
      {E::WormLocked{"c", 1, 20, 10}, "document is WORM-locked on 'c' doc 1 until 20 (now 10)"},
      {E::InvalidName{"bucket", "a/b", "contains invalid characters"},
       "invalid bucket name 'a/b': contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// The number is the zero-based place of the alternative in the variant, so inserting or moving one
// shifts those after it. The checks sample the table from its first entry to its last.
TEST(EngineError, VariantNumbersFollowTheTable) {
  EXPECT_EQ(EngineError(E::DocumentNotFound{1}).index(), 0u);
  EXPECT_EQ(EngineError(E::Io{IoError::other("x")}).index(), 7u);
  EXPECT_EQ(EngineError(E::InvalidQuery{""}).index(), 9u);
  EXPECT_EQ(EngineError(E::NotAnObject{}).index(), 12u);
  EXPECT_EQ(EngineError(E::Codec{""}).index(), 23u);
  EXPECT_EQ(EngineError(E::WormLocked{"", 0, 0, 0}).index(), 33u);
  EXPECT_EQ(EngineError(E::InvalidName{"", "", ""}).index(), 34u);
  // With 35 alternatives the last index is 34, as checked above; an alternative added at the end
  // would leave the sampled numbers alone but fail here.
  EXPECT_EQ(std::variant_size_v<EngineError::Variant>, 35u);
}

TEST(EngineError, OsErrorCarriesTheSystemTextAndCode) {
  EngineError e = E::io_errno(EIO);
  // The number in brackets is the errno value itself, and EIO is 5 on Linux.
  EXPECT_EQ(e.display(), std::string("io error: ") + std::strerror(EIO) + " (os error 5)");
  const auto* io = e.get_if<E::Io>();
  // Stops the test on a null pointer, which the next line would dereference.
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.os_code(), EIO);
  // The kind is derived from the errno, so callers can test for a missing file without comparing
  // system codes.
  EXPECT_EQ(IoError::from_errno(ENOENT).kind(), IoError::Kind::NotFound);
  EXPECT_EQ(IoError::invalid_data("m").kind(), IoError::Kind::InvalidData);
}

// A system or bare error names what it is about in front of its text; an engine message already
// says it and stays as it is. The subject counts for equality, and a first subject is kept.
TEST(EngineError, IoErrorAboutASubject) {
  // `about` returns the error with its subject, and the kind and code taken from EACCES (13) must
  // survive that step.
  const IoError os = IoError::from_errno(EACCES).about("/x/data/c.wal");
  EXPECT_EQ(EngineError(os).display(),
            std::string("io error: /x/data/c.wal: ") + std::strerror(EACCES) + " (os error 13)");
  EXPECT_EQ(os.kind(), IoError::Kind::PermissionDenied);
  EXPECT_EQ(os.os_code(), EACCES);
  // The second call leaves the first subject in place, so the path named closest to the failure is
  // not overwritten by an outer caller.
  EXPECT_EQ(os.about("/elsewhere").subject(), "/x/data/c.wal");
  // `detail` leaves the subject out, where `display` puts it in front.
  EXPECT_EQ(os.detail(), std::string(std::strerror(EACCES)) + " (os error 13)");
  // Displayed directly, an `IoError` has no "io error: " prefix; that is added by `EngineError`.
  EXPECT_EQ(IoError::bare(IoError::Kind::WriteZero).about("f").display(), "f: write zero");
  const IoError message = IoError::invalid_data("record file f damaged at byte 3");
  // As subjects take part in equality, this also shows that none was stored on the message error.
  EXPECT_EQ(message.about("f"), message);
  EXPECT_EQ(message.about("f").display(), "record file f damaged at byte 3");
  // Equality goes by content: a second error built from the same code and subject is equal, while
  // a missing or different subject makes it unequal.
  EXPECT_EQ(os, IoError::from_errno(EACCES).about("/x/data/c.wal"));
  EXPECT_FALSE(os == IoError::from_errno(EACCES));
  EXPECT_FALSE(os == IoError::from_errno(EACCES).about("/x/data/d.wal"));
}

TEST(EngineError, ResultCarriesErrors) {
  // `fail` wraps the error so that it converts to the `Result<int>` the lambda returns.
  auto f = []() -> Result<int> { return fail(E::InvalidQuery{"bad"}); };
  auto r = f();
  // Must hold before `error()` is read, since a result holding a value has no error to give.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<E::InvalidQuery>());
  std::ostringstream os;
  // Streaming writes the same text as `display`, which lets a failed check print a readable error.
  os << r.error();
  EXPECT_EQ(os.str(), "invalid query: bad");
}

}  // namespace
}  // namespace talvo
