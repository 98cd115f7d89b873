// Storage options: the TALVO_ defaults, the ".bopts" file and the choice made at open.
#include <charconv>
#include <cmath>
#include <string>

#include "collection/record_store.h"
#include "settings.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/typed_json.h"

namespace talvo {

namespace {

constexpr uint64_t kDefaultCompactMinBytes = 4194304;
constexpr double kDefaultCompactDeadRatio = 0.5;

// A plain range test, so the result does not depend on the locale and a char with a negative value
// is simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point text: optional sign, digits with an optional point and fraction (at
// least one digit in all), optional exponent; nothing else.
bool is_decimal_float_text(std::string_view s) {
  // i moves over the text one part at a time and digits counts both sides of the point together,
  // so "1." and ".5" pass while "." fails at the digit check. For "5e-1", digits is 1, exp_digits
  // is 1 and i ends at 4, the size of the text.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Anything left over, such as a trailing space or a unit, makes the whole text invalid.
  return i == s.size();
}

}  // namespace

// Only "0", "off" and "false", in any letter case, turn the setting off. An unset variable and any
// other text, the empty one included, leave it on.
bool storage_default_on_from(std::optional<std::string_view> value) {
  if (!value) return true;
  return !(ascii_iequals(*value, "0") || ascii_iequals(*value, "off") ||
           ascii_iequals(*value, "false"));
}

// Compression is off unless asked for, and the second variable wins: with both flags set, on &&
// !off gives false.
bool storage_compress_from(std::optional<std::string_view> compressed,
                           std::optional<std::string_view> uncompressed) {
  const bool on = compressed && parse_flag(*compressed);
  const bool off = uncompressed && parse_flag(*uncompressed);
  return on && !off;
}

// A text that parse_unsigned does not accept counts as unset and gives the default.
uint64_t storage_compact_min_bytes_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultCompactMinBytes;
  return parse_unsigned(*value).value_or(kDefaultCompactMinBytes);
}

double storage_compact_dead_ratio_from(std::optional<std::string_view> value) {
  // The shape is checked first because from_chars by itself would also take "inf" and "nan", and
  // would stop quietly at trailing text.
  if (!value || !is_decimal_float_text(*value)) return kDefaultCompactDeadRatio;
  std::string_view s = *value;
  // The shape check guarantees at least one digit, so front() has a character to read.
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no '+'
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // A well-formed number can still be out of range for a double, as "1e999" is; that also gives
  // the default.
  if (ec != std::errc() || end != s.data() + s.size()) return kDefaultCompactDeadRatio;
  // Both bounds are excluded: "0.25" is kept, while "0", "1" and "-0.5" become 0.5.
  return d > 0.0 && d < 1.0 ? d : kDefaultCompactDeadRatio;
}

namespace {
// The view points into the caller's string and must not outlive it. A read_env temporary passed
// here lives until the end of the full expression, which covers the parsing call around it.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

// The static is set on the first call, so later changes to the variable have no effect in this
// process. The other storage_env_ functions work the same way.
bool storage_env_disk_first() {
  static const bool v = storage_default_on_from(view_of(read_env("TALVO_DISK_FIRST")));
  return v;
}

bool storage_env_compress() {
  static const bool v = [] {
    // Both strings are named locals so that they outlive the views passed on below.
    const auto compressed = read_env("TALVO_DISK_COMPRESSED");
    const auto uncompressed = read_env("TALVO_DISK_UNCOMPRESSED");
    return storage_compress_from(view_of(compressed), view_of(uncompressed));
  }();
  return v;
}

bool storage_env_auto_compact() {
  static const bool v = storage_default_on_from(view_of(read_env("TALVO_AUTO_COMPACT")));
  return v;
}

uint64_t storage_env_compact_min_bytes() {
  static const uint64_t v =
      storage_compact_min_bytes_from(view_of(read_env("TALVO_COMPACT_MIN_BYTES")));
  return v;
}

double storage_env_compact_dead_ratio() {
  static const double v =
      storage_compact_dead_ratio_from(view_of(read_env("TALVO_COMPACT_DEAD_RATIO")));
  return v;
}

StorageOptions StorageOptions::from_environment() {
  StorageOptions o;
  o.disk_first = storage_env_disk_first();
  o.compress = storage_env_compress();
  o.auto_compact = storage_env_auto_compact();
  o.compact_min_bytes = storage_env_compact_min_bytes();
  o.compact_dead_ratio = storage_env_compact_dead_ratio();
  return o;
}

std::string storage_options_json(const StorageOptions& o) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\n";
  out += "  \"disk_first\": ";
  out += flag(o.disk_first);
  out += ",\n  \"compress\": ";
  out += flag(o.compress);
  out += ",\n  \"auto_compact\": ";
  out += flag(o.auto_compact);
  out += ",\n  \"compact_min_bytes\": " + std::to_string(o.compact_min_bytes);
  out += ",\n  \"compact_dead_ratio\": ";
  // JSON has no infinity or NaN, so such a ratio is written as null.
  if (std::isfinite(o.compact_dead_ratio)) {
    append_float(out, o.compact_dead_ratio);
  } else {
    out += "null";
  }
  out += "\n}";
  return out;
}

