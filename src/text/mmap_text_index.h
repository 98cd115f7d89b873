// The collection text index file (".mtidx", magic "TLTI"): the immutable base of a `TextIndex`.
//
// Layout (little-endian, packed): "TLTI", u32 version 1, u16 F, F field entries (u16 length L,
// L bytes of UTF-8: a dotted field path), then at g: u64 token total, u32 D doc rows, u32 T term
// rows, u64 P postings bytes, u64 S term-string bytes, then the doc table (D × 12: u64 id, u32
// length; ascending id), the postings (P bytes of 12-byte entries: u64 id, u32 term frequency;
// ascending id within a term), the term table (T × 22: u64 string offset, u16 string length, u64
// postings offset, u32 posting count; ascending bytewise by term) and the term strings (S bytes).
// The file is exactly g + 32 + 12 × D + P + 22 × T + S bytes long.
//
// `MmapTextIndex` reads a file through `IndexFileBytes`: mapped without a key, unsealed into
// memory with one (the file is then sealed whole). Beyond the length rule, the open checks that
// the doc table and the term table are in order and that every term row's string and postings
// lie inside their regions, so lookups can trust the tables; every read is still bounds-checked,
// so a damaged file is refused or read as absent, never read outside its bytes.
//
// `TextIndexWriter` writes a new file to the temporary sibling "<name>.mtidx.tmp" and renames it
// over the target: streamed through an 8 KiB buffer without a key; built in memory and sealed
// whole with one. A failed write leaves the old file in place.
//
// The blob search index file ("_fts/index.mtidx", magic "TLTB") has the same pair: `MmapBlobIndex`
// and `BlobIndexWriter`. Layout (little-endian, packed): a 48-byte header ("TLTB", u32 version 1,
// u64 token total, u32 D, u32 T, u64 P postings bytes, u64 S doc-string bytes, u64 W term-string
// bytes), the doc table (D × 24: u64 string offset, u16 bucket length, u16 key length, u32 token
// length, u64 text bytes; rows in (bucket, key) byte order), the postings (8 bytes each: u32 doc
// index, u32 frequency), the term table (T × 22, as above), the doc strings (bucket then key
// bytes per row) and the term strings. Its open checks only the header and the length rule;
// every row, string and posting is checked when it is read.
//
// A mapped index is immutable; any number of threads may read it at once. A writer is used by
// one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "index/mmap_field_index.h"
#include "storage/crypto.h"
#include "util/fs.h"

namespace talvo {

inline constexpr std::string_view kTltiMagic = "TLTI";
inline constexpr uint32_t kTltiVersion = 1;
inline constexpr uint64_t kTltiDocRowBytes = 12;
inline constexpr uint64_t kTltiPostingBytes = 12;
inline constexpr uint64_t kTltiTermRowBytes = 22;

// One posting: a document and how often the term occurs in it.
struct TextPosting {
  uint64_t id = 0;
  uint32_t tf = 0;
  friend bool operator==(const TextPosting&, const TextPosting&) = default;
};

class MmapTextIndex {
 public:
  // A term row: the term's bytes (inside the file) and its postings.
  struct TermRow {
    std::string_view term;
    uint64_t postings_offset = 0;  // relative to the postings region
    uint32_t count = 0;
  };
  struct DocRow {
    uint64_t id = 0;
    uint32_t length = 0;
  };

  MmapTextIndex(MmapTextIndex&&) noexcept = default;
  MmapTextIndex& operator=(MmapTextIndex&&) noexcept = default;
  MmapTextIndex(const MmapTextIndex&) = delete;
  MmapTextIndex& operator=(const MmapTextIndex&) = delete;

  // Opens the file at `path` (unsealed with `key` when given). Fails with the file gate's error,
  // `EngineError::Decryption`, or an InvalidData Io error, checked in this order: "not an TLTI
  // file", "unsupported TLTI version", "truncated field table", "truncated field name", "field
  // name not UTF-8", "truncated header", "TLTI length mismatch", then "TLTI doc table out of
  // order", "TLTI term row out of range", "TLTI term table out of order".
  static Result<MmapTextIndex> open(const fs::Path& path, const EncryptionKey* key = nullptr);
  // The same checks over bytes already loaded.
  static Result<MmapTextIndex> from_bytes(IndexFileBytes bytes);

