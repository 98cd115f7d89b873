#include "text/fts.h"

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

}  // namespace talvo
