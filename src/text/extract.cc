/*
 * Turns the bytes of a stored object into text for the search index, with the content type
 * deciding how. Control enters at extract_object or extract, which picks an extractor, runs it and
 * cuts the result to the extraction limit. JSON, markup, plain text and ZIP-based documents are
 * handled in this process, while PDF goes through a child process whose output is filtered as it
 * streams in. Both limits are fixed when a TextExtractor is built, and the once-only notice flag
 * is atomic, so threads can share one instance.
 */
#include "text/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "blob/text_helpers.h"
#include "settings.h"
#include "util/child_process.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/saturating.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace talvo {

namespace {

// Exit statuses of the PDF helper (see tools/talvo_extract.cc).
constexpr int kHelperUnreadable = 1;
// Must match what the helper exits with. The split matters to callers: an unreadable PDF ends as
// NoText, while running out of memory ends as Aborted.
constexpr int kHelperOutOfMemory = 2;

// Pure ASCII takes a byte loop that does not depend on the process locale; other input goes
// through ICU. The root locale keeps 'I' mapping to 'i' whatever language the host is set to, so
// the comparisons in extractor_for stay stable.
std::string lower_content_type(std::string_view content_type) {
  bool ascii = true;
  for (char c : content_type) ascii &= static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(content_type.size());
    for (char c : content_type) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(content_type.data(), static_cast<int32_t>(content_type.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// The length of the white space at the front of `s`. Stops at the first byte that does not begin
// a white-space character, or at a sequence that the end of `s` cuts short.
size_t leading_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8_sequence_length(s, i);
    if (len == 0 || !is_white_space(utf8_code_point(s, i, len))) break;
    i += len;
  }
  return i;
}

// True when the bytes from `i` are a valid sequence that the end of `s` cuts short: it may yet
// turn out to be white space.
bool leading_white_space_undecided(std::string_view s, size_t i) {
  // A non-zero length means the character at `i` is complete, and the caller has already found it
  // not to be white space, so there is nothing left to wait for.
  if (i >= s.size() || utf8_sequence_length(s, i) != 0) return false;
  bool incomplete = false;
  // Only the flag is of use here; the run length that the call returns is dropped.
  utf8_invalid_run(s, i, &incomplete);
  return incomplete;
}

// Lets unique_ptr release the reader on every return path of read_zip_entry. archive_read_free
// also closes the archive, so no separate close is needed.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// ---- Limits ----------------------------------------------------------------------------------

uint64_t fts_max_extract_bytes_from(std::optional<std::string_view> value) {
  std::optional<uint64_t> n = value ? parse_unsigned(*value) : std::nullopt;
  if (!n) return kDefaultFtsMaxExtractBytes;
  return *n == 0 ? kNoLimit : *n;
}

uint64_t fts_max_extract_bytes() {
  // A function-local static is initialised once even when threads race to the first call, so later
  // changes to the environment have no effect in this process.
  static const uint64_t limit = [] {
    std::optional<std::string> v = read_env("TALVO_FTS_MAX_EXTRACT_BYTES");
    return fts_max_extract_bytes_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }();
  return limit;
}

uint64_t fts_archive_read_limit(uint64_t max_extract_bytes) {
  // The test comes before the multiplication because the product could wrap round to a small
  // limit. The default 4194304 gives 16777216; the unlimited value stays unlimited.
  return max_extract_bytes > kNoLimit / 4 ? kNoLimit : max_extract_bytes * 4;
}

// ---- Content types ---------------------------------------------------------------------------

ExtractorKind extractor_for(std::string_view content_type) {
  const std::string t = lower_content_type(content_type);
  const std::string_view v = t;
  if (v == "application/json") return ExtractorKind::Json;
  // The order decides the result: this test and the XML one must precede the general "text/"
  // prefix, which would otherwise claim them as plain text. "text/html; charset=utf-8" is Markup,
  // "text/csv" falls through to PlainText.
  if (v.starts_with("text/html")) return ExtractorKind::Markup;
  if (v == "text/xml" || v == "application/xml") return ExtractorKind::Markup;
  if (v.starts_with("text/")) return ExtractorKind::PlainText;
  if (v == "application/pdf") return ExtractorKind::Pdf;
  if (v == "application/vnd.openxmlformats-officedocument.wordprocessingml.document")
    return ExtractorKind::WordArchive;
  if (v == "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    return ExtractorKind::SheetArchive;
  return ExtractorKind::None;
}

// ---- The extractors --------------------------------------------------------------------------

std::optional<std::string> extract_json_text(std::string_view bytes) {
  Result<JsonValue> doc = parse_json(bytes);
  if (!doc) return std::nullopt;
  std::vector<std::string> strings;
  collect_json_strings(*doc, strings);
  // Besides reporting that there is no text, this keeps the size() - 1 below from wrapping. A
  // document whose only string is empty passes and yields an empty text, not nothing.
  if (strings.empty()) return std::nullopt;
  // One separator fewer than there are strings: "ab" and "c" need 1 + 3 = 4 bytes for "ab c".
  size_t total = strings.size() - 1;
  for (const auto& s : strings) total += s.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < strings.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += strings[i];
  }
  return out;
}

std::string extract_markup_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return strip_markup(bytes);
  return strip_markup(utf8_lossy(bytes));
}

std::optional<std::string> extract_plain_text(std::string_view bytes) {
  // Invalid bytes are refused, not repaired as in the markup path, so binary data labelled as text
  // ends as NoText.
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::optional<std::string> read_zip_entry(std::string_view zip, std::string_view name,
                                          uint64_t limit) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::nullopt;
  if (archive_read_support_format_zip(a.get()) != ARCHIVE_OK) return std::nullopt;
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) return std::nullopt;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    // libarchive's error codes are negative and grow more negative with severity, so a mere
    // warning still lets the entry be used. ARCHIVE_EOF is positive and needs its own test;
    // reaching it means no entry had the name.
    if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) return std::nullopt;
    const char* path = archive_entry_pathname(entry);
    // The first entry with the name wins if there are duplicates. The path can be null, so it is
    // checked before the comparison.
    if (path != nullptr && name == path) break;
  }
  std::string out;
  // Grow with what arrives, not with the size the header claims: a header can lie.
  constexpr size_t kChunk = size_t{1} << 16;
  // Reaching the limit is not a failure: the bytes read so far are returned. With a limit of
  // 100000 the loop asks for 65536 bytes, then 34464. A limit of 0 gives an empty string.
  while (out.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit - out.size()));
    const size_t old = out.size();
    out.resize(old + want);
    const la_ssize_t got = archive_read_data(a.get(), out.data() + old, want);
    // An error part way discards what was already read, so callers do not see the front of a
    // damaged entry as if it were whole.
    if (got < 0) return std::nullopt;
    // A read may deliver less than asked for; this drops the zero-filled tail that the resize
    // above added.
    out.resize(old + static_cast<size_t>(got));
    if (got == 0) break;
  }
  return out;
}

