/*
 * Reads and writes two index file layouts: one identifies documents by number, the other by bucket
 * and key. Readers check the header against the image's exact length, then answer lookups by
 * binary search directly in the bytes, so the terms and names they return are views into them.
 * Writers stream in file order: `create` writes the header with some sizes zeroed, `push_doc` must
 * run for every document before the first `push_term`, and `finish` appends the term rows and
 * strings held in memory, fills in the sizes and returns the reloaded bytes. Both writers build on
 * the same output stream and term table types.
 */
#include "text/mmap_text_index.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "index/index_slot.h"
#include "storage/file_stamp.h"
#include "util/bytes.h"
#include "util/utf8.h"

namespace talvo {

namespace {

using index_slot::checked_add;
using index_slot::inside;

// Threshold for unencrypted output: `put` gathers small rows up to this many bytes, so that a
// 12-byte posting does not cost a file write of its own.
constexpr size_t kWriteBuffer = 8192;

// Two kinds of error are kept apart: `bad` reports bytes that do not form a valid index,
// `invalid_input` reports what a writer's caller passed or left out.
EngineError bad(std::string msg) { return EngineError::io_invalid_data(std::move(msg)); }
EngineError invalid_input(std::string msg) {
  return IoError::with_message(IoError::Kind::InvalidInput, std::move(msg));
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------

uint64_t MmapTextIndex::load_u64(const char* p) { return load_le<uint64_t>(p); }
uint32_t MmapTextIndex::load_u32(const char* p) { return load_le<uint32_t>(p); }

Result<MmapTextIndex> MmapTextIndex::open(const fs::Path& path, const EncryptionKey* key) {
  auto bytes = IndexFileBytes::load(path, key);
  if (!bytes) return fail(bytes.error());
  return from_bytes(std::move(*bytes));
}

// Walks the variable-length field table first, because only its end tells where the fixed 32 bytes
// begin. With fields "a" and "bc", `pos` goes 10, 13, 17, so the fixed part is 17 to 49 and the
// doc table starts at 49. With D=2, P=36, T=1 and S=4, the postings start at 73, the terms at 109
// and the strings at 131, and the image must be exactly 135 bytes long.
Result<MmapTextIndex> MmapTextIndex::from_bytes(IndexFileBytes bytes) {
  MmapTextIndex x;
  x.file_ = std::move(bytes);
  // Taken after the move, so the view refers to the bytes the index itself now holds.
  const std::string_view b = x.bytes();
  const uint64_t len = b.size();
  // Ten bytes are the least that magic, version and field count take; this test is what makes the
  // fixed loads below and the start at `pos` 10 stay inside the image.
  if (len <= 9 || b.substr(0, 4) != kTltiMagic) return fail(bad("not an TLTI file"));
  if (load_le<uint32_t>(b.data() + 4) != kTltiVersion) return fail(bad("unsupported TLTI version"));
  const uint16_t f = load_le<uint16_t>(b.data() + 8);
  uint64_t pos = 10;
  x.fields_.reserve(f);
  for (uint16_t i = 0; i < f; ++i) {
    // `pos` never passes `len`: each step is taken only after the remainder was found large
    // enough. That keeps the unsigned `len - pos` from wrapping to a huge value.
    if (len - pos < 2) return fail(bad("truncated field table"));
    const uint16_t l = load_le<uint16_t>(b.data() + pos);
    pos += 2;
    if (len - pos < l) return fail(bad("truncated field name"));
    const std::string_view name = b.substr(pos, l);
    if (!is_valid_utf8(name)) return fail(bad("field name not UTF-8"));
    x.fields_.emplace_back(name);
    pos += l;
  }
  if (len - pos < 32) return fail(bad("truncated header"));
  const char* h = b.data() + pos;
  x.token_total_ = load_le<uint64_t>(h);
  x.d_ = load_le<uint32_t>(h + 8);
  x.t_ = load_le<uint32_t>(h + 12);
  const uint64_t p = load_le<uint64_t>(h + 16);
  const uint64_t s = load_le<uint64_t>(h + 24);
  // Every sum is checked: a damaged header can hold any values.
  x.docs_off_ = pos + 32;
  auto postings_off = checked_add(x.docs_off_, uint64_t{x.d_} * kTltiDocRowBytes);
  auto terms_off = postings_off ? checked_add(*postings_off, p) : std::nullopt;
  auto strings_off =
      terms_off ? checked_add(*terms_off, uint64_t{x.t_} * kTltiTermRowBytes) : std::nullopt;
  auto end = strings_off ? checked_add(*strings_off, s) : std::nullopt;
  // The sizes must add up to the length exactly, so surplus bytes are refused as well as missing
  // ones. An `end` with a value also means that each earlier sum has one, which the dereferences
  // below rely on.
  if (!end || *end != len) return fail(bad("TLTI length mismatch"));
  x.postings_off_ = *postings_off;
  x.postings_len_ = p;
  x.terms_off_ = *terms_off;
  x.strings_off_ = *strings_off;
  x.strings_len_ = s;
  // Comes last because it reads through the offsets and lengths set just above.
  if (auto r = x.check_tables(); !r) return fail(r.error());
  return x;
}

// The doc table and the term table are read once here so that lookups may binary-search them
// and take a row's ranges as given; the postings themselves are not read.
Result<void> MmapTextIndex::check_tables() const {
  const char* b = bytes().data();
  for (uint32_t i = 1; i < d_; ++i) {
    const uint64_t prev = load_u64(b + docs_off_ + (uint64_t{i} - 1) * kTltiDocRowBytes);
    const uint64_t cur = load_u64(b + docs_off_ + uint64_t{i} * kTltiDocRowBytes);
    // Equal ids are refused too: `doc_len` stops at the first match, so an id must have one row
    // only.
    if (cur <= prev) return fail(bad("TLTI doc table out of order"));
  }
  std::string_view prev_term;
  for (uint32_t i = 0; i < t_; ++i) {
    const char* r = b + terms_off_ + uint64_t{i} * kTltiTermRowBytes;
    const uint64_t str_off = load_u64(r);
    const uint16_t str_len = load_le<uint16_t>(r + 8);
    const uint64_t post_off = load_u64(r + 10);
    const uint32_t count = load_u32(r + 18);
    // Both ranges are tested before the term's view is built from them. The posting size is
    // computed in 64 bits: 400,000,000 postings of 12 bytes are 4,800,000,000 bytes, which would
    // wrap in 32 bits and could then seem to fit.
    if (!inside(str_off, str_len, strings_len_) ||
        !inside(post_off, uint64_t{count} * kTltiPostingBytes, postings_len_))
      return fail(bad("TLTI term row out of range"));
    const std::string_view term(b + strings_off_ + str_off, str_len);
    // The test on `i` lets an empty string be the first term; without it, the empty starting value
    // of `prev_term` would count as a duplicate.
    if (i > 0 && prev_term >= term) return fail(bad("TLTI term table out of order"));
    prev_term = term;
  }
  return {};
}

// `i` must be below the doc count; it is not tested here.
MmapTextIndex::DocRow MmapTextIndex::doc_at(uint32_t i) const {
  const char* r = bytes().data() + docs_off_ + uint64_t{i} * kTltiDocRowBytes;
  return {load_u64(r), load_u32(r + 8)};
}

// `i` must be below the term count. The row's ranges are used untested because `check_tables` has
// already accepted them, and `term` stays valid only as long as the index's bytes do.
MmapTextIndex::TermRow MmapTextIndex::term_at(uint32_t i) const {
  const char* b = bytes().data();
  const char* r = b + terms_off_ + uint64_t{i} * kTltiTermRowBytes;
  TermRow row;
  row.term = std::string_view(b + strings_off_ + load_u64(r), load_le<uint16_t>(r + 8));
  row.postings_offset = load_u64(r + 10);
  row.count = load_u32(r + 18);
  return row;
}

// Searches the half-open range from `lo` to `hi` with the same byte order that `check_tables`
// enforced. An empty table skips the loop and gives no row.
std::optional<MmapTextIndex::TermRow> MmapTextIndex::find_term(std::string_view term) const {
  uint32_t lo = 0, hi = t_;
  while (lo < hi) {
    // Written this way because `lo + hi` could exceed 32 bits in a very large table.
    const uint32_t mid = lo + (hi - lo) / 2;
    TermRow row = term_at(mid);
    const int c = row.term.compare(term);
    if (c == 0) return row;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// Binary search over the ids alone; the length beside an id is read only on a match. For ids 3, 7,
// 12 and a search for 12, row 1 holds 7, so `lo` becomes 2 and row 2 matches. An unknown id gives
// nullopt, which keeps it distinct from a document of length 0.
std::optional<uint32_t> MmapTextIndex::doc_len(uint64_t id) const {
  const char* b = bytes().data() + docs_off_;
  uint32_t lo = 0, hi = d_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const uint64_t at = load_u64(b + uint64_t{mid} * kTltiDocRowBytes);
    if (at == id) return load_u32(b + uint64_t{mid} * kTltiDocRowBytes + 8);
    if (at < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// `row` must come from this index and `k` must be below `row.count`; the whole run of `count`
// postings was found to lie inside the postings area when the index was opened.
TextPosting MmapTextIndex::posting(const TermRow& row, uint32_t k) const {
  const char* p = bytes().data() + postings_off_ + row.postings_offset + uint64_t{k} * 12;
  return {load_u64(p), load_u32(p + 8)};
}

// ---- Writing ---------------------------------------------------------------------------------

fs::Path mtidx_tmp_path(const fs::Path& path) {
  // Stays in the target's folder and only changes the extension, so "index.mtidx" becomes
  // "index.mtidx.tmp" and `finish` can rename it into place.
  fs::Path tmp = path;
  tmp.replace_extension("mtidx.tmp");
  return tmp;
}

// ---- The output stream --------------------------------------------------------------------------

Result<IndexFileStream> IndexFileStream::create(fs::Path path, fs::Path tmp,
                                                const EncryptionKey* key) {
  IndexFileStream out;
  out.path_ = std::move(path);
  out.tmp_ = std::move(tmp);
  out.key_ = key;
  // With a key no file is opened yet: the whole image collects in `buf_` and is written by
  // `finish`. The stream keeps the key's pointer, so the key must outlive it.
  if (key == nullptr) {
    auto f = fs::open(out.tmp_, fs::OpenMode::Truncate);
    if (!f) return fail(f.error());
    out.file_ = std::move(*f);
    out.buf_.reserve(kWriteBuffer);
  }
  return out;
}

// Moves the buffer to the file at `written_`, the end of what was written so far. Both are updated
// only after the write succeeded. With a key it does nothing, since there `buf_` is the image
// itself.
Result<void> IndexFileStream::flush_buffer() {
  if (key_ != nullptr || buf_.empty()) return {};
  if (auto r = file_.write_at(written_, buf_); !r) return r;
  written_ += buf_.size();
  buf_.clear();
  return {};
}

Result<void> IndexFileStream::put(std::string_view bytes) {
  if (key_ != nullptr) {
    buf_.append(bytes);
    return {};
  }
  // With 8000 bytes waiting and 300 arriving, the 8000 go out first and the 300 start a new
  // buffer. A piece of 8192 bytes or more that does not fit goes straight to the file, but only
  // after the flush, which keeps the bytes in order.
  if (buf_.size() + bytes.size() > kWriteBuffer) {
    if (auto r = flush_buffer(); !r) return r;
    if (bytes.size() >= kWriteBuffer) {
      if (auto r = file_.write_at(written_, bytes); !r) return r;
      written_ += bytes.size();
      return {};
    }
  }
  buf_.append(bytes);
  return {};
}

// Overwrites bytes that were already put; `offset` plus the size must not reach past them. It does
// not move `written_`, so a later `put` still continues at the end.
Result<void> IndexFileStream::patch(uint64_t offset, std::string_view bytes) {
  if (key_ != nullptr) {
    std::memcpy(buf_.data() + offset, bytes.data(), bytes.size());
    return {};
  }
  // The range may still be waiting in the buffer; flushed after the patch, the old bytes would
  // overwrite the new ones.
  if (auto r = flush_buffer(); !r) return r;
  return file_.write_at(offset, bytes);
}

// With a key, the collected image is handed over whole. Without one, the order matters: the stamp
// goes behind the tables, everything is flushed and synced, and only then does the rename replace
// the older file, so the final name does not point to contents that were not yet synced.
Result<IndexFileBytes> IndexFileStream::finish() {
  if (key_ != nullptr) {
    std::string image = std::move(buf_);
    buf_.clear();
    return write_and_reload_index_file(path_, tmp_, std::move(image), key_);
  }
  if (auto r = put(file_stamp_bytes(new_file_stamp())); !r) return fail(r.error());
  if (auto r = flush_buffer(); !r) return fail(r.error());
  if (auto r = file_.sync(); !r) return fail(r.error());
  file_ = fs::File();
  if (auto r = fs::rename(tmp_, path_); !r) return fail(r.error());
  // As `write_index_file`: until the folder is flushed, the older file may come back.
  const fs::Path dir = path_.parent_path();
  if (auto r = fs::sync_dir(dir.empty() ? fs::Path(".") : dir); !r) return fail(r.error());
  return IndexFileBytes::load(path_, nullptr);
}

// ---- The term table -----------------------------------------------------------------------------

Result<void> IndexTermTable::admit(std::string_view term, uint64_t count) const {
  // Checks everything `add` takes for granted, without changing any state, so a writer can refuse
  // a term before it has put a single posting. The limits are those of the row's fields: 16 bits
  // for the term's length, 32 for its postings count.
  if (term.size() > std::numeric_limits<uint16_t>::max())
    return fail(invalid_input("term too long"));
  if (count == 0) return fail(invalid_input("term without postings"));
  if (count > std::numeric_limits<uint32_t>::max()) return fail(invalid_input("too many postings"));
  if (terms_ >= std::numeric_limits<uint32_t>::max()) return fail(invalid_input("too many terms"));
  // Terms must rise strictly, as the readers' binary search needs. The test on `terms_` allows an
  // empty first term, which would otherwise equal the still empty `last_`.
  if (terms_ > 0 && std::string_view(last_) >= term)
    return fail(invalid_input("terms out of order"));
  return {};
}

// Records a term whose postings were just written. Both offsets are the totals before this term:
// after terms "ab" with 2 postings and "c" with 1, the next row gets string offset 3 and, at 12
// bytes a posting, postings offset 36. Call it only after `admit` accepted the same term and
// count.
void IndexTermTable::add(std::string_view term, uint32_t count, uint64_t posting_bytes) {
  char row[kTltiTermRowBytes];
  store_le<uint64_t>(row, strings_.size());
  store_le<uint16_t>(row + 8, static_cast<uint16_t>(term.size()));
  store_le<uint64_t>(row + 10, postings_ * posting_bytes);
  store_le<uint32_t>(row + 18, count);
  rows_.append(row, sizeof row);
  strings_.append(term);
  last_.assign(term);
  postings_ += count;
  ++terms_;
}

// ---- Collection text index writer ---------------------------------------------------------------

Result<TextIndexWriter> TextIndexWriter::create(const fs::Path& path,
                                                std::span<const std::string> fields,
                                                uint64_t token_total, uint64_t doc_count,
                                                const EncryptionKey* key) {
  if (fields.size() > std::numeric_limits<uint16_t>::max())
    return fail(invalid_input("too many field paths"));
  if (doc_count > std::numeric_limits<uint32_t>::max())
    return fail(invalid_input("too many documents"));
  std::string header;
  header.append(kTltiMagic);
  append_le<uint32_t>(header, kTltiVersion);
  append_le<uint16_t>(header, static_cast<uint16_t>(fields.size()));
  for (const std::string& f : fields) {
    if (f.size() > std::numeric_limits<uint16_t>::max())
      return fail(invalid_input("field path too long"));
    append_le<uint16_t>(header, static_cast<uint16_t>(f.size()));
    header.append(f);
  }
  append_le<uint64_t>(header, token_total);
  append_le<uint32_t>(header, static_cast<uint32_t>(doc_count));
  TextIndexWriter w;
  // Remembers where T stands, since the field names before it vary in length. With fields "a" and
  // "bc" it is 29, the place where the reader finds T, 12 bytes into its fixed part at 17.
  w.t_offset_ = header.size();
  append_le<uint32_t>(header, 0);  // T
  append_le<uint64_t>(header, 0);  // P
  append_le<uint64_t>(header, 0);  // S
  w.doc_count_ = doc_count;
  // Opened only after the arguments passed their checks, so a refused call does not truncate a
  // temporary file.
  auto out = IndexFileStream::create(path, mtidx_tmp_path(path), key);
  if (!out) return fail(out.error());
  w.out_ = std::move(*out);
  if (auto r = w.out_.put(header); !r) return fail(r.error());
  return w;
}

Result<void> TextIndexWriter::push_doc(uint64_t id, uint32_t length) {
  // Ids must rise strictly, or the reader would refuse the finished file. The count is tested
  // first so that 0 can be the first id.
  if (docs_pushed_ > 0 && id <= last_id_) return fail(invalid_input("doc rows out of order"));
  char row[kTltiDocRowBytes];
  store_le<uint64_t>(row, id);
  store_le<uint32_t>(row + 8, length);
  if (auto r = out_.put(std::string_view(row, sizeof row)); !r) return r;
  last_id_ = id;
  ++docs_pushed_;
  return {};
}

// Postings go to the stream at once, in the caller's order, while the term's row and string wait
// in memory for `finish`, because their tables come after all postings.
Result<void> TextIndexWriter::push_term(std::string_view term,
                                        std::span<const TextPosting> postings) {
  if (auto r = terms_.admit(term, postings.size()); !r) return r;
  for (const TextPosting& p : postings) {
    char e[kTltiPostingBytes];
    store_le<uint64_t>(e, p.id);
    store_le<uint32_t>(e + 8, p.tf);
    if (auto r = out_.put(std::string_view(e, sizeof e)); !r) return r;
  }
  terms_.add(term, static_cast<uint32_t>(postings.size()), kTltiPostingBytes);
  return {};
}

Result<IndexFileBytes> TextIndexWriter::finish() {
  // The document count went into the header at `create` and is not patched later, so a different
  // number of rows would shift every table behind them.
  if (docs_pushed_ != doc_count_)
    return fail(invalid_input(
        fmt::format("doc table incomplete: {} of {} pushed", docs_pushed_, doc_count_)));
  if (auto r = out_.put(terms_.rows()); !r) return fail(r.error());
  if (auto r = out_.put(terms_.strings()); !r) return fail(r.error());
  // T, P and S stand side by side in the header, 4 + 8 + 8 bytes, so one patch fills all three.
  char patch[20];
  store_le<uint32_t>(patch, static_cast<uint32_t>(terms_.terms()));
  store_le<uint64_t>(patch + 4, terms_.postings() * kTltiPostingBytes);
  store_le<uint64_t>(patch + 12, terms_.strings().size());
  if (auto r = out_.patch(t_offset_, std::string_view(patch, sizeof patch)); !r)
    return fail(r.error());
  return out_.finish();
}

// ---- Blob search index file ---------------------------------------------------------------------

int compare_bucket_key(std::string_view bucket_a, std::string_view key_a, std::string_view bucket_b,
                       std::string_view key_b) {
  // The parts are compared separately, because joined they can be ambiguous: ("a", "bc") sorts
  // before ("ab", "c"), though both join to "abc".
  const int c = bucket_a.compare(bucket_b);
  return c != 0 ? c : key_a.compare(key_b);
}

uint32_t MmapBlobIndex::load_u32(const char* p) { return load_le<uint32_t>(p); }

Result<MmapBlobIndex> MmapBlobIndex::open(const fs::Path& path, const EncryptionKey* key) {
  auto bytes = IndexFileBytes::load(path, key);
  if (!bytes) return fail(bytes.error());
  return from_bytes(std::move(*bytes));
}

// Checks only the header and the total length. Rows are not read here; `doc_at` and `term_at` test
// each one when it is used, so opening costs the same for any number of rows.
Result<MmapBlobIndex> MmapBlobIndex::from_bytes(IndexFileBytes bytes) {
  MmapBlobIndex x;
  x.file_ = std::move(bytes);
  const std::string_view b = x.bytes();
  const uint64_t len = b.size();
  if (len < 8 || b.substr(0, 4) != kTltbMagic) return fail(bad("not an TLTB file"));
  // Tested before the full header length, so a short file of another version is reported as
  // unsupported, not as truncated.
  if (load_le<uint32_t>(b.data() + 4) != kTltbVersion) return fail(bad("unsupported TLTB version"));
  if (len < kTltbHeaderBytes) return fail(bad("truncated header"));
  x.token_total_ = load_le<uint64_t>(b.data() + 8);
  x.d_ = load_le<uint32_t>(b.data() + 16);
  x.t_ = load_le<uint32_t>(b.data() + 20);
  const uint64_t p = load_le<uint64_t>(b.data() + 24);
  const uint64_t s = load_le<uint64_t>(b.data() + 32);
  const uint64_t w = load_le<uint64_t>(b.data() + 40);
  // A damaged header can hold any values: every sum is checked.
  auto postings = checked_add(kTltbHeaderBytes, uint64_t{x.d_} * kTltbDocRowBytes);
  auto terms = postings ? checked_add(*postings, p) : std::nullopt;
  auto doc_strings = terms ? checked_add(*terms, uint64_t{x.t_} * kTltbTermRowBytes) : std::nullopt;
  auto term_strings = doc_strings ? checked_add(*doc_strings, s) : std::nullopt;
  auto end = term_strings ? checked_add(*term_strings, w) : std::nullopt;
  // An exact match is required here too; it places every table inside the image, and the row
  // readers depend on that.
  if (!end || *end != len) return fail(bad("TLTB length mismatch"));
  x.postings_off_ = *postings;
  x.postings_len_ = p;
  x.terms_off_ = *terms;
  x.doc_strings_off_ = *doc_strings;
  x.doc_strings_len_ = s;
  x.term_strings_off_ = *term_strings;
  x.term_strings_len_ = w;
  return x;
}

std::optional<MmapBlobIndex::DocRow> MmapBlobIndex::doc_at(uint32_t i) const {
  if (i >= d_) return std::nullopt;
  const char* b = bytes().data();
  const char* r = b + kTltbHeaderBytes + uint64_t{i} * kTltbDocRowBytes;
  const uint64_t off = load_le<uint64_t>(r);
  const uint16_t bucket_len = load_le<uint16_t>(r + 8);
  const uint16_t key_len = load_le<uint16_t>(r + 10);
  // Bucket and key lie next to each other under one offset, so one test covers both. For "photos"
  // and "a/b.txt" the lengths 6 and 7 split the 13 bytes "photosa/b.txt".
  if (!inside(off, uint64_t{bucket_len} + key_len, doc_strings_len_)) return std::nullopt;
  DocRow row;
  row.bucket = std::string_view(b + doc_strings_off_ + off, bucket_len);
  row.key = std::string_view(b + doc_strings_off_ + off + bucket_len, key_len);
  row.token_length = load_le<uint32_t>(r + 12);
  row.text_bytes = load_le<uint64_t>(r + 16);
  return row;
}

std::optional<MmapBlobIndex::TermRow> MmapBlobIndex::term_at(uint32_t i) const {
  if (i >= t_) return std::nullopt;
  const char* b = bytes().data();
  const char* r = b + terms_off_ + uint64_t{i} * kTltbTermRowBytes;
  const uint64_t str_off = load_le<uint64_t>(r);
  const uint16_t str_len = load_le<uint16_t>(r + 8);
  TermRow row;
  row.postings_offset = load_le<uint64_t>(r + 10);
  row.count = load_le<uint32_t>(r + 18);
  // Covers the postings range as well as the string, so that `posting` can use a returned row
  // without testing it again.
  if (!inside(str_off, str_len, term_strings_len_) ||
      !inside(row.postings_offset, uint64_t{row.count} * kTltbPostingBytes, postings_len_))
    return std::nullopt;
  row.term = std::string_view(b + term_strings_off_ + str_off, str_len);
  return row;
}

std::optional<MmapBlobIndex::TermRow> MmapBlobIndex::find_term(std::string_view term) const {
  uint32_t lo = 0, hi = t_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const auto row = term_at(mid);
    // A row with a bad range ends the search as if the term were absent, since its text cannot be
    // compared to choose a side.
    if (!row) return std::nullopt;
    const int c = row->term.compare(term);
    if (c == 0) return row;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// Returns the row number, not the row: it is the number that postings store in `doc` and that
// `doc_at` takes.
std::optional<uint32_t> MmapBlobIndex::find_doc(std::string_view bucket,
                                                std::string_view key) const {
  uint32_t lo = 0, hi = d_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const auto row = doc_at(mid);
    if (!row) return std::nullopt;
    const int c = compare_bucket_key(row->bucket, row->key, bucket, key);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::nullopt;
}

// `k` must be below `row.count`. The document number is returned as stored; `doc_at` gives nullopt
// for one past the doc table.
BlobFilePosting MmapBlobIndex::posting(const TermRow& row, uint32_t k) const {
  const char* p =
      bytes().data() + postings_off_ + row.postings_offset + uint64_t{k} * kTltbPostingBytes;
  return {load_u32(p), load_u32(p + 4)};
}

Result<BlobIndexWriter> BlobIndexWriter::create(const fs::Path& path, uint64_t token_total,
                                                uint64_t doc_count, const EncryptionKey* key) {
  if (doc_count > std::numeric_limits<uint32_t>::max())
    return fail(invalid_input("too many documents"));
  std::string header;
  header.append(kTltbMagic);
  append_le<uint32_t>(header, kTltbVersion);
  append_le<uint64_t>(header, token_total);
  append_le<uint32_t>(header, static_cast<uint32_t>(doc_count));
  // The fields so far take 4 + 4 + 8 + 4 = 20 bytes; the zeros hold the place so that the doc rows
  // start right after the full header.
  header.append(kTltbHeaderBytes - header.size(), '\0');  // T, P, S, W patched at the end
  BlobIndexWriter w;
  w.doc_count_ = doc_count;
  auto out = IndexFileStream::create(path, mtidx_tmp_path(path), key);
  if (!out) return fail(out.error());
  w.out_ = std::move(*out);
  if (auto r = w.out_.put(header); !r) return fail(r.error());
  return w;
}

Result<uint32_t> BlobIndexWriter::push_doc(std::string_view bucket, std::string_view key,
                                           uint32_t token_length, uint64_t text_bytes) {
  // Both lengths are stored in 16 bits: a size of 65536 would be stored as 0, and the reader would
  // split the strings wrongly.
  if (bucket.size() > std::numeric_limits<uint16_t>::max())
    return fail(invalid_input("bucket too long"));
  if (key.size() > std::numeric_limits<uint16_t>::max()) return fail(invalid_input("key too long"));
  if (docs_pushed_ >= std::numeric_limits<uint32_t>::max())
    return fail(invalid_input("too many documents"));
  // A pair that sorts before the previous one is refused, since `find_doc` searches the rows by
  // this order.
  if (docs_pushed_ > 0 && compare_bucket_key(last_bucket_, last_key_, bucket, key) > 0)
    return fail(invalid_input("doc rows out of order"));
  char row[kTltbDocRowBytes];
  // The size before this document's strings are added is the offset at which they will start.
  store_le<uint64_t>(row, doc_strings_.size());
  store_le<uint16_t>(row + 8, static_cast<uint16_t>(bucket.size()));
  store_le<uint16_t>(row + 10, static_cast<uint16_t>(key.size()));
  store_le<uint32_t>(row + 12, token_length);
  store_le<uint64_t>(row + 16, text_bytes);
  if (auto r = out_.put(std::string_view(row, sizeof row)); !r) return fail(r.error());
  doc_strings_.append(bucket);
  doc_strings_.append(key);
  last_bucket_.assign(bucket);
  last_key_.assign(key);
  // The number before the increment is the row's index, 0 for the first document; the caller uses
  // it as `doc` in postings.
  return static_cast<uint32_t>(docs_pushed_++);
}

Result<void> BlobIndexWriter::push_term(std::string_view term,
                                        std::span<const BlobFilePosting> postings) {
  if (auto r = terms_.admit(term, postings.size()); !r) return r;
  // A loop of its own, so that a bad document number is found before any posting of this term
  // reaches the output.
  for (const BlobFilePosting& p : postings)
    if (p.doc >= docs_pushed_) return fail(invalid_input("posting outside the doc table"));
  for (const BlobFilePosting& p : postings) {
    char e[kTltbPostingBytes];
    store_le<uint32_t>(e, p.doc);
    store_le<uint32_t>(e + 4, p.tf);
    if (auto r = out_.put(std::string_view(e, sizeof e)); !r) return r;
  }
  terms_.add(term, static_cast<uint32_t>(postings.size()), kTltbPostingBytes);
  return {};
}

Result<IndexFileBytes> BlobIndexWriter::finish() {
  if (docs_pushed_ != doc_count_)
    return fail(invalid_input(
        fmt::format("doc table incomplete: {} of {} pushed", docs_pushed_, doc_count_)));
  // The order must be the one `from_bytes` adds up: term rows, document strings, term strings. The
  // reader finds each table only by the sizes of those before it.
  if (auto r = out_.put(terms_.rows()); !r) return fail(r.error());
  if (auto r = out_.put(doc_strings_); !r) return fail(r.error());
  if (auto r = out_.put(terms_.strings()); !r) return fail(r.error());
  char patch[28];
  store_le<uint32_t>(patch, static_cast<uint32_t>(terms_.terms()));
  store_le<uint64_t>(patch + 4, terms_.postings() * kTltbPostingBytes);
  store_le<uint64_t>(patch + 12, doc_strings_.size());
  store_le<uint64_t>(patch + 20, terms_.strings().size());
  // Offset 20 is where `create` began its zeros; T, P, S and W take 4 + 8 + 8 + 8 = 28 bytes and
  // fill the header up to byte 48.
  if (auto r = out_.patch(20, std::string_view(patch, sizeof patch)); !r) return fail(r.error());
  return out_.finish();
}

}  // namespace talvo
