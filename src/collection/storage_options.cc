// Storage options: the TALVO_ defaults, the ".bopts" file and the choice made at open.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "collection/record_store.h"
#include "settings.h"
#include "util/json.h"

namespace talvo {

namespace {

constexpr uint64_t kDefaultCompactMinBytes = 4194304;
constexpr double kDefaultCompactDeadRatio = 0.5;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point text: optional sign, digits with an optional point and fraction (at
// least one digit in all), optional exponent; nothing else.
bool is_decimal_float_text(std::string_view s) {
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
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The number of members of the top-level object of valid JSON text: one ':' at depth 1 per
// member. The JSON reader folds a repeated key into one member, so a count above the parsed
// object's size means a key was given twice.
size_t top_level_member_count(std::string_view text) {
  size_t count = 0;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ':' && depth == 1) {
      ++count;
    }
  }
  return count;
}

}  // namespace

bool storage_default_on_from(std::optional<std::string_view> value) {
  if (!value) return true;
  return !(ascii_iequals(*value, "0") || ascii_iequals(*value, "off") ||
           ascii_iequals(*value, "false"));
}

bool storage_compress_from(std::optional<std::string_view> compressed,
                           std::optional<std::string_view> uncompressed) {
  const bool on = compressed && parse_flag(*compressed);
  const bool off = uncompressed && parse_flag(*uncompressed);
  return on && !off;
}

uint64_t storage_compact_min_bytes_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultCompactMinBytes;
  return parse_unsigned(*value).value_or(kDefaultCompactMinBytes);
}

double storage_compact_dead_ratio_from(std::optional<std::string_view> value) {
  if (!value || !is_decimal_float_text(*value)) return kDefaultCompactDeadRatio;
  std::string_view s = *value;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no '+'
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return kDefaultCompactDeadRatio;
  return d > 0.0 && d < 1.0 ? d : kDefaultCompactDeadRatio;
}

namespace {
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}
}  // namespace

bool storage_env_disk_first() {
  static const bool v = storage_default_on_from(view_of(read_env("TALVO_DISK_FIRST")));
  return v;
}

bool storage_env_compress() {
  static const bool v = [] {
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
  if (std::isfinite(o.compact_dead_ratio)) {
    append_float(out, o.compact_dead_ratio);
  } else {
    out += "null";
  }
  out += "\n}";
  return out;
}

std::optional<StorageOptions> parse_storage_options(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonObject& obj = parsed->as_object();
  if (top_level_member_count(text) != obj.size()) return std::nullopt;

  // Values for members the file leaves out (not the environment's: a missing "compress" is on).
  StorageOptions o;
  o.disk_first = true;
  o.compress = true;
  o.auto_compact = true;
  o.compact_min_bytes = kDefaultCompactMinBytes;
  o.compact_dead_ratio = kDefaultCompactDeadRatio;
  for (const auto& [key, value] : obj) {
    if (key == "disk_first" || key == "compress" || key == "auto_compact") {
      if (!value.is_bool()) return std::nullopt;
      bool& slot = key == "disk_first" ? o.disk_first
                   : key == "compress" ? o.compress
                                       : o.auto_compact;
      slot = value.as_bool();
    } else if (key == "compact_min_bytes") {
      if (!value.is_number()) return std::nullopt;
      const std::string& t = value.number_text();
      if (t.empty() || !std::all_of(t.begin(), t.end(), is_digit)) return std::nullopt;
      auto v = value.as_u64();
      if (!v) return std::nullopt;
      o.compact_min_bytes = *v;
    } else if (key == "compact_dead_ratio") {
      if (!value.is_number()) return std::nullopt;
      auto v = value.as_f64();
      if (!v) return std::nullopt;
      o.compact_dead_ratio = *v;
    }
  }
  return o;
}

std::optional<StorageOptions> load_storage_options(const fs::Path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return parse_storage_options(*text);
}

void save_storage_options(const fs::Path& path, const StorageOptions& options) {
  if (fs::current().path_size(path)) return;  // exists: never rewritten
  // Written through a temporary file so a crash cannot leave a torn file that would never be
  // rewritten afterwards.
  (void)fs::write_file_durable(path, storage_options_json(options));
}

StorageOptions resolve_storage_options(const fs::Path& dir, std::string_view name) {
  const std::string base(name);
  if (auto from_file = load_storage_options(dir / (base + ".bopts"))) return *from_file;
  StorageOptions o = StorageOptions::from_environment();
  auto has = [&](const char* ext) {
    return fs::current().path_size(dir / (base + ext)).has_value();
  };
  if (has(".bdat")) {
    o.disk_first = true;
  } else if (has(".btree")) {
    o.disk_first = false;
  }
  return o;
}

}  // namespace talvo