std::optional<std::string> extract_word_text(std::string_view bytes, uint64_t read_limit) {
  std::optional<std::string> xml = read_zip_entry(bytes, "word/document.xml", read_limit);
  if (!xml) return std::nullopt;
  const std::string stripped = extract_markup_text(*xml);
  const std::string_view trimmed = trim_white_space(stripped);
  // `trimmed` points into `stripped`, hence the copy on return.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> extract_sheet_text(std::string_view bytes, uint64_t read_limit) {
  std::optional<std::string> raw = read_zip_entry(bytes, "xl/sharedStrings.xml", read_limit);
  if (!raw) return std::nullopt;
  // `all` and the pieces below are views into this string, so it must outlive the loop.
  const std::string xml = is_valid_utf8(*raw) ? std::move(*raw) : utf8_lossy(*raw);
  const std::string_view all = xml;
  std::string out;
  bool any = false;
  // Pieces between occurrences of "<t"; the text before the first one is a piece too.
  size_t start = 0;
  // For "<si><t>A</t></si><si><t> B </t></si>" the pieces are "<si>", ">A</t></si><si>" and "> B
  // </t></si>". The first has no "</t>" and is skipped, the others give "A" and "B", so the result
  // is "A B". An element without its closing tag, as when the read limit cuts the XML, adds
  // nothing.
  for (;;) {
    const size_t next = all.find("<t", start);
    const std::string_view piece =
        all.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Skips to the end of the opening tag, so attributes such as xml:space do not end up in the
    // text.
    const size_t open = piece.find('>');
    if (open != std::string_view::npos) {
      const std::string_view rest = piece.substr(open + 1);
      const size_t close = rest.find("</t>");
      if (close != std::string_view::npos) {
        const std::string_view text = trim_white_space(rest.substr(0, close));
        if (!text.empty()) {
          if (any) out.push_back(' ');
          out.append(text);
          any = true;
        }
      }
    }
    if (next == std::string_view::npos) break;
    start = next + 2;
  }
  if (!any) return std::nullopt;
  return out;
}

