#include "shell/parser.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "util/strings.h"
#include "util/utf8.h"

namespace talvo::shell {

namespace {

using Error = std::unexpected<std::string>;

Error error(std::string_view head, std::string_view tail = {}) {
  std::string text;
  text.reserve(head.size() + tail.size());
  text += head;
  text += tail;
  return std::unexpected(std::move(text));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Every SQL opening is at most 13 characters long, and upper-casing in the root locale maps each
// character on its own to one or more characters, so the first 16 characters decide.
constexpr size_t kSqlProbeChars = 16;
constexpr std::array<std::string_view, 8> kSqlOpenings = {
    "SELECT ",       "INSERT ",     "UPDATE ",       "DELETE ",
    "CREATE TABLE ", "DROP TABLE ", "CREATE INDEX ", "SHOW TABLES",
};

bool is_sql(std::string_view line) {
  size_t end = 0;
  for (size_t n = 0; n < kSqlProbeChars && end < line.size(); ++n) {
    const size_t len = utf8_sequence_length(line, end);
    end += len == 0 ? 1 : len;  // an invalid byte counts as one character (it becomes U+FFFD)
  }
  icu::UnicodeString probe =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(end)));
  probe.toUpper(icu::Locale::getRoot());
  std::string upper;
  probe.toUTF8String(upper);
  for (std::string_view opening : kSqlOpenings) {
    if (starts_with(upper, opening)) return true;
  }
  return false;
}

JsonValue unsigned_number(uint64_t n) { return JsonValue::number(std::to_string(n)); }

CommandObject command(std::string_view cmd) {
  JsonValue out = JsonValue::object();
  out.as_object().push_back_unchecked("cmd", JsonValue(cmd));
  return out;
}

// "cmd" then "collection".
CommandObject collection_command(std::string_view cmd, std::string_view collection) {
  CommandObject out = command(cmd);
  out.as_object().push_back_unchecked("collection", JsonValue(collection));
  return out;
}

void add(CommandObject& obj, std::string_view key, JsonValue value) {
  obj.as_object().set(std::string(key), std::move(value));
}

// The argument read as one quoted string, stored under `key`.
ParseResult with_string(CommandObject obj, std::string_view key, std::string_view args) {
  auto s = parse_string_arg(args);
  if (!s) return std::unexpected(std::move(s.error()));
  add(obj, key, JsonValue(*s));
  return obj;
}

// The argument read as one JSON value, stored under `key`.
ParseResult with_json(CommandObject obj, std::string_view key, std::string_view args) {
  auto v = parse_json_arg(args);
  if (!v) return std::unexpected(std::move(v.error()));
  add(obj, key, std::move(*v));
  return obj;
}

// The first piece as the query; no piece or a blank one gives {}.
ParseResult with_query_or_empty(CommandObject obj, std::string_view args) {
  auto pieces = split_args(args);
  if (pieces.empty() || trim_white_space(pieces[0]).empty()) {
    add(obj, "query", JsonValue::object());
    return obj;
  }
  return with_json(std::move(obj), "query", pieces[0]);
}

// "update" and "updateOne": a query and an update, both required JSON.
ParseResult with_query_and_update(CommandObject obj, std::string_view args,
                                  std::string_view too_few) {
  auto pieces = split_args(args);
  if (pieces.size() < 2) return error(too_few);
  auto query = parse_json_arg(pieces[0]);
  if (!query) return std::unexpected(std::move(query.error()));
  auto update = parse_json_arg(pieces[1]);
  if (!update) return std::unexpected(std::move(update.error()));
  add(obj, "query", std::move(*query));
  add(obj, "update", std::move(*update));
  return obj;
}

// A limit piece when present (else 10), under "limit".
std::expected<uint64_t, std::string> optional_limit(const std::vector<std::string_view>& pieces,
                                                    size_t index) {
  if (pieces.size() <= index) return uint64_t{10};
  auto n = parse_unsigned_arg(pieces[index]);
  if (!n) return error("invalid limit");
  return *n;
}

// "search" and "textSearch": a quoted query and an optional limit.
ParseResult with_query_text_and_limit(CommandObject obj, std::string_view args,
                                      std::string_view none_given) {
  auto pieces = split_args(args);
  if (pieces.empty()) return error(none_given);
  auto query = parse_string_arg(pieces[0]);
  if (!query) return std::unexpected(std::move(query.error()));
  auto limit = optional_limit(pieces, 1);
  if (!limit) return std::unexpected(std::move(limit.error()));
  add(obj, "query", JsonValue(*query));
  add(obj, "limit", unsigned_number(*limit));
  return obj;
}

ParseResult vector_search(CommandObject obj, std::string_view args) {
  auto pieces = split_args(args);
  if (pieces.size() < 2) return error("vectorSearch requires (field, vector[, limit])");
  auto field = parse_string_arg(pieces[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  auto vector = parse_json_arg(pieces[1]);
  if (!vector) return std::unexpected(std::move(vector.error()));
  auto limit = optional_limit(pieces, 2);
  if (!limit) return std::unexpected(std::move(limit.error()));
  add(obj, "field", JsonValue(*field));
  add(obj, "vector", std::move(*vector));
  add(obj, "limit", unsigned_number(*limit));
  return obj;
}

ParseResult create_vector_index(CommandObject obj, std::string_view args) {
  auto pieces = split_args(args);
  if (pieces.size() < 2) return error("createVectorIndex requires (field, dimension[, metric])");
  auto field = parse_string_arg(pieces[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  auto dimension = parse_unsigned_arg(pieces[1]);
  if (!dimension) return error("invalid dimension");
  std::string_view metric = "cosine";
  if (pieces.size() > 2) {
    auto m = parse_string_arg(pieces[2]);
    if (!m) return std::unexpected(std::move(m.error()));
    metric = *m;
  }
  add(obj, "field", JsonValue(*field));
  add(obj, "dimension", unsigned_number(*dimension));
  add(obj, "metric", JsonValue(metric));
  return obj;
}

// The database path: db.<name>(...) for a known name, else the collection path.
ParseResult parse_database_command(std::string_view rest) {
  const size_t open = rest.find('(');
  if (open == std::string_view::npos || rest.substr(0, open).find('.') != std::string_view::npos) {
    return parse_collection_command(rest);
  }
  const std::string_view name = rest.substr(0, open);
  auto parens = extract_parens(rest.substr(open));
  if (!parens) return std::unexpected(std::move(parens.error()));
  const std::string_view args = parens->first;  // text after the ")" is ignored on this path

  if (name == "use" || name == "useDatabase") return with_string(command("use_db"), "name", args);
  if (name == "createDatabase") return with_string(command("create_database"), "name", args);
  if (name == "dropDatabase") return with_string(command("drop_database"), "name", args);
  if (name == "createCollection") {
    return with_string(command("create_collection"), "collection", args);
  }
  if (name == "createBucket") return with_string(command("create_bucket"), "bucket", args);
  if (name == "deleteBucket") return with_string(command("delete_bucket"), "bucket", args);
  if (name == "backup") return with_string(command("backup"), "path", args);
  if (name == "search") {
    return with_query_text_and_limit(command("search"), args, "search requires a query string");
  }
  if (name == "beginTransaction") return command("begin_tx");
  if (name == "commitTransaction") return command("commit_tx");
  if (name == "rollbackTransaction") return command("rollback_tx");
  return parse_collection_command(rest);
}

// Applies .limit(), .skip() and .sort() modifiers to `obj`; `tail` is the text after the call.
ParseResult apply_modifiers(CommandObject obj, std::string_view tail) {
  for (;;) {
    tail = trim_white_space(tail);
    if (tail.empty()) return obj;
    if (tail.front() != '.') return error("unexpected trailing: ", tail);
    const std::string_view after_dot = tail.substr(1);
    const size_t open = after_dot.find('(');
    if (open == std::string_view::npos) return error("expected modifier(), got: .", after_dot);
    const std::string_view name = after_dot.substr(0, open);
    auto parens = extract_parens(after_dot.substr(open));
    if (!parens) return std::unexpected(std::move(parens.error()));
    const auto [arg, rest] = *parens;
    if (name == "limit" || name == "skip") {
      auto n = parse_unsigned_arg(arg);
      if (!n) return error(name == "limit" ? "invalid limit value" : "invalid skip value");
      add(obj, name, unsigned_number(*n));
    } else if (name == "sort") {
      auto v = parse_json_arg(arg);
      if (!v) return std::unexpected(std::move(v.error()));
      add(obj, "sort", std::move(*v));
    } else {
      return error("unknown modifier: .", std::string(name) + "()");
    }
    tail = rest;
  }
}

}  // namespace

std::optional<uint64_t> parse_unsigned_arg(std::string_view text) {
  return parse_unsigned(trim_white_space(text));
}

std::expected<std::pair<std::string_view, std::string_view>, std::string> extract_parens(
    std::string_view text) {
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return std::pair{text.substr(1, i - 1), text.substr(i + 1)};
    } else if (c == '"') {
      in_string = true;
    }
  }
  return error("unmatched parenthesis");
}

std::vector<std::string_view> split_args(std::string_view text) {
  std::vector<std::string_view> pieces;
  text = trim_white_space(text);
  if (text.empty()) return pieces;
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (in_string) {
      if (c == '\\') escaped = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::expected<JsonValue, std::string> parse_json_arg(std::string_view text) {
  auto v = parse_json_raw(trim_white_space(text));
  if (!v) return error("invalid JSON: ", v.error().display());
  return std::move(*v);
}

std::expected<std::string_view, std::string> parse_string_arg(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() >= 2 && text.front() == text.back() &&
      (text.front() == '\'' || text.front() == '"')) {
    return text.substr(1, text.size() - 2);
  }
  return error("expected a quoted string, got: ", text);
}

ParseResult build_method_command(std::string_view collection, std::string_view method,
                                 std::string_view args) {
  auto cmd = [&](std::string_view name) { return collection_command(name, collection); };
  if (method == "find") return with_query_or_empty(cmd("find"), args);
  if (method == "findOne") return with_query_or_empty(cmd("find_one"), args);
  if (method == "count") return with_query_or_empty(cmd("count"), args);
  if (method == "delete") return with_query_or_empty(cmd("delete"), args);
  if (method == "deleteOne") return with_query_or_empty(cmd("delete_one"), args);
  if (method == "insert") return with_json(cmd("insert"), "doc", args);
  if (method == "insertMany") return with_json(cmd("insert_many"), "docs", args);
  if (method == "update") {
    return with_query_and_update(cmd("update"), args, "update requires (query, update)");
  }
  if (method == "updateOne") {
    return with_query_and_update(cmd("update_one"), args, "updateOne requires (query, update)");
  }
  if (method == "aggregate") return with_json(cmd("aggregate"), "pipeline", args);
  if (method == "compact") return cmd("compact");
  if (method == "drop") return cmd("drop_collection");
  if (method == "listIndexes") return cmd("list_indexes");
  if (method == "createIndex") return with_string(cmd("create_index"), "field", args);
  if (method == "createUniqueIndex") {
    return with_string(cmd("create_unique_index"), "field", args);
  }
  if (method == "dropIndex") return with_string(cmd("drop_index"), "index", args);
  if (method == "createTextIndex") return with_json(cmd("create_text_index"), "fields", args);
  if (method == "createCompositeIndex") {
    return with_json(cmd("create_composite_index"), "fields", args);
  }
  if (method == "textSearch") {
    return with_query_text_and_limit(cmd("text_search"), args,
                                     "textSearch requires a query string");
  }
  if (method == "vectorSearch") return vector_search(cmd("vector_search"), args);
  if (method == "createVectorIndex") return create_vector_index(cmd("create_vector_index"), args);
  return error("unknown method: ", method);
}

ParseResult parse_collection_command(std::string_view rest) {
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) {
    return error("expected db.<collection>.<method>(...), got: db.", rest);
  }
  const std::string_view collection = rest.substr(0, dot);
  if (collection.empty()) return error("empty collection name");
  const std::string_view call = rest.substr(dot + 1);
  const size_t open = call.find('(');
  if (open == std::string_view::npos) return error("expected method call with (), got: db.", rest);
  const std::string_view method = call.substr(0, open);
  auto parens = extract_parens(call.substr(open));
  if (!parens) return std::unexpected(std::move(parens.error()));
  auto obj = build_method_command(collection, method, parens->first);
  if (!obj) return obj;
  return apply_modifiers(std::move(*obj), parens->second);
}

ParseResult parse_command(std::string_view raw_line) {
  const std::string_view line = trim_white_space(raw_line);
  if (line == "ping") return command("ping");
  if (line == "help") return command("help");
  if (line == "exit" || line == "quit") return command("exit");
  if (line.empty()) return error("empty input");

  if (starts_with(line, "show ")) {
    const std::string_view what = trim_white_space(line.substr(5));
    if (what == "collections") return command("list_collections");
    if (what == "databases" || what == "dbs") return command("list_databases");
    if (what == "buckets") return command("list_buckets");
    if (what == "schedules") return command("list_schedules");
    return error("unknown: show ", what);
  }
  if (is_sql(line)) {
    CommandObject obj = command("sql");
    add(obj, "query", JsonValue(line));
    return obj;
  }
  if (starts_with(line, "db.")) return parse_database_command(line.substr(3));
  return error("unknown command: ", line);
}

}  // namespace talvo::shell