std::optional<StorageOptions> parse_storage_options(std::string_view text) {
  // Values for members the file leaves out (not the environment's: a missing "compress" is on).
  StorageOptions o;
  o.disk_first = true;
  o.compress = true;
  o.auto_compact = true;
  o.compact_min_bytes = kDefaultCompactMinBytes;
  o.compact_dead_ratio = kDefaultCompactDeadRatio;
  // One flag per known key, handed to r.seen before the value is read; when that returns false, &&
  // skips the read and the member fails.
  bool seen[5] = {};
  auto ok = read_typed_json(text, [&](TypedJsonReader& r) {
    return r.object("struct StorageOptions", [&](const std::string& key) {
      if (key == "disk_first") return r.seen(seen[0], key) && r.read_bool(o.disk_first);
      if (key == "compress") return r.seen(seen[1], key) && r.read_bool(o.compress);
      if (key == "auto_compact") return r.seen(seen[2], key) && r.read_bool(o.auto_compact);
      if (key == "compact_min_bytes") {
        return r.seen(seen[3], key) && r.read_unsigned(UINT64_MAX, "u64", o.compact_min_bytes);
      }
      if (key == "compact_dead_ratio") {
        return r.seen(seen[4], key) && r.read_f64("f64", o.compact_dead_ratio);
      }
      // An unknown member does not fail the parse, but its value has to be consumed so that the
      // reader reaches the next key.
      r.skip_value();
      return true;
    });
  });
  // The reason of a failed parse is of no use to anyone: the environment decides instead.
  if (!ok) return std::nullopt;
  return o;
}

// An unreadable file and one that does not parse give the same empty result, so the caller falls
// back in both cases.
std::optional<StorageOptions> load_storage_options(const fs::Path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return parse_storage_options(*text);
}

// The first options saved for a path stay in force. A failed write is not reported to the caller.
void save_storage_options(const fs::Path& path, const StorageOptions& options) {
  if (fs::current().path_size(path)) return;  // exists: never rewritten
  // Written through a temporary file so a crash cannot leave a torn file that would never be
  // rewritten afterwards.
  (void)fs::write_file_durable(path, storage_options_json(options));
}

StorageOptions resolve_storage_options(const fs::Path& dir, std::string_view name) {
  const std::string base(name);
  // Options from a file are returned whole; neither the environment nor the data files present are
  // consulted.
  if (auto from_file = load_storage_options(dir / (base + ".bopts"))) return *from_file;
  StorageOptions o = StorageOptions::from_environment();
  auto has = [&](const char* ext) {
    return fs::current().path_size(dir / (base + ext)).has_value();
  };
  // Data already on disk overrides the environment for disk_first alone, and ".bdat" is tested
  // first, so it decides when both files exist. With neither, the environment's choice stands.
  if (has(".bdat")) {
    o.disk_first = true;
  } else if (has(".btree")) {
    o.disk_first = false;
  }
  return o;
}

}  // namespace talvo