// ---- TextExtractor ---------------------------------------------------------------------------

std::string extract_program_from(std::optional<std::string_view> setting,
                                 const std::filesystem::path& running_program) {
  if (setting && !setting->empty()) return std::string(*setting);
  if (running_program.empty()) return {};
  const std::filesystem::path folder = running_program.parent_path();
  const std::filesystem::path beside = folder / "talvo-extract";
  // Only existence is probed: running the helper (and reporting its failure) is the extractor's.
  auto present = [](const std::filesystem::path& p) {
    const auto r = fs::exists(p);
    // A failed probe counts as absent, so an error moves the search on to the next place.
    return r && *r;
  };
  if (present(beside)) return beside.string();
  // For a program /usr/bin/app the first candidate is /usr/bin/talvo-extract and this one is
  // /usr/libexec/talvo/talvo-extract.
  const std::filesystem::path installed =
      folder.parent_path() / "libexec" / "talvo" / "talvo-extract";
  if (present(installed)) return installed.string();
  return beside.string();
}

std::string default_extract_program() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error_code overload does not throw; an unreadable link leaves an empty path, and then only
  // the setting can name a helper.
  if (ec) self.clear();
  const auto setting = read_env("TALVO_EXTRACT_PROGRAM");
  return extract_program_from(setting ? std::optional<std::string_view>(*setting) : std::nullopt,
                              self);
}

TextExtractorOptions TextExtractorOptions::from_env() {
  TextExtractorOptions o;
  o.max_extract_bytes = fts_max_extract_bytes();
  o.pdf.program = default_extract_program();
  return o;
}

// The limit is computed from options_, not from the moved-from parameter. This relies on options_
// being declared before archive_read_limit_, since members are initialised in declaration order.
TextExtractor::TextExtractor(TextExtractorOptions options)
    : options_(std::move(options)),
      archive_read_limit_(fts_archive_read_limit(options_.max_extract_bytes)) {}

