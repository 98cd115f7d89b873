#include "text/fts.h"

#include <fmt/format.h>
#include <libstemmer.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <climits>
#include <mutex>

#include "settings.h"
#include "storage/document.h"
#include "util/pool.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace talvo {

// ---- Lower-casing and folding ----------------------------------------------------------------

namespace {

const icu::Normalizer2* nfc_instance() {
  static const icu::Normalizer2* nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfc;
}

// Full lower-casing with the root locale; ICU applies Final_Sigma from the context.
std::string lower_root(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) return std::string(s);  // beyond ICU's lengths
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// The folded form of the second byte of a two-byte sequence led by 0xC3 (U+00C0..U+00FF), or 0
// when the character stays.
constexpr char fold_c3(unsigned char b) {
  switch (b) {
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3:
    case 0xA4:
    case 0xA5:
      return 'a';
    case 0xA7:
      return 'c';
    case 0xA8:
    case 0xA9:
    case 0xAA:
    case 0xAB:
      return 'e';
    case 0xAC:
    case 0xAD:
    case 0xAE:
    case 0xAF:
      return 'i';
    case 0xB1:
      return 'n';
    case 0xB2:
    case 0xB3:
    case 0xB4:
    case 0xB5:
    case 0xB6:
      return 'o';
    case 0xB9:
    case 0xBA:
    case 0xBB:
    case 0xBC:
      return 'u';
    default:
      return 0;
  }
}

// Applies the folding table to lower-cased, well-formed UTF-8.
std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (i + 1 < n) {
      const unsigned char d = p[i + 1];
      char f = 0;
      if (c == 0xC3)
        f = fold_c3(d);
      else if (c == 0xC4 && d == 0xB1)
        f = 'i';  // U+0131 dotless i
      else if (c == 0xC4 && d == 0x9F)
        f = 'g';  // U+011F
      else if (c == 0xC5 && d == 0x9F)
        f = 's';  // U+015F
      if (f != 0) {
        out.push_back(f);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

namespace {

std::string fold_piece(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // ICU is given well-formed text only.
  std::string work;
  if (!is_valid_utf8(text)) {
    work = utf8_lossy(text);
    text = work;
  }
  // NFC first: decomposed text would otherwise split at every combining accent, and a capital I
  // with a combining dot composes into U+0130, handled next.
  std::string normal;
  const icu::Normalizer2* nfc =
      text.size() <= static_cast<size_t>(INT32_MAX) ? nfc_instance() : nullptr;
  if (nfc != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece sp(text.data(), static_cast<int32_t>(text.size()));
    if (!nfc->isNormalizedUTF8(sp, status) || U_FAILURE(status)) {
      status = U_ZERO_ERROR;
      icu::StringByteSink<std::string> sink(&normal);
      nfc->normalizeUTF8(0, sp, sink, nullptr, status);
      if (U_SUCCESS(status)) text = normal;
    }
  }
  // U+0130 lower-cases to "i" + U+0307, and U+0307 separates tokens: "İstanbul" would index as
  // "stanbul". Take it as a plain "i" instead (the same cased context for Final_Sigma).
  std::string dotless;
  if (text.find("\xC4\xB0") != std::string_view::npos) {
    dotless.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\xC4' && i + 1 < text.size() && text[i + 1] == '\xB0') {
        dotless.push_back('i');
        ++i;
      } else {
        dotless.push_back(text[i]);
      }
    }
    text = dotless;
  }
  return fold(lower_root(text));
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string fts_fold_text(std::string_view text, size_t chunk_bytes) {
  if (text.size() <= chunk_bytes || is_ascii(text)) return fold_piece(text);
  // ICU takes 32-bit lengths, so a long text is folded in pieces of about `chunk_bytes`. A piece
  // ends after ASCII white space, across which neither normalisation nor the Final_Sigma
  // context reaches, so the result is that of one pass; only a run of more than
  // kMaxFoldPiece bytes without white space is cut at a character boundary.
  constexpr size_t kMaxFoldPiece = size_t{256} << 20;
  const size_t chunk = std::max<size_t>(chunk_bytes, 1);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t cut = text.size();
    if (text.size() > chunk) {
      cut = chunk;
      while (cut > 0 && !ascii_space(text[cut - 1])) --cut;
      if (cut == 0) {
        cut = chunk;
        const size_t limit = std::min(text.size(), kMaxFoldPiece);
        while (cut < limit && !ascii_space(text[cut - 1])) ++cut;
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      }
    }
    out += fold_piece(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return out;
}

// ---- Stemming --------------------------------------------------------------------------------

void FtsStemmer::Deleter::operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }

FtsStemmer::FtsStemmer(const char* algorithm) : s_(sb_stemmer_new(algorithm, "UTF_8")) {}

FtsStemmer::~FtsStemmer() = default;

void FtsStemmer::stem(std::string_view word, std::string& out) {
  if (s_ && word.size() <= static_cast<size_t>(INT_MAX)) {
    const sb_symbol* r = sb_stemmer_stem(s_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
    if (r != nullptr) {
      const int len = sb_stemmer_length(s_.get());
      out.assign(reinterpret_cast<const char*>(r), static_cast<size_t>(len));
      return;
    }
  }
  out.assign(word);
}

namespace {

struct Language {
  const char* algorithm;
  std::string_view two;
  std::string_view three;
  std::string_view name;
};

constexpr Language kLanguages[] = {
    {"arabic", "ar", "ara", "arabic"},         {"danish", "da", "dan", "danish"},
    {"dutch", "nl", "nld", "dutch"},           {"finnish", "fi", "fin", "finnish"},
    {"french", "fr", "fra", "french"},         {"german", "de", "ger", "german"},
    {"greek", "el", "ell", "greek"},           {"hungarian", "hu", "hun", "hungarian"},
    {"italian", "it", "ita", "italian"},       {"norwegian", "no", "nor", "norwegian"},
    {"portuguese", "pt", "por", "portuguese"}, {"romanian", "ro", "ron", "romanian"},
    {"russian", "ru", "rus", "russian"},       {"spanish", "es", "spa", "spanish"},
    {"swedish", "sv", "swe", "swedish"},       {"tamil", "ta", "tam", "tamil"},
    {"turkish", "tr", "tur", "turkish"},
};

constexpr const char* kEnglish = "english";

std::once_flag g_stemmer_once;
const char* g_stemmer_language = kEnglish;

}  // namespace

const char* fts_language_from(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return kEnglish;
  const std::string key = lower_root(trim_white_space(*value));
  for (const Language& l : kLanguages)
    if (key == l.two || key == l.three || key == l.name) return l.algorithm;
  return kEnglish;
}

void fts_stemmer_init() {
  std::call_once(g_stemmer_once, [] {
    const auto v = read_env("TALVO_FTS_LANG");
    g_stemmer_language = fts_language_from(v ? std::optional<std::string_view>(*v) : std::nullopt);
  });
}

const char* fts_stemmer_language() {
  fts_stemmer_init();
  return g_stemmer_language;
}

namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Each thread's stemmer with a cache of recent stems: a language's vocabulary is small next to
// the number of tokens, and a hash lookup costs far less than running the algorithm.
class CachedStemmer {
 public:
  void stem(std::string_view word, std::string& out) {
    if (word.size() > kMaxCachedWord) {
      stemmer_.stem(word, out);
      return;
    }
    auto it = cache_.find(word);
    if (it != cache_.end()) {
      out.assign(it->second);
      return;
    }
    stemmer_.stem(word, out);
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_.emplace(std::string(word), out);
  }

 private:
  static constexpr size_t kMaxCachedWord = 48;
  static constexpr size_t kMaxEntries = 1 << 16;
  FtsStemmer stemmer_{fts_stemmer_language()};
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> cache_;
};

CachedStemmer& thread_stemmer() {
  thread_local CachedStemmer stemmer;
  return stemmer;
}

// ---- Stop words and token characters ---------------------------------------------------------

constexpr std::string_view kEnglishStopWords[] = {
    "a",    "an", "and", "are", "as",   "at",  "be",   "but", "by",  "for", "from", "had", "has",
    "have", "he", "her", "his", "if",   "in",  "into", "is",  "it",  "its", "no",   "not", "of",
    "on",   "or", "she", "so",  "that", "the", "this", "to",  "was", "we",  "with", "you",
};

constexpr std::string_view kTurkishStopWords[] = {
    "bir",  "ve",   "bu",   "da",    "de",    "ile",  "mi",  "mu",  "ne",   "o",      "ya",
    "ben",  "sen",  "biz",  "siz",   "ama",   "her",  "ki",  "en",  "var",  "yok",    "olan",
    "gibi", "daha", "icin", "kadar", "sonra", "once", "ise", "hem", "veya", "sadece",
};

// ASCII letters and digits.
constexpr bool kAsciiToken[128] = {
    // 0x00-0x2F
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // 0x30-0x3F: digits
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    // 0x40-0x5F: '@', A-Z, [ \ ] ^ _
    0,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0,
    // 0x60-0x7F: '`', a-z, { | } ~ DEL
    0,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    1,
    0,
    0,
    0,
    0,
    0,
};

bool token_code_point(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

}  // namespace

namespace {

// Every stop word is at most 7 bytes, so a word packs into one integer: its bytes, zero-padded,
// and its length in the top four bits (the eighth byte stays free for it). The packed words sit
// in a small hash table built at compile time; a lookup answers as a scan of both lists would.
constexpr uint64_t pack_word(std::string_view w) {
  uint64_t v = 0;
  for (size_t i = 0; i < w.size(); ++i) v |= uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
  return v ^ (uint64_t{w.size()} << 60);
}

// An open-addressed table of the packed words (256 slots for 70 words: probes stay short).
struct StopWordTable {
  static constexpr size_t kSlots = 256;
  uint64_t slots[kSlots] = {};  // 0: empty (no packed word is 0)
  static constexpr size_t slot_of(uint64_t v) { return (v * 0x9E3779B97F4A7C15ull) >> 56; }
  constexpr void add(std::string_view w) {
    const uint64_t v = pack_word(w);
    size_t i = slot_of(v);
    while (slots[i] != 0 && slots[i] != v) i = (i + 1) % kSlots;
    slots[i] = v;
  }
  constexpr StopWordTable() {
    for (std::string_view w : kEnglishStopWords) add(w);
    for (std::string_view w : kTurkishStopWords) add(w);
  }
  bool contains(uint64_t v) const {
    for (size_t i = slot_of(v);; i = (i + 1) % kSlots) {
      if (slots[i] == v) return true;
      if (slots[i] == 0) return false;
    }
  }
};

constexpr StopWordTable kStopWords;

static_assert([] {
  for (std::string_view w : kEnglishStopWords)
    if (w.size() > 7) return false;
  for (std::string_view w : kTurkishStopWords)
    if (w.size() > 7) return false;
  return true;
}());

}  // namespace

bool fts_is_stop_word(std::string_view token) {
  if (token.size() > 7) return false;
  return kStopWords.contains(pack_word(token));
}

namespace {

// Whether the character at p[i] (i < n) is a token character; `len` gets its byte length.
bool token_char_at(const uint8_t* p, size_t i, size_t n, size_t& len) {
  const uint8_t c = p[i];
  if (c < 0x80) {
    len = 1;
    return kAsciiToken[c];
  }
  // Decode from a window of at most four bytes: ICU's offsets are 32-bit, texts may be longer.
  const auto window = static_cast<int32_t>(std::min<size_t>(n - i, 4));
  int32_t j = 0;
  UChar32 cp;
  U8_NEXT(p + i, j, window, cp);
  len = static_cast<size_t>(j);
  return token_code_point(cp);
}

}  // namespace

bool FtsTokenIterator::next(std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(text_.data());
  const size_t n = text_.size();
  size_t i = pos_;
  while (i < n) {
    size_t len = 0;
    if (!token_char_at(p, i, n, len)) {
      i += len;
      continue;
    }
    const size_t start = i;
    i += len;
    while (i < n && token_char_at(p, i, n, len)) i += len;
    const std::string_view token = text_.substr(start, i - start);
    if (token.size() < 2 || fts_is_stop_word(token)) continue;
    thread_stemmer().stem(token, out);
    if (out.size() > kMaxTermBytes) continue;
    pos_ = i;
    return true;
  }
  pos_ = n;
  return false;
}

std::vector<std::string> fts_tokenize(std::string_view text) {
  std::vector<std::string> terms;
  fts_tokenize_each(text, [&terms](std::string_view t) { terms.emplace_back(t); });
  return terms;
}

// ---- Settings --------------------------------------------------------------------------------

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_float_setting(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) return negative ? -kInf : kInf;
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] [(e|E) [sign] digits], at least one mantissa digit.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  const size_t int_end = i;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exp_negative = body[i] == '-';
      ++i;
    }
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) {
      if (exponent < 1000000000) exponent = exponent * 10 + (body[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0.0;
  const auto r =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the float range: the decimal magnitude decides between infinity and zero.
    int64_t magnitude = 0;
    size_t k = 0;
    while (k < int_end && body[k] == '0') ++k;
    if (k < int_end) {
      magnitude = static_cast<int64_t>(int_end - k) - 1;
    } else {
      size_t f = int_end + 1;
      while (f < mantissa_end && body[f] == '0') ++f;
      magnitude = -static_cast<int64_t>(f - int_end);
    }
    value = magnitude + exponent < 0 ? 0.0 : kInf;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

double fts_k1_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultFtsK1;
  auto v = parse_float_setting(*value);
  if (!v || !std::isfinite(*v) || !(*v > 0.0)) return kDefaultFtsK1;
  return *v;
}

double fts_b_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultFtsB;
  auto v = parse_float_setting(*value);
  if (!v || !(*v >= 0.0 && *v <= 1.0)) return kDefaultFtsB;
  return *v;
}

uint64_t fts_score_cap_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultFtsScoreCap;
  auto v = parse_unsigned(*value);
  if (!v) return kDefaultFtsScoreCap;
  return *v == 0 ? std::numeric_limits<uint64_t>::max() : *v;
}

namespace {
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

double fts_env_k1() {
  static const double v = fts_k1_from(view_of(read_env("TALVO_FTS_K1")));
  return v;
}

double fts_env_b() {
  static const double v = fts_b_from(view_of(read_env("TALVO_FTS_B")));
  return v;
}

uint64_t fts_env_score_cap() {
  static const uint64_t v = fts_score_cap_from(view_of(read_env("TALVO_FTS_SCORE_CAP")));
  return v;
}

// ---- Ranking ---------------------------------------------------------------------------------

std::vector<std::pair<uint64_t, double>> bm25_ranked(const Bm25ScoreMap& scores) {
  std::vector<std::pair<uint64_t, double>> out(scores.begin(), scores.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const bool an = std::isnan(a.second), bn = std::isnan(b.second);
    if (an != bn) return bn;  // numbers before not-a-number
    if (!an && a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

// ---- Collection text index --------------------------------------------------------------------

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Appends the strings a field path gives: objects are walked by member name (never into arrays);
// at the end a string gives itself and an array its string elements.
void collect_path_strings(const JsonValue& doc, std::string_view path, std::string& joined,
                          bool& any) {
  const JsonValue* v = &doc;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view part =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!v->is_object()) return;
    v = v->as_object().find(part);
    if (v == nullptr) return;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto append = [&](const std::string& s) {
    if (any) joined.push_back(' ');
    joined += s;
    any = true;
  };
  if (v->is_string()) {
    append(v->as_string());
  } else if (v->is_array()) {
    for (const JsonValue& e : v->as_array())
      if (e.is_string()) append(e.as_string());
  }
}

}  // namespace

TextIndex::TextIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}

void TextIndex::set_file(fs::Path path, EncryptionKeyPtr key) {
  path_ = std::move(path);
  key_ = std::move(key);
}

const TextIndex::DeltaTerm* TextIndex::delta_term(std::string_view term) const {
  const TermMap& shard = delta_terms_[term_shard(TermHash{}(term))];
  auto it = shard.find(term);
  return it == shard.end() ? nullptr : it->second.get();
}

template <class EachTerm>
void TextIndex::add_postings(uint64_t id, EachTerm&& each_term) {
  // The document's postings are appended as its terms come: the id has no posting anywhere (it
  // was just removed), so a term whose last posting is this id has been seen in this document.
  DeltaDoc entry;
  uint64_t length = 0;
  each_term([&](std::string_view t) {
    ++length;
    TermMap& shard = terms_of(t);
    auto it = shard.find(t);
    if (it == shard.end()) {
      auto owned = std::make_unique<DeltaTerm>();
      owned->text.assign(t);
      const std::string_view key = owned->text;
      it = shard.emplace(key, std::move(owned)).first;
    }
    DeltaTerm* term = it->second.get();
    if (!term->postings.empty() && term->postings.back().id == id) {
      uint32_t& tf = term->postings.back().tf;
      if (tf != std::numeric_limits<uint32_t>::max()) ++tf;
    } else {
      term->postings.push_back({id, 1});
      entry.terms.push_back(term);
    }
  });
  if (length == 0) return;
  entry.length = length > std::numeric_limits<uint32_t>::max()
                     ? std::numeric_limits<uint32_t>::max()
                     : static_cast<uint32_t>(length);
  delta_tokens_ = sat_add(delta_tokens_, entry.length);
  delta_docs_.emplace(id, std::move(entry));
}

void TextIndex::index_document(uint64_t id, const JsonValue& doc) {
  remove_doc(id);
  std::string joined;
  bool any = false;
  for (const std::string& path : fields_) collect_path_strings(doc, path, joined, any);
  if (!any) return;
  add_postings(id, [&](auto&& visit) { fts_tokenize_each(joined, visit); });
}

void TextIndex::find_terms(uint64_t id, const JsonValue& doc, DocumentTerms& out) const {
  out.id = id;
  out.any = false;
  out.length = 0;
  out.text.clear();
  out.ends.clear();
  out.count.clear();
  out.hash.clear();
  std::string joined;
  for (const std::string& path : fields_) collect_path_strings(doc, path, joined, out.any);
  if (!out.any) return;
  // Repeats are counted here, on the caller's thread, so that adding the document to the index
  // looks each distinct term up once: an open-addressing table of positions + 1 in `ends`.
  static thread_local std::vector<uint32_t> slots;
  slots.assign(64, 0);
  size_t used = 0;
  auto term_at = [&](uint32_t i) {
    const uint32_t begin = i == 0 ? 0 : out.ends[i - 1];
    return std::string_view(out.text).substr(begin, out.ends[i] - begin);
  };
  fts_tokenize_each(joined, [&](std::string_view t) {
    ++out.length;
    if (2 * (used + 1) > slots.size()) {
      std::vector<uint32_t> grown(slots.size() * 2, 0);
      for (uint32_t i = 0; i < out.ends.size(); ++i) {
        size_t at = out.hash[i] & (grown.size() - 1);
        while (grown[at] != 0) at = (at + 1) & (grown.size() - 1);
        grown[at] = i + 1;
      }
      slots.swap(grown);
    }
    const size_t mask = slots.size() - 1;
    const size_t h = TermHash{}(t);
    size_t at = h & mask;
    while (slots[at] != 0) {
      const uint32_t i = slots[at] - 1;
      if (term_at(i) == t) {
        if (out.count[i] != std::numeric_limits<uint32_t>::max()) ++out.count[i];
        return;
      }
      at = (at + 1) & mask;
    }
    out.text.append(t);
    out.ends.push_back(static_cast<uint32_t>(out.text.size()));
    out.count.push_back(1);
    out.hash.push_back(h);
    slots[at] = static_cast<uint32_t>(out.ends.size());
    ++used;
  });
  if (slots.capacity() > (1u << 16)) std::vector<uint32_t>().swap(slots);
}

void TextIndex::index_terms(const DocumentTerms& terms) {
  remove_doc(terms.id);
  if (!terms.any || terms.length == 0) return;
  DeltaDoc entry;
  entry.terms.reserve(terms.ends.size());
  uint32_t begin = 0;
  for (size_t i = 0; i < terms.ends.size(); ++i) {
    const std::string_view t = std::string_view(terms.text).substr(begin, terms.ends[i] - begin);
    begin = terms.ends[i];
    TermMap& shard = delta_terms_[term_shard(terms.hash[i])];
    auto it = shard.find(t);
    if (it == shard.end()) {
      auto owned = std::make_unique<DeltaTerm>();
      owned->text.assign(t);
      const std::string_view key = owned->text;
      it = shard.emplace(key, std::move(owned)).first;
    }
    DeltaTerm* term = it->second.get();
    term->postings.push_back({terms.id, terms.count[i]});
    entry.terms.push_back(term);
  }
  entry.length = terms.length > std::numeric_limits<uint32_t>::max()
                     ? std::numeric_limits<uint32_t>::max()
                     : static_cast<uint32_t>(terms.length);
  delta_tokens_ = sat_add(delta_tokens_, entry.length);
  delta_docs_.emplace(terms.id, std::move(entry));
}

void TextIndex::index_terms(std::span<const DocumentTerms> docs) {
  std::vector<uint64_t> ids;
  ids.reserve(docs.size());
  for (const DocumentTerms& d : docs) ids.push_back(d.id);
  std::sort(ids.begin(), ids.end());
  if (docs.size() < 2 || std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    for (const DocumentTerms& d : docs) index_terms(d);
    return;
  }
  // No document of the batch posts under another's id, so every earlier entry can go first.
  for (const DocumentTerms& d : docs) remove_doc(d.id);
  std::vector<DeltaDoc> entries(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) entries[i].terms.resize(docs[i].ends.size());
  (void)for_each_index(kTermShards, true, [&](size_t shard_no) -> Result<void> {
    TermMap& shard = delta_terms_[shard_no];
    for (size_t i = 0; i < docs.size(); ++i) {
      const DocumentTerms& d = docs[i];
      if (!d.any || d.length == 0) continue;
      uint32_t begin = 0;
      for (size_t k = 0; k < d.ends.size(); ++k) {
        const uint32_t end = d.ends[k];
        if (term_shard(d.hash[k]) != shard_no) {
          begin = end;
          continue;
        }
        const std::string_view t = std::string_view(d.text).substr(begin, end - begin);
        begin = end;
        auto it = shard.find(t);
        if (it == shard.end()) {
          auto owned = std::make_unique<DeltaTerm>();
          owned->text.assign(t);
          const std::string_view key = owned->text;
          it = shard.emplace(key, std::move(owned)).first;
        }
        it->second->postings.push_back({d.id, d.count[k]});
        entries[i].terms[k] = it->second.get();
      }
    }
    return {};
  });
  for (size_t i = 0; i < docs.size(); ++i) {
    const DocumentTerms& d = docs[i];
    if (!d.any || d.length == 0) continue;
    entries[i].length = d.length > std::numeric_limits<uint32_t>::max()
                            ? std::numeric_limits<uint32_t>::max()
                            : static_cast<uint32_t>(d.length);
    delta_tokens_ = sat_add(delta_tokens_, entries[i].length);
    delta_docs_.emplace(d.id, std::move(entries[i]));
  }
}

void TextIndex::remove_doc(uint64_t id) {
  if (base_ && !tombstones_.contains(id)) {
    if (auto len = base_->doc_len(id)) {
      tombstones_.insert(id);
      tombstoned_tokens_ = sat_add(tombstoned_tokens_, *len);
    }
  }
  auto doc = delta_docs_.find(id);
  if (doc == delta_docs_.end()) return;
  delta_tokens_ = sat_sub(delta_tokens_, doc->second.length);
  for (DeltaTerm* term : doc->second.terms) {
    std::erase_if(term->postings, [id](const TextPosting& p) { return p.id == id; });
    if (term->postings.empty()) {
      TermMap& shard = terms_of(term->text);
      auto it = shard.find(std::string_view(term->text));
      if (it != shard.end()) shard.erase(it);
    }
  }
  delta_docs_.erase(doc);
}

uint64_t TextIndex::doc_freq(std::string_view term) const {
  uint64_t df = 0;
  if (const DeltaTerm* t = delta_term(term)) df = t->postings.size();
  if (base_) {
    if (auto row = base_->find_term(term)) df = sat_add(df, row->count);
  }
  return df;
}

uint64_t TextIndex::live_doc_count() const {
  uint64_t n = delta_docs_.size();
  if (base_) n = sat_add(n, sat_sub(base_->doc_count(), tombstones_.size()));
  return n;
}

uint64_t TextIndex::live_token_count() const {
  uint64_t n = delta_tokens_;
  if (base_) n = sat_add(n, sat_sub(base_->token_total(), tombstoned_tokens_));
  return n;
}

std::vector<TextPosting> TextIndex::merged_postings(
    std::string_view term, const std::optional<MmapTextIndex::TermRow>& base_row) const {
  std::vector<TextPosting> out;
  const DeltaTerm* delta = delta_term(term);
  out.reserve((base_row ? base_row->count : 0) + (delta ? delta->postings.size() : 0));
  if (base_ && base_row) {
    base_->for_each_posting(*base_row, [&](TextPosting p) {
      if (!tombstones_.contains(p.id)) out.push_back(p);
    });
  }
  if (delta) out.insert(out.end(), delta->postings.begin(), delta->postings.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const TextPosting& a, const TextPosting& b) { return a.id < b.id; });
  return out;
}

void TextIndex::sort_terms_by_df(std::vector<std::string>& terms) const {
  bm25_sort_terms_by_df(terms, *this);
}

std::vector<std::pair<uint64_t, double>> TextIndex::rank(std::string_view query, uint64_t limit,
                                                         const Bm25Settings& settings) const {
  return bm25_rank(*this, query, limit, settings);
}

Result<void> TextIndex::save() {
  if (!path_) return {};
  if (base_ && delta_docs_.empty() && tombstones_.empty()) {
    auto exists = fs::exists(*path_);
    if (exists && *exists) return {};
  }
  const uint64_t base_docs = base_ ? sat_sub(base_->doc_count(), tombstones_.size()) : 0;
  const uint64_t doc_count = sat_add(delta_docs_.size(), base_docs);
  auto writer = TextIndexWriter::create(*path_, fields_, live_token_count(), doc_count, key_.get());
  if (!writer) return fail(writer.error());

  // Doc table: the delta's rows merged into the base's live rows, by id.
  std::vector<std::pair<uint64_t, uint32_t>> delta_rows;
  delta_rows.reserve(delta_docs_.size());
  for (const auto& [id, doc] : delta_docs_) delta_rows.emplace_back(id, doc.length);
  std::sort(delta_rows.begin(), delta_rows.end());
  size_t d = 0;
  const uint32_t base_rows = base_ ? base_->doc_count() : 0;
  for (uint32_t i = 0; i < base_rows; ++i) {
    const auto row = base_->doc_at(i);
    if (tombstones_.contains(row.id)) continue;
    for (; d < delta_rows.size() && delta_rows[d].first < row.id; ++d)
      if (auto r = writer->push_doc(delta_rows[d].first, delta_rows[d].second); !r)
        return fail(r.error());
    if (auto r = writer->push_doc(row.id, row.length); !r) return fail(r.error());
  }
  for (; d < delta_rows.size(); ++d)
    if (auto r = writer->push_doc(delta_rows[d].first, delta_rows[d].second); !r)
      return fail(r.error());

  // Term table: the delta's terms merged into the base's, bytewise; base term bytes are carried
  // as they are.
  std::vector<std::string_view> delta_terms;
  for (const TermMap& shard : delta_terms_)
    for (const auto& [term, entry] : shard) delta_terms.push_back(term);
  std::sort(delta_terms.begin(), delta_terms.end());
  auto push = [&](std::string_view term,
                  const std::optional<MmapTextIndex::TermRow>& row) -> Result<void> {
    const std::vector<TextPosting> postings = merged_postings(term, row);
    if (postings.empty()) return {};
    return writer->push_term(term, postings);
  };
  size_t t = 0;
  const uint32_t base_terms = base_ ? base_->term_count() : 0;
  for (uint32_t i = 0; i < base_terms; ++i) {
    const auto row = base_->term_at(i);
    for (; t < delta_terms.size() && delta_terms[t] < row.term; ++t)
      if (auto r = push(delta_terms[t], std::nullopt); !r) return fail(r.error());
    if (t < delta_terms.size() && delta_terms[t] == row.term) ++t;  // merged with the base row
    if (auto r = push(row.term, row); !r) return fail(r.error());
  }
  for (; t < delta_terms.size(); ++t)
    if (auto r = push(delta_terms[t], std::nullopt); !r) return fail(r.error());

  auto bytes = writer->finish();
  if (!bytes) return fail(bytes.error());
  auto next = MmapTextIndex::from_bytes(std::move(*bytes));
  if (!next) return fail(next.error());
  base_ = std::move(*next);
  for (TermMap& shard : delta_terms_) shard.clear();
  delta_docs_.clear();
  tombstones_.clear();
  delta_tokens_ = 0;
  tombstoned_tokens_ = 0;
  return {};
}

std::vector<TextPosting> TextIndex::delta_postings(std::string_view term) const {
  const DeltaTerm* t = delta_term(term);
  return t ? t->postings : std::vector<TextPosting>{};
}

std::optional<uint32_t> TextIndex::delta_length(uint64_t id) const {
  auto it = delta_docs_.find(id);
  if (it == delta_docs_.end()) return std::nullopt;
  return it->second.length;
}

void TextIndex::rebuild_text_doc(bool disk_first, std::string_view stored, uint64_t save_every) {
  auto doc = decode_document(stored);
  if (!doc || !doc->is_object()) return;
  const JsonValue* id_value = doc->as_object().find("_id");
  if (id_value == nullptr || !id_value->is_number()) return;
  const auto id = parse_unsigned(id_value->number_text());
  if (!id) return;
  index_document(*id, *doc);
  if (disk_first && delta_docs_.size() >= save_every) (void)save();
}

TextIndex TextIndex::load_or_rebuild(const fs::Path& dir, std::string_view collection,
                                     bool disk_first, const SnapshotExpectation& expect,
                                     const StoredDocumentWalk& walk,
                                     std::span<const std::string> catalogue_fields,
                                     EncryptionKeyPtr key, uint64_t save_every) {
  const std::optional<fs::Path> path = collection_file_path(dir, collection, "mtidx");
  if (disk_first && expect.trusts_saved_indexes() && path) {
    auto base = MmapTextIndex::open(*path, key.get());
    if (base) {
      TextIndex index(base->fields());
      index.base_ = std::move(*base);
      index.set_file(*path, std::move(key));
      return index;
    }
    report_index_file_refused(*path, base.error());
  }
  TextIndex index(std::vector<std::string>(catalogue_fields.begin(), catalogue_fields.end()));
  if (disk_first && path) index.set_file(*path, key);
  if (walk) {
    walk([&](std::string_view stored) { index.rebuild_text_doc(disk_first, stored, save_every); });
  }
  if (disk_first) (void)index.save();
  return index;
}

const IndexInfo* find_text_index_info(std::span<const IndexInfo> catalogue) {
  for (const IndexInfo& info : catalogue)
    if (info.index_type == "text") return &info;
  return nullptr;
}

// ---- Blob search index --------------------------------------------------------------------------

std::string blob_document_key(std::string_view bucket, std::string_view key) {
  std::string k;
  k.reserve(bucket.size() + 1 + key.size());
  k.append(bucket);
  k.push_back('\t');
  k.append(key);
  return k;
}

// ---- The legacy JSON form ----

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool read_u32(TypedJsonReader& r, uint32_t& out) {
  uint64_t v = 0;
  if (!r.read_unsigned(kU32Max, "u32", v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

bool read_posting(TypedJsonReader& r, Posting& p) {
  bool has_doc = false, has_frequency = false;
  if (!r.object("struct Posting", [&](const std::string& name) {
        if (name == "doc_id") return r.seen(has_doc, name) && r.read_string(p.doc_id);
        if (name == "frequency") return r.seen(has_frequency, name) && read_u32(r, p.frequency);
        r.skip_value();
        return true;
      }))
    return false;
  if (!has_doc) return r.missing("doc_id");
  if (!has_frequency) return r.missing("frequency");
  return true;
}

bool read_doc_info(TypedJsonReader& r, DocInfo& d) {
  bool has_bucket = false, has_key = false, has_total = false, has_bytes = false, has_terms = false;
  if (!r.object("struct DocInfo", [&](const std::string& name) {
        if (name == "bucket") return r.seen(has_bucket, name) && r.read_string(d.bucket);
        if (name == "key") return r.seen(has_key, name) && r.read_string(d.key);
        if (name == "total_terms") return r.seen(has_total, name) && read_u32(r, d.total_terms);
        if (name == "text_bytes")
          return r.seen(has_bytes, name) && r.read_unsigned(kU64Max, "u64", d.text_bytes);
        if (name == "terms") {
          if (!r.seen(has_terms, name)) return false;
          return r.array("a sequence", [&](size_t) {
            d.terms.emplace_back();
            return r.read_string(d.terms.back());
          });
        }
        r.skip_value();
        return true;
      }))
    return false;
  if (!has_bucket) return r.missing("bucket");
  if (!has_key) return r.missing("key");
  if (!has_total) return r.missing("total_terms");
  return true;
}

}  // namespace

std::expected<IndexData, JsonError> parse_index_data(std::string_view text) {
  IndexData data;
  auto ok = read_typed_json(text, [&](TypedJsonReader& r) {
    bool has_postings = false, has_docs = false, has_total = false;
    if (!r.object("struct IndexData", [&](const std::string& name) {
          if (name == "postings") {
            if (!r.seen(has_postings, name)) return false;
            return r.object("a map", [&](const std::string& term) {
              std::vector<Posting> list;
              if (!r.array("a sequence", [&](size_t) {
                    list.emplace_back();
                    return read_posting(r, list.back());
                  }))
                return false;
              data.postings.insert_or_assign(term, std::move(list));
              return true;
            });
          }
          if (name == "docs") {
            if (!r.seen(has_docs, name)) return false;
            return r.object("a map", [&](const std::string& doc_key) {
              DocInfo info;
              if (!read_doc_info(r, info)) return false;
              data.docs.insert_or_assign(doc_key, std::move(info));
              return true;
            });
          }
          if (name == "total_term_count")
            return r.seen(has_total, name) &&
                   r.read_unsigned(kU64Max, "u64", data.total_term_count);
          r.skip_value();
          return true;
        }))
      return false;
    if (!has_postings) return r.missing("postings");
    if (!has_docs) return r.missing("docs");
    return true;
  });
  if (!ok) return std::unexpected(ok.error());
  return data;
}

// ---- The index ----

namespace {

// Flush failures are I/O errors; a sealing failure is reported as one too.
EngineError as_io(EngineError e) {
  if (e.is<EngineError::Io>()) return e;
  return EngineError::io_other(e.display());
}

}  // namespace

BlobTextIndex::BlobTextIndex(std::optional<MmapBlobIndex> base, fs::Path legacy_path, fs::Path path,
                             IndexData delta, EncryptionKeyPtr key)
    : base_(std::move(base)),
      legacy_path_(std::move(legacy_path)),
      path_(std::move(path)),
      delta_(std::move(delta)),
      key_(std::move(key)) {
  if (delta_.total_term_count == 0 && !delta_.docs.empty()) {
    for (const auto& [k, info] : delta_.docs)
      delta_.total_term_count = sat_add(delta_.total_term_count, info.total_terms);
  }
}

uint64_t BlobTextIndex::doc_freq(std::string_view term) const {
  uint64_t df = 0;
  if (auto it = delta_.postings.find(term); it != delta_.postings.end()) df = it->second.size();
  if (base_) {
    if (auto row = base_->find_term(term)) df = sat_add(df, row->count);
  }
  return df;
}

uint64_t BlobTextIndex::live_doc_count() const {
  uint64_t n = delta_.docs.size();
  if (base_) n = sat_add(n, sat_sub(base_->doc_count(), deleted_.size()));
  return n;
}

uint64_t BlobTextIndex::live_token_count() const {
  const uint64_t base = base_ ? sat_sub(base_->token_total(), deleted_tokens_) : 0;
  return sat_add(base, delta_.total_term_count);
}

void BlobTextIndex::remove_delta_doc(std::string_view doc_key) {
  auto doc = delta_.docs.find(doc_key);
  if (doc == delta_.docs.end()) return;
  auto drop_from = [&](auto it) {
    std::erase_if(it->second, [&](const Posting& p) { return p.doc_id == doc_key; });
    if (it->second.empty()) delta_.postings.erase(it);
  };
  if (!doc->second.terms.empty()) {
    for (const std::string& term : doc->second.terms)
      if (auto it = delta_.postings.find(term); it != delta_.postings.end()) drop_from(it);
  } else if (doc->second.total_terms != 0) {
    // An entry of the JSON form written without its term list: every term is visited.
    for (auto it = delta_.postings.begin(); it != delta_.postings.end();) {
      std::erase_if(it->second, [&](const Posting& p) { return p.doc_id == doc_key; });
      it = it->second.empty() ? delta_.postings.erase(it) : std::next(it);
    }
  }
}

void BlobTextIndex::mark_base_deleted(std::string_view bucket, std::string_view key) {
  if (!base_) return;
  const auto i = base_->find_doc(bucket, key);
  if (!i) return;
  if (!deleted_.insert(*i).second) return;
  if (const auto row = base_->doc_at(*i))
    deleted_tokens_ = sat_add(deleted_tokens_, row->token_length);
}

Result<void> BlobTextIndex::after_change() {
  dirty_ = true;
  if (deferred_) return {};
  if (auto r = flush(); !r) return r;
  dirty_ = false;
  return {};
}

Result<void> BlobTextIndex::index_document(std::string_view bucket, std::string_view key,
                                           std::string_view text) {
  const std::string k = blob_document_key(bucket, key);
  remove_delta_doc(k);
  mark_base_deleted(bucket, key);
  const std::vector<std::string> terms = fts_tokenize(text);
  const uint32_t n =
      terms.size() > kU32Max ? static_cast<uint32_t>(kU32Max) : static_cast<uint32_t>(terms.size());
  auto old = delta_.docs.find(k);
  if (n == 0) {
    if (old != delta_.docs.end()) {
      delta_.total_term_count = sat_sub(delta_.total_term_count, old->second.total_terms);
      delta_.docs.erase(old);
    }
    return after_change();
  }
  std::unordered_map<std::string_view, uint32_t> tf;
  std::vector<std::string_view> distinct;
  for (const std::string& t : terms) {
    auto [it, fresh] = tf.try_emplace(t, 0);
    if (fresh) distinct.push_back(t);
    if (it->second != kU32Max) ++it->second;
  }
  DocInfo info;
  info.bucket.assign(bucket);
  info.key.assign(key);
  info.total_terms = n;
  info.text_bytes = text.size();
  info.terms.reserve(distinct.size());
  for (std::string_view t : distinct) {
    auto it = delta_.postings.find(t);
    if (it == delta_.postings.end())
      it = delta_.postings.emplace(std::string(t), std::vector<Posting>{}).first;
    it->second.push_back(Posting{k, tf[t]});
    info.terms.emplace_back(t);
  }
  if (old != delta_.docs.end())
    delta_.total_term_count = sat_sub(delta_.total_term_count, old->second.total_terms);
  delta_.total_term_count = sat_add(delta_.total_term_count, n);
  delta_.docs.insert_or_assign(k, std::move(info));
  return after_change();
}

Result<void> BlobTextIndex::remove_document(std::string_view bucket, std::string_view key) {
  const std::string k = blob_document_key(bucket, key);
  remove_delta_doc(k);
  mark_base_deleted(bucket, key);
  if (auto it = delta_.docs.find(k); it != delta_.docs.end()) {
    delta_.total_term_count = sat_sub(delta_.total_term_count, it->second.total_terms);
    delta_.docs.erase(it);
  }
  return after_change();
}

Result<void> BlobTextIndex::flush() {
  if (auto r = write_file(); !r) return fail(as_io(r.error()));
  return {};
}

Result<void> BlobTextIndex::write_file() {
  if (base_ && delta_.docs.empty() && deleted_.empty()) {
    auto exists = fs::exists(path_);
    if (exists && *exists) return {};
  }
  constexpr uint32_t kNotCarried = std::numeric_limits<uint32_t>::max();
  const uint32_t base_rows = base_ ? base_->doc_count() : 0;
  // Base rows carried over: live and readable (a row whose strings lie outside the file cannot
  // be written again and is dropped).
  std::vector<uint32_t> remap(base_rows, kNotCarried);
  uint64_t carried = 0;
  for (uint32_t i = 0; i < base_rows; ++i)
    if (!deleted_.contains(i) && base_->doc_at(i)) remap[i] = 0, ++carried;
  const uint64_t doc_count = sat_add(delta_.docs.size(), carried);
  if (doc_count > kU32Max)
    return fail(EngineError::io_invalid_data(
        fmt::format("too many documents for the blob search index: {}", doc_count)));
  auto writer = BlobIndexWriter::create(path_, live_token_count(), doc_count, key_.get());
  if (!writer) return fail(writer.error());

  // Doc rows: the delta's documents by (bucket, key) merged into the base's live rows; on equal
  // keys the base row goes first.
  std::vector<std::pair<const std::string*, const DocInfo*>> docs;
  docs.reserve(delta_.docs.size());
  for (const auto& [k, info] : delta_.docs) docs.emplace_back(&k, &info);
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) {
    return compare_bucket_key(a.second->bucket, a.second->key, b.second->bucket, b.second->key) < 0;
  });
  std::unordered_map<std::string_view, uint32_t> delta_index;
  delta_index.reserve(docs.size());
  size_t d = 0;
  auto push_delta = [&]() -> Result<void> {
    const DocInfo& info = *docs[d].second;
    auto idx = writer->push_doc(info.bucket, info.key, info.total_terms, info.text_bytes);
    if (!idx) return fail(idx.error());
    delta_index.emplace(*docs[d].first, *idx);
    ++d;
    return {};
  };
  for (uint32_t i = 0; i < base_rows; ++i) {
    if (remap[i] == kNotCarried) continue;
    const auto row = base_->doc_at(i);
    while (d < docs.size() && compare_bucket_key(docs[d].second->bucket, docs[d].second->key,
                                                 row->bucket, row->key) < 0)
      if (auto r = push_delta(); !r) return r;
    auto idx = writer->push_doc(row->bucket, row->key, row->token_length, row->text_bytes);
    if (!idx) return fail(idx.error());
    remap[i] = *idx;
  }
  while (d < docs.size())
    if (auto r = push_delta(); !r) return r;

  // Terms: the delta's merged into the base's in byte order; base term bytes are carried as
  // they are. Postings are renumbered through the remap table and the delta's index map.
  std::vector<std::string_view> delta_terms;
  delta_terms.reserve(delta_.postings.size());
  for (const auto& [term, list] : delta_.postings) delta_terms.push_back(term);
  std::sort(delta_terms.begin(), delta_terms.end());
  std::vector<BlobFilePosting> merged;
  auto push_term = [&](std::string_view term,
                       const std::optional<MmapBlobIndex::TermRow>& row) -> Result<void> {
    merged.clear();
    if (row) {
      base_->for_each_posting(*row, [&](BlobFilePosting p) {
        if (p.doc < base_rows && remap[p.doc] != kNotCarried)
          merged.push_back({remap[p.doc], p.tf});
      });
    }
    if (auto it = delta_.postings.find(term); it != delta_.postings.end()) {
      for (const Posting& p : it->second)
        if (auto idx = delta_index.find(p.doc_id); idx != delta_index.end())
          merged.push_back({idx->second, p.frequency});
    }
    if (merged.empty()) return {};
    std::stable_sort(
        merged.begin(), merged.end(),
        [](const BlobFilePosting& a, const BlobFilePosting& b) { return a.doc < b.doc; });
    return writer->push_term(term, merged);
  };
  size_t t = 0;
  const uint32_t base_terms = base_ ? base_->term_count() : 0;
  for (uint32_t i = 0; i < base_terms; ++i) {
    const auto row = base_->term_at(i);
    if (!row) continue;  // a row outside the file: its postings cannot be read
    while (t < delta_terms.size() && delta_terms[t] < row->term)
      if (auto r = push_term(delta_terms[t++], std::nullopt); !r) return r;
    if (t < delta_terms.size() && delta_terms[t] == row->term) ++t;
    if (auto r = push_term(row->term, row); !r) return r;
  }
  while (t < delta_terms.size())
    if (auto r = push_term(delta_terms[t++], std::nullopt); !r) return r;

  auto bytes = writer->finish();
  if (!bytes) return fail(bytes.error());
  auto next = MmapBlobIndex::from_bytes(std::move(*bytes));
  if (!next) return fail(next.error());
  base_ = std::move(*next);
  delta_ = IndexData{};
  deleted_.clear();
  deleted_tokens_ = 0;
  return {};
}

}  // namespace talvo