  const std::vector<std::string>& fields() const { return fields_; }
  uint64_t token_total() const { return token_total_; }
  uint32_t doc_count() const { return d_; }
  uint32_t term_count() const { return t_; }

  // Row `i` (below `doc_count()`).
  DocRow doc_at(uint32_t i) const;
  // Row `i` (below `term_count()`).
  TermRow term_at(uint32_t i) const;
  // The row of `term` (binary search, bytewise order), or nothing.
  std::optional<TermRow> find_term(std::string_view term) const;
  // The length of document `id` (binary search of the doc table), or nothing.
  std::optional<uint32_t> doc_len(uint64_t id) const;
  // Posting `k` (below `row.count`) of a row of this file.
  TextPosting posting(const TermRow& row, uint32_t k) const;

  template <class F>
  void for_each_posting(const TermRow& row, F&& f) const {
    const char* p = bytes().data() + postings_off_ + row.postings_offset;
    for (uint32_t k = 0; k < row.count; ++k, p += kTltiPostingBytes)
      f(TextPosting{load_u64(p), load_u32(p + 8)});
  }

 private:
  MmapTextIndex() = default;
  std::string_view bytes() const { return file_.view(); }
  static uint64_t load_u64(const char* p);
  static uint32_t load_u32(const char* p);
  Result<void> check_tables() const;

  IndexFileBytes file_;
  std::vector<std::string> fields_;
  uint64_t token_total_ = 0;
  uint32_t d_ = 0;
  uint32_t t_ = 0;
  uint64_t docs_off_ = 0;
  uint64_t postings_off_ = 0;
  uint64_t postings_len_ = 0;
  uint64_t terms_off_ = 0;
  uint64_t strings_off_ = 0;
  uint64_t strings_len_ = 0;
};

// The output of an index file being written: the temporary sibling behind an 8 KiB buffer, or,
// with a key, the whole image in memory (sealed whole at the end). Shared by both writers.
// Movable only.
class IndexFileStream {
 public:
  IndexFileStream() = default;
  IndexFileStream(IndexFileStream&&) noexcept = default;
  IndexFileStream& operator=(IndexFileStream&&) noexcept = default;
  IndexFileStream(const IndexFileStream&) = delete;
  IndexFileStream& operator=(const IndexFileStream&) = delete;

  // Creates (or empties) the temporary file `tmp` for `path`; with a key nothing is opened yet.
  static Result<IndexFileStream> create(fs::Path path, fs::Path tmp, const EncryptionKey* key);
  // Appends bytes.
  Result<void> put(std::string_view bytes);
  // Overwrites bytes already put (the header's counts).
  Result<void> patch(uint64_t offset, std::string_view bytes);
  // Flushes and syncs the file and renames it over the target, then flushes the folder; with a
  // key, seals the image and writes it the same way. Returns the new file's bytes: a fresh map,
  // or the plain image when sealed. Fails with the first failed step (after a failed folder
  // flush the new file is in place, its name not durable).
  Result<IndexFileBytes> finish();
  // Bytes put so far.
  uint64_t size() const { return key_ != nullptr ? buf_.size() : written_ + buf_.size(); }
  const fs::Path& temp_path() const { return tmp_; }

 private:
  Result<void> flush_buffer();

  fs::Path path_;
  fs::Path tmp_;
  const EncryptionKey* key_ = nullptr;
  fs::File file_;
  std::string buf_;       // without a key: unwritten bytes; with one: the whole image so far
  uint64_t written_ = 0;  // bytes already in the file (no key)
};

// The term table both file formats share (22-byte rows: u64 string offset, u16 string length,
// u64 postings offset in bytes, u32 posting count) and its term strings, built in memory while
// the postings stream out.
class IndexTermTable {
 public:
  // Whether a term with `count` postings may come next: InvalidInput "term too long", "term
  // without postings", "too many postings", "too many terms" or "terms out of order".
  Result<void> admit(std::string_view term, uint64_t count) const;
  // Appends the row of an admitted term whose postings were `posting_bytes` bytes each.
  void add(std::string_view term, uint32_t count, uint64_t posting_bytes);

