// Text extraction: the plain text of a blob object for the blob search index.
//
// `TextExtractor::extract` takes an object's content type and bytes and gives its text, or no
// text, or an abnormal end. The content type chooses the extractor (JSON, markup, plain text,
// PDF, word-processing and spreadsheet archives; anything else has none); the text is cut to
// the extraction limit without splitting a character. ZIP entries are read from memory and
// never past the archive read limit, so a small archive cannot expand into unbounded memory.
// PDF text comes from the helper program `talvo-extract`, run in a child process under memory,
// CPU and time limits: a crash, limit or timeout there ends only that extraction.
//
// A `TextExtractor` is shared by all full-text workers: it holds its options and one flag (the
// notice that the PDF helper cannot be started is printed once), and every method may run on
// any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// ---- Limits ----------------------------------------------------------------------------------

inline constexpr uint64_t kDefaultFtsMaxExtractBytes = 4194304;

// The extraction limit from a `TALVO_FTS_MAX_EXTRACT_BYTES` value (nothing = unset): an
// optional '+' then digits, within 64 bits, no blanks; anything else gives 4194304; 0 means no
// limit (the largest 64-bit value).
uint64_t fts_max_extract_bytes_from(std::optional<std::string_view> value);
// The extraction limit, read from the environment on the first call in the process.
uint64_t fts_max_extract_bytes();
// The archive read limit: 4 × the extraction limit, or the largest 64-bit value when that does
// not fit in 64 bits.
uint64_t fts_archive_read_limit(uint64_t max_extract_bytes);

// ---- Content types ---------------------------------------------------------------------------

enum class ExtractorKind : uint8_t {
  None,
  Json,
  Markup,
  PlainText,
  Pdf,
  WordArchive,
  SheetArchive
};

// The extractor of a content type. The type is lower-cased (Unicode full lower-case mapping),
// then tested in this order: "application/json"; starts with "text/html"; "text/xml" or
// "application/xml"; starts with "text/"; "application/pdf"; the word-processing and spreadsheet
// document types; anything else has none. Only "text/html" matches as a prefix, so
// "text/xml; charset=utf-8" is plain text and "application/json; charset=utf-8" has none.
ExtractorKind extractor_for(std::string_view content_type);

// ---- Extraction ------------------------------------------------------------------------------

enum class ExtractStatus : uint8_t {
  Text,     // `text` holds the extracted text (possibly empty or only blanks)
  NoText,   // no extractor for the type, or it failed cleanly or found nothing
  Aborted,  // the extraction ended abnormally (crash, limit, timeout, exception)
};

struct Extraction {
  ExtractStatus status = ExtractStatus::NoText;
  std::string text;    // the text when `status` is Text, cut to the extraction limit
  std::string reason;  // why, when `status` is Aborted ("timed out after 60000 ms", ...)
};

// Where the PDF helper runs and how far it may go.
struct PdfHelperOptions {
  // The helper program; empty means PDF objects yield no text.
  std::string program;
  // The helper's address-space limit is this plus twice the object's size (it holds the
  // object, and the library may hold a copy).
  uint64_t memory_base_bytes = uint64_t{1} << 30;
  uint64_t cpu_seconds = 30;
  std::chrono::milliseconds timeout{60000};
};

struct TextExtractorOptions {
  uint64_t max_extract_bytes = kDefaultFtsMaxExtractBytes;  // no limit = the largest u64
  PdfHelperOptions pdf;

  // The process's settings: `fts_max_extract_bytes()` and `default_extract_program()`.
  static TextExtractorOptions from_env();
};

// Where the PDF helper is when the program that opens the engine does not say: the setting
// TALVO_EXTRACT_PROGRAM when set and not empty (taken as given), else "talvo-extract" beside
// `running_program` (a build tree, or a folder the helper was copied into), else the installed
// layout's "../libexec/talvo/talvo-extract" from the running program's folder when that file
// exists, else the path beside (whose absence the extractor reports once). Empty when
// `running_program` is empty and the setting is unset.
std::string extract_program_from(std::optional<std::string_view> setting,
                                 const std::filesystem::path& running_program);
// `extract_program_from` of TALVO_EXTRACT_PROGRAM and the running program (/proc/self/exe),
// read at every call.
std::string default_extract_program();

class TextExtractor {
 public:
  explicit TextExtractor(TextExtractorOptions options);
  TextExtractor(const TextExtractor&) = delete;
  TextExtractor& operator=(const TextExtractor&) = delete;

  const TextExtractorOptions& options() const { return options_; }
  uint64_t archive_read_limit() const { return archive_read_limit_; }

  // The text of an object with this content type and these bytes, cut to the extraction limit.
  // Never throws: an exception inside the extractors or their libraries, and a crash, limit or
  // timeout of the PDF helper, give Aborted. Prints nothing, except one "[fts] " line the first
  // time the PDF helper cannot be started (those PDF objects give NoText).
  Extraction extract(std::string_view content_type, std::string_view bytes) const;

  // `extract` for the object `bucket`/`key`, with the guard's notice: an Aborted extraction
  // prints "[fts] text extractor panicked on <bucket>/<key> — skipping" to standard error. The
  // worker leaves the index untouched on Aborted.
  Extraction extract_object(std::string_view bucket, std::string_view key,
                            std::string_view content_type, std::string_view bytes) const;

 private:
  Extraction extract_pdf(std::string_view bytes) const;

  TextExtractorOptions options_;
  uint64_t archive_read_limit_;
  mutable std::atomic<bool> helper_notice_printed_{false};
};

// ---- The extractors, one per kind (exposed for tests and the fuzz target) ---------------------
// Each gives the text before the cut, or nothing. Each may throw std::bad_alloc.

// One JSON value (white space may follow); its string values joined by one space.
std::optional<std::string> extract_json_text(std::string_view bytes);
// The bytes decoded lossily, through `strip_markup`; possibly only blanks.
std::string extract_markup_text(std::string_view bytes);
// The bytes when they are valid UTF-8.
std::optional<std::string> extract_plain_text(std::string_view bytes);
// "word/document.xml" of the ZIP archive, at most `read_limit` bytes of it, decoded lossily,
// through `strip_markup`, trimmed of white space; nothing when the archive or entry fails or
// nothing is left.
std::optional<std::string> extract_word_text(std::string_view bytes, uint64_t read_limit);
// The texts of the <t> elements of "xl/sharedStrings.xml" (at most `read_limit` bytes of it,
// decoded lossily), each trimmed, the non-empty ones joined by one space.
std::optional<std::string> extract_sheet_text(std::string_view bytes, uint64_t read_limit);
// At most `limit` decompressed bytes of the entry named exactly `name` in the ZIP archive held
// in `zip` (deflate, bzip2, xz and stored entries); nothing when the archive cannot be read, the
// entry is missing, or its data cannot be decompressed.
std::optional<std::string> read_zip_entry(std::string_view zip, std::string_view name,
                                          uint64_t limit);

}  // namespace talvo