Extraction TextExtractor::extract_pdf(std::string_view bytes) const {
  auto unavailable = [&](const std::string& why) {
    // exchange returns the previous value, so exactly one thread sees false and prints, even when
    // several fail together.
    if (!helper_notice_printed_.exchange(true)) {
      fmt::print(stderr, "[fts] PDF text extraction is unavailable ({}); PDF objects get no text\n",
                 why);
    }
    return Extraction{};
  };
  const PdfHelperOptions& o = options_.pdf;
  if (o.program.empty()) return unavailable("the helper program talvo-extract was not found");

  ChildLimits limits;
  // Saturating sums keep a huge object from wrapping to a tiny limit. With the default 1 GiB base,
  // a 10 MiB object gets 1044 MiB.
  limits.address_space_bytes =
      saturating_add(o.memory_base_bytes, saturating_add(bytes.size(), bytes.size()));
  limits.cpu_seconds = o.cpu_seconds;
  limits.timeout = o.timeout;
  // The text is trimmed, then cut to the extraction limit. Leading white space (the library
  // pads centred lines with blanks) is skipped as it arrives; of the rest, four times the limit
  // is kept, room for the blanks the trim may take off the end, and then the helper is stopped.
  std::string text;
  std::string lead;  // undecided bytes before the first character that is not white space
  bool started = false;
  // Returns true to go on and false to stop the helper. Pieces may split a character, so undecided
  // bytes wait in `lead` until the next piece. Given "  " and then " Hi", the first piece is
  // erased whole, and the second has one blank skipped and starts the text with "Hi".
  auto sink = [&](std::string_view piece) {
    if (!started) {
      lead.append(piece);
      const size_t skip = leading_white_space(lead);
      if (skip == lead.size() || leading_white_space_undecided(lead, skip)) {
        lead.erase(0, skip);
        return true;
      }
      started = true;
      // `piece` now points into `lead`, so `lead` may be released only after the append below.
      piece = std::string_view(lead).substr(skip);
    }
    // Cannot wrap, because each append is capped by `room` and the text so never exceeds the
    // limit.
    const uint64_t room = archive_read_limit_ - text.size();
    text.append(piece.substr(0, static_cast<size_t>(std::min<uint64_t>(room, piece.size()))));
    if (!lead.empty()) lead = std::string();
    return text.size() < archive_read_limit_;
  };
  Result<ChildRun> run = run_child(o.program, {}, bytes, sink, limits);
  // The helper could not be run at all. This gives NoText, unlike the Aborted results below for a
  // helper that ran and ended badly.
  if (!run) {
    const auto* io = run.error().get_if<EngineError::Io>();
    return unavailable(io != nullptr ? io->error.display() : run.error().display());
  }
  switch (run->end) {
    case ChildRun::End::Exited:
      if (run->code == 0) break;
      if (run->code == kHelperUnreadable) return {};
      if (run->code == kHelperOutOfMemory)
        return {ExtractStatus::Aborted, {}, "the PDF helper ran out of memory"};
      return {
          ExtractStatus::Aborted, {}, fmt::format("the PDF helper failed (status {})", run->code)};
    case ChildRun::End::Signalled:
      return {ExtractStatus::Aborted,
              {},
              fmt::format("the PDF helper was ended by signal {}", run->code)};
    case ChildRun::End::TimedOut:
      return {ExtractStatus::Aborted,
              {},
              fmt::format("the PDF helper timed out after {} ms", o.timeout.count())};
    // The sink had enough and stopped the helper, so the text collected is used as after a normal
    // exit.
    case ChildRun::End::OutputFull:
      break;
  }
  if (!started) text = std::move(lead);  // only white space, or a cut sequence at the end
  // The byte cap in the sink can split the last character, so the text is made valid UTF-8 before
  // it is trimmed.
  text = utf8_lossy(text);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  return {ExtractStatus::Text, std::string(trimmed), {}};
}

Extraction TextExtractor::extract(std::string_view content_type, std::string_view bytes) const {
  try {
    std::optional<std::string> text;
    switch (extractor_for(content_type)) {
      case ExtractorKind::None:
        return {};
      case ExtractorKind::Json:
        text = extract_json_text(bytes);
        break;
      case ExtractorKind::Markup:
        text = extract_markup_text(bytes);
        break;
      case ExtractorKind::PlainText:
        text = extract_plain_text(bytes);
        break;
      case ExtractorKind::Pdf: {
        Extraction pdf = extract_pdf(bytes);
        // NoText and Aborted pass through unchanged, keeping the reason; only real text goes on to
        // the common cut.
        if (pdf.status != ExtractStatus::Text) return pdf;
        text = std::move(pdf.text);
        break;
      }
      case ExtractorKind::WordArchive:
        text = extract_word_text(bytes, archive_read_limit_);
        break;
      case ExtractorKind::SheetArchive:
        text = extract_sheet_text(bytes, archive_read_limit_);
        break;
    }
    // An extractor that gave nothing becomes NoText, whereas an engaged but empty string is still
    // reported as Text.
    if (!text) return {};
    utf8_truncate(*text, options_.max_extract_bytes);
    return {ExtractStatus::Text, std::move(*text), {}};
  } catch (const std::exception& e) {
    // Exceptions such as std::bad_alloc from the extractors end here as Aborted, so one object
    // does not take down the calling worker.
    return {ExtractStatus::Aborted, {}, fmt::format("exception: {}", e.what())};
  } catch (...) {
    return {ExtractStatus::Aborted, {}, "unknown exception"};
  }
}

Extraction TextExtractor::extract_object(std::string_view bucket, std::string_view key,
                                         std::string_view content_type,
                                         std::string_view bytes) const {
  Extraction r = extract(content_type, bytes);
  // Aborted covers helper timeouts and signals as well as exceptions, and all print this same
  // line. The specific cause is not printed but stays in `reason` for the caller. NoText is
  // silent.
  if (r.status == ExtractStatus::Aborted) {
    fmt::print(stderr, "[fts] text extractor panicked on {}/{} — skipping\n", bucket, key);
  }
  return r;
}

}  // namespace talvo