  const std::string& rows() const { return rows_; }
  const std::string& strings() const { return strings_; }
  uint64_t terms() const { return terms_; }
  uint64_t postings() const { return postings_; }

 private:
  std::string rows_;
  std::string strings_;
  std::string last_;
  uint64_t terms_ = 0;
  uint64_t postings_ = 0;
};

class TextIndexWriter {
 public:
  TextIndexWriter(TextIndexWriter&&) noexcept = default;
  TextIndexWriter& operator=(TextIndexWriter&&) noexcept = default;
  TextIndexWriter(const TextIndexWriter&) = delete;
  TextIndexWriter& operator=(const TextIndexWriter&) = delete;

  // Starts a file for `path` with the field paths, the token total and the doc count D that the
  // doc rows will fill. Without a key the temporary file is created (or emptied) and the header
  // written to its buffer; with one the image is built in memory. Fails with the file gate's
  // error, or an InvalidInput Io error when the header cannot hold the values: "too many field
  // paths", "field path too long", "too many documents".
  static Result<TextIndexWriter> create(const fs::Path& path, std::span<const std::string> fields,
                                        uint64_t token_total, uint64_t doc_count,
                                        const EncryptionKey* key = nullptr);

  // Appends one doc row; ids must ascend. Fails with the write error or "doc rows out of order".
  Result<void> push_doc(uint64_t id, uint32_t length);
  // Appends a term and its postings (ascending id, at least one); terms must ascend bytewise and
  // come after every doc row. Fails with the write error or an InvalidInput Io error: "term too
  // long", "term without postings", "too many postings", "too many terms", "terms out of order".
  Result<void> push_term(std::string_view term, std::span<const TextPosting> postings);
  // Checks the doc count ("doc table incomplete: {} of {} pushed"), completes the file, flushes
  // it, renames it over the target and flushes the folder. Returns the bytes of the new file to
  // install as a base: a fresh map of it, or the plain image when it was sealed. A failure before
  // the rename leaves the target as it was; after a failed folder flush the new file is in place
  // but its name is not durable.
  Result<IndexFileBytes> finish();

  const fs::Path& temp_path() const { return out_.temp_path(); }

 private:
  TextIndexWriter() = default;

  IndexFileStream out_;
  IndexTermTable terms_;
  uint64_t docs_pushed_ = 0;
  uint64_t doc_count_ = 0;
  uint64_t last_id_ = 0;
  uint64_t t_offset_ = 0;  // where T sits in the header
};

// ---- Blob search index file -------------------------------------------------------------------

inline constexpr std::string_view kTltbMagic = "TLTB";
inline constexpr uint32_t kTltbVersion = 1;
inline constexpr uint64_t kTltbHeaderBytes = 48;
inline constexpr uint64_t kTltbDocRowBytes = 24;
inline constexpr uint64_t kTltbPostingBytes = 8;
inline constexpr uint64_t kTltbTermRowBytes = 22;

// One posting of the blob index file: a doc index (row number of the doc table) and how often
// the term occurs in that document.
struct BlobFilePosting {
  uint32_t doc = 0;
  uint32_t tf = 0;
  friend bool operator==(const BlobFilePosting&, const BlobFilePosting&) = default;
};

class MmapBlobIndex {
 public:
  // A doc row with its bucket and key bytes (inside the file, as stored).
  struct DocRow {
    std::string_view bucket;
    std::string_view key;
    uint32_t token_length = 0;
    uint64_t text_bytes = 0;
  };
  struct TermRow {
    std::string_view term;
    uint64_t postings_offset = 0;  // relative to the postings section
    uint32_t count = 0;
  };

  MmapBlobIndex(MmapBlobIndex&&) noexcept = default;
  MmapBlobIndex& operator=(MmapBlobIndex&&) noexcept = default;
  MmapBlobIndex(const MmapBlobIndex&) = delete;
  MmapBlobIndex& operator=(const MmapBlobIndex&) = delete;

  // Opens the file at `path` (unsealed with `key` when given). Fails with the file gate's error,
  // `EngineError::Decryption`, or an InvalidData Io error, checked in this order: "not an TLTB
  // file" (under 8 bytes or another magic), "unsupported TLTB version", "truncated header" (under
  // 48 bytes), "TLTB length mismatch" (sums taken without wrapping).
  static Result<MmapBlobIndex> open(const fs::Path& path, const EncryptionKey* key = nullptr);
  static Result<MmapBlobIndex> from_bytes(IndexFileBytes bytes);

  uint64_t token_total() const { return token_total_; }
  uint32_t doc_count() const { return d_; }
  uint32_t term_count() const { return t_; }

  // Row `i`, or nothing when `i` ≥ D or its strings lie outside the doc strings section.
  std::optional<DocRow> doc_at(uint32_t i) const;
  // Row `i`, or nothing when `i` ≥ T or its string or postings lie outside their sections.
  std::optional<TermRow> term_at(uint32_t i) const;
  // The row of `term` by binary search in byte order; nothing when absent (or when the search
  // meets a row that does not read).
  std::optional<TermRow> find_term(std::string_view term) const;
  // The doc index of (bucket, key) by binary search in (bucket, key) byte order, or nothing.
  std::optional<uint32_t> find_doc(std::string_view bucket, std::string_view key) const;
  // Posting `k` (below `row.count`) of a row `term_at` returned.
  BlobFilePosting posting(const TermRow& row, uint32_t k) const;

  template <class F>
  void for_each_posting(const TermRow& row, F&& f) const {
    const char* p = bytes().data() + postings_off_ + row.postings_offset;
    for (uint32_t k = 0; k < row.count; ++k, p += kTltbPostingBytes)
      f(BlobFilePosting{load_u32(p), load_u32(p + 4)});
  }

 private:
  MmapBlobIndex() = default;
  std::string_view bytes() const { return file_.view(); }
  static uint32_t load_u32(const char* p);

  IndexFileBytes file_;
  uint64_t token_total_ = 0;
  uint32_t d_ = 0;
  uint32_t t_ = 0;
  uint64_t postings_off_ = 0, postings_len_ = 0;
  uint64_t terms_off_ = 0;
  uint64_t doc_strings_off_ = 0, doc_strings_len_ = 0;
  uint64_t term_strings_off_ = 0, term_strings_len_ = 0;
};

// (bucket, key) order of doc rows: bucket bytes first, then key bytes; a prefix sorts first.
int compare_bucket_key(std::string_view bucket_a, std::string_view key_a, std::string_view bucket_b,
                       std::string_view key_b);

class BlobIndexWriter {
 public:
  BlobIndexWriter(BlobIndexWriter&&) noexcept = default;
  BlobIndexWriter& operator=(BlobIndexWriter&&) noexcept = default;
  BlobIndexWriter(const BlobIndexWriter&) = delete;
  BlobIndexWriter& operator=(const BlobIndexWriter&) = delete;

  // Starts a file for `path` (temporary sibling "<name>.mtidx.tmp") with the token total and the
  // doc count D. Fails with the file gate's error or "too many documents" (InvalidInput).
  static Result<BlobIndexWriter> create(const fs::Path& path, uint64_t token_total,
                                        uint64_t doc_count, const EncryptionKey* key = nullptr);
  // Appends a doc row; rows must not descend in (bucket, key) order. Returns its doc index.
  // Fails with the write error or an InvalidInput Io error: "bucket too long", "key too long",
  // "doc rows out of order", "too many documents".
  Result<uint32_t> push_doc(std::string_view bucket, std::string_view key, uint32_t token_length,
                            uint64_t text_bytes);
  // Appends a term and its postings (at least one, each naming a pushed doc); terms must ascend
  // in byte order and come after every doc row. Fails with the write error or an InvalidInput Io
  // error: "term too long", "term without postings", "posting outside the doc table", "too many
  // postings", "too many terms", "terms out of order".
  Result<void> push_term(std::string_view term, std::span<const BlobFilePosting> postings);
  // As `TextIndexWriter::finish`.
  Result<IndexFileBytes> finish();

 private:
  BlobIndexWriter() = default;

  IndexFileStream out_;
  IndexTermTable terms_;
  std::string doc_strings_;
  std::string last_bucket_, last_key_;
  uint64_t docs_pushed_ = 0;
  uint64_t doc_count_ = 0;
};

// "<dir>/x.mtidx" → "<dir>/x.mtidx.tmp".
fs::Path mtidx_tmp_path(const fs::Path& path);

}  // namespace talvo
