/*
 * Turns one console line into a JSON command object by trying the forms in a fixed order: bare
 * words, "show " listings, SQL openings, then calls after "db.". A call is cut at its balanced
 * parentheses; the text inside is checked against a table row that says how many arguments the
 * name takes, and only then read by the helper for that shape of argument. Names missing from the
 * database table go on to the collection path, which also applies the modifiers typed after the
 * call. The first error text met is handed up through every level, so a failed line yields no
 * partial command.
 */
#include "shell/parser.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "util/strings.h"
#include "util/utf8.h"

namespace talvo::shell {

namespace {

using Error = std::unexpected<std::string>;

// Joins both parts into an owned string, so callers may pass views of temporaries such as a
// freshly formatted message. The result is the bare `std::unexpected`, which lets functions with
// different value types (a command, a number, a view) return it directly.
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

// Upper-cases a short prefix and compares it with each opening: "select * from t" becomes "SELECT
// * FROM T" and matches "SELECT ". All openings but "SHOW TABLES" end in a space, so "selection"
// or a bare "select" is no SQL.
bool is_sql(std::string_view line) {
  size_t end = 0;
  for (size_t n = 0; n < kSqlProbeChars && end < line.size(); ++n) {
    const size_t len = utf8_sequence_length(line, end);
    end += len == 0 ? 1 : len;  // an invalid byte counts as one character (it becomes U+FFFD)
  }
  // Sixteen UTF-8 sequences of at most 4 bytes keep `end` within 64, so the cast to 32 bits loses
  // nothing however long the line is.
  icu::UnicodeString probe =
      icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(end)));
  // The root locale keeps the result independent of the user's settings: under Turkish rules "i"
  // becomes a dotted capital, and "insert " would no longer match.
  probe.toUpper(icu::Locale::getRoot());
  std::string upper;
  probe.toUTF8String(upper);
  for (std::string_view opening : kSqlOpenings) {
    if (starts_with(upper, opening)) return true;
  }
  return false;
}

// Goes through decimal text rather than a floating-point value, so a large count such as
// 18446744073709551615 keeps all its digits.
JsonValue unsigned_number(uint64_t n) { return JsonValue::number(std::to_string(n)); }

// Starts every command built here. The object is new and empty, so the unchecked append cannot
// duplicate a key, and it puts "cmd" first as the command format requires.
CommandObject command(std::string_view cmd) {
  JsonValue out = JsonValue::object();
  out.as_object().push_back_unchecked("cmd", JsonValue(cmd));
  return out;
}

// "cmd" then "collection".
CommandObject collection_command(std::string_view cmd, std::string_view collection) {
  CommandObject out = command(cmd);
  // Also unchecked, which holds because "cmd" is the only member so far.
  out.as_object().push_back_unchecked("collection", JsonValue(collection));
  return out;
}

// Unlike the unchecked appends above, this replaces a member that is already there. The modifiers
// rely on it: a search already carries its default "limit" of 10 when a .limit(3) comes to be
// applied.
void add(CommandObject& obj, std::string_view key, JsonValue value) {
  obj.as_object().set(std::string(key), std::move(value));
}

// The argument read as one quoted string, stored under `key`.
ParseResult with_string(CommandObject obj, std::string_view key, std::string_view args) {
  // Reads the whole argument text, not a split piece, so `extra_arguments` must have run first.
  // Otherwise 'a', 'b' would begin and end with the same quote and be taken as the one string a',
  // 'b.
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
  // An empty text splits into no pieces, so find() becomes a query of {}, the same as find({}).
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
  // Only too few is tested here; a third argument was refused by `extra_arguments` before this
  // call. The text comes from the caller because it names the method.
  if (pieces.size() < 2) return error(too_few);
  // Both pieces are read before either is stored, and the query first, so when both are bad the
  // user sees the query's error.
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
  // A missing piece is no error but the default, while a piece that is present must be a number.
  // The caller gives the index because the limit's place differs: 1 after a search text, 2 after a
  // field and a vector.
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
  // Written even when the user gave no limit, so these commands carry an explicit "limit" in every
  // case.
  add(obj, "limit", unsigned_number(*limit));
  return obj;
}

// The vector stays one piece because commas inside brackets do not split: 'emb', [0.1, 0.2], 5
// gives three pieces, the last being the limit. As the limit is read before anything is stored, a
// bad one fails the whole call.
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

// Fails on a missing field or dimension, but the metric may be left out. The metric's name is
// passed on as typed, without comparing it to a list of known ones.
ParseResult create_vector_index(CommandObject obj, std::string_view args) {
  auto pieces = split_args(args);
  if (pieces.size() < 2) return error("createVectorIndex requires (field, dimension[, metric])");
  auto field = parse_string_arg(pieces[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  auto dimension = parse_unsigned_arg(pieces[1]);
  if (!dimension) return error("invalid dimension");
  // A view is enough: it refers either to this literal or to the caller's argument text, and both
  // outlive the building of the object.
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

// What a call takes: at most `most` arguments, said as `takes` when more come. `options` is set
// where the familiar form of the call has an options object after its arguments (an upsert, an
// ordered insert, a unique index): the shell has none, and an object there is refused by the
// names of its members. `modifiers` says which modifiers the call takes (find: .sort(), .skip()
// and .limit(); the searches: .limit()), each once; any other is refused, never passed on unread.
enum class Modifiers : uint8_t { None, Limit, Find };

// The defaults decide what a short row means: one that stops after `takes`, as count's does,
// refuses an extra object by its member names and takes no modifiers.
struct Arity {
  std::string_view method;
  size_t most;
  std::string_view takes;
  bool options = true;
  Modifiers modifiers = Modifiers::None;
};

// Collection methods. find and findOne read a second object as a projection in the familiar
// form, and a second object of insert is more likely a document meant for insertMany: the shell
// has neither, so they are refused as an argument too many.
constexpr Arity kMethodArities[] = {
    {"find", 1, "one argument, the filter", false, Modifiers::Find},
    {"findOne", 1, "one argument, the filter", false},
    {"count", 1, "one argument, the filter"},
    {"delete", 1, "one argument, the filter"},
    {"deleteOne", 1, "one argument, the filter"},
    {"insert", 1, "one argument, the document", false},
    {"insertMany", 1, "one argument, the array of documents"},
    {"update", 2, "two arguments, the filter and the update"},
    {"updateOne", 2, "two arguments, the filter and the update"},
    {"aggregate", 1, "one argument, the pipeline"},
    {"compact", 0, "no arguments"},
    {"drop", 0, "no arguments"},
    {"listIndexes", 0, "no arguments"},
    {"createIndex", 1, "one argument, the field"},
    {"createUniqueIndex", 1, "one argument, the field"},
    {"dropIndex", 1, "one argument, the index name"},
    {"createTextIndex", 1, "one argument, the array of fields"},
    {"createCompositeIndex", 1, "one argument, the array of fields"},
    {"textSearch", 2, "at most two arguments, the query and the limit", true, Modifiers::Limit},
    {"vectorSearch", 3, "at most three arguments, the field, the vector and the limit", true,
     Modifiers::Limit},
    {"createVectorIndex", 3, "at most three arguments, the field, the dimension and the metric"},
};

// Database-level calls.
constexpr Arity kDatabaseArities[] = {
    {"use", 1, "one argument, the name"},
    {"useDatabase", 1, "one argument, the name"},
    {"createDatabase", 1, "one argument, the name"},
    {"dropDatabase", 1, "one argument, the name"},
    {"createCollection", 1, "one argument, the name"},
    {"createBucket", 1, "one argument, the name"},
    {"deleteBucket", 1, "one argument, the name"},
    {"backup", 1, "one argument, the path"},
    {"search", 2, "at most two arguments, the query and the limit"},
    {"beginTransaction", 0, "no arguments"},
    {"commitTransaction", 0, "no arguments"},
    {"rollbackTransaction", 0, "no arguments"},
};

// The size is deduced, so one lookup serves both tables. Names are compared exactly, case
// included. Null is how callers learn that a name is unknown; any other result points into a
// constant table and stays valid.
template <size_t N>
const Arity* arity_of(const Arity (&table)[N], std::string_view method) {
  for (const Arity& a : table) {
    if (a.method == method) return &a;
  }
  return nullptr;
}

// The refusal of the arguments past what `arity` takes, or nothing when there are none:
// "update takes no options: 'upsert'" for an object of options, else "find takes one argument,
// the filter".
std::optional<std::string> extra_arguments(const Arity& arity, std::string_view args) {
  const std::vector<std::string_view> pieces = split_args(args);
  // Only an excess is refused here. Too few arguments pass and are caught by the helper that reads
  // them, which knows the better message.
  if (pieces.size() <= arity.most) return std::nullopt;
  if (arity.options) {
    // Looks at the first extra piece only. With update({}, {}, {"upsert": true}) that is the piece
    // at index 2, and its member names make the message. An empty object, another kind of value or
    // text that is not JSON has no names to show and gets the general refusal below.
    auto extra = parse_json_raw(trim_white_space(pieces[arity.most]));
    if (extra && extra->is_object() && !extra->as_object().empty()) {
      std::string names;
      for (const auto& [key, value] : extra->as_object()) {
        if (!names.empty()) names += ", ";
        names += '\'';
        names += key;
        names += '\'';
      }
      return fmt::format("{} takes no options: {}", arity.method, names);
    }
  }
  return fmt::format("{} takes {}", arity.method, arity.takes);
}

// The refusal of the text after a call that takes no modifiers (the database-level calls and
// most collection methods), or nothing when there is none.
std::optional<std::string> refuse_trailing(std::string_view method, std::string_view tail) {
  // Trimmed first, so white space after the closing parenthesis is accepted.
  tail = trim_white_space(tail);
  if (tail.empty()) return std::nullopt;
  const size_t open = tail.find('(');
  // Text shaped like a modifier is named as one: for count, ".limit(5)" is cut before the
  // parenthesis and gives "count takes no .limit()". Anything else, such as a closing ";", is
  // quoted whole as unexpected.
  if (tail.front() == '.' && open != std::string_view::npos) {
    return fmt::format("{} takes no {}()", method, tail.substr(0, open));
  }
  return fmt::format("unexpected trailing: {}", tail);
}

// The database path: db.<name>(...) for a known name, else the collection path.
ParseResult parse_database_command(std::string_view rest) {
  // Only the text before the first parenthesis decides the path. In db.backup.find({}) it is
  // "backup.find", whose dot marks a collection call, so a collection may share its name with a
  // database-level call.
  const size_t open = rest.find('(');
  if (open == std::string_view::npos || rest.substr(0, open).find('.') != std::string_view::npos) {
    return parse_collection_command(rest);
  }
  const std::string_view name = rest.substr(0, open);
  const Arity* arity = arity_of(kDatabaseArities, name);
  // A name without a dot that is not in the table also goes to the collection path, which words
  // the error: db.foo() ends in "expected db.<collection>.<method>(...)".
  if (arity == nullptr) return parse_collection_command(rest);
  auto parens = extract_parens(rest.substr(open));
  if (!parens) return std::unexpected(std::move(parens.error()));
  const std::string_view args = parens->first;
  // Must come before the branches below, since most of them read the argument text as a single
  // string. Excess arguments are reported ahead of trailing text.
  if (auto refused = extra_arguments(*arity, args)) return error(*refused);
  if (auto refused = refuse_trailing(name, parens->second)) return error(*refused);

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
  // Reached for the one table name not compared above, rollbackTransaction. A name added to
  // `kDatabaseArities` needs its own branch before this line, or it would be sent as a rollback.
  return command("rollback_tx");
}

// Applies the modifiers in `tail` (the text after the call) that `arity` takes to `obj`, each
// once; any other is refused. A .limit() of a search whose limit was an argument would replace
// it unseen, so it is refused too.
ParseResult apply_modifiers(CommandObject obj, const Arity& arity, std::string_view tail,
                            bool limit_given) {
  if (arity.modifiers == Modifiers::None) {
    if (auto refused = refuse_trailing(arity.method, tail)) return error(*refused);
    return obj;
  }
  // A limit given as an argument counts as already seen. So textSearch("x", 5).limit(3) is
  // refused, while textSearch("x").limit(3) replaces the default 10 with 3.
  bool seen_sort = false, seen_skip = false, seen_limit = limit_given;
  // Each pass consumes one ".name(...)" from the front of `tail`, and a repeated name is an error,
  // so the loop ends after a few passes. The modifiers may come in any order.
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
    const bool known = name == "limit" || name == "skip" || name == "sort";
    // Tested before the method's own rule, so a misspelt name is called unknown everywhere, while
    // a real one in the wrong place, such as .sort() on textSearch, gets "textSearch takes no
    // .sort()".
    if (!known) return error("unknown modifier: .", std::string(name) + "()");
    if (name != "limit" && arity.modifiers != Modifiers::Find) {
      return error(fmt::format("{} takes no .{}()", arity.method, name));
    }
    // A reference, so that setting it below marks the flag of this very modifier for the later
    // passes.
    bool& seen = name == "limit" ? seen_limit : name == "skip" ? seen_skip : seen_sort;
    if (seen) {
      if (name == "limit" && limit_given) {
        return error(
            fmt::format("{} takes one limit: an argument or .limit(), not both", arity.method));
      }
      return error(fmt::format("{} takes .{}() once", arity.method, name));
    }
    seen = true;
    if (name == "limit" || name == "skip") {
      auto n = parse_unsigned_arg(arg);
      if (!n) return error(name == "limit" ? "invalid limit value" : "invalid skip value");
      // The modifier's name doubles as the member's key, "limit" or "skip".
      add(obj, name, unsigned_number(*n));
    } else {
      auto v = parse_json_arg(arg);
      if (!v) return std::unexpected(std::move(v.error()));
      // Anything but an object would be no sort at all.
      if (!v->is_object()) return error("sort must be an object such as {\"field\": 1}");
      add(obj, "sort", std::move(*v));
    }
    tail = rest;
  }
}

}  // namespace

// Trims first because pieces from `split_args` keep the spaces around their commas.
std::optional<uint64_t> parse_unsigned_arg(std::string_view text) {
  return parse_unsigned(trim_white_space(text));
}

// Relies on the text starting with "(": the first character brings the depth to 1, and the
// matching close brings it back to 0. For "(a(b)c).limit(5)" that happens at index 6, giving
// "a(b)c" and ".limit(5)". Both views point into the caller's text.
std::expected<std::pair<std::string_view, std::string_view>, std::string> extract_parens(
    std::string_view text) {
  int64_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Comes before the other tests so that the character after a backslash is passed over whatever
    // it is; an escaped quote therefore does not end the string.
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

// Cuts only where no bracket or quote is open: {"a": [1, 2]}, 5 gives {"a": [1, 2]} and " 5", with
// the space kept.
std::vector<std::string_view> split_args(std::string_view text) {
  std::vector<std::string_view> pieces;
  text = trim_white_space(text);
  if (text.empty()) return pieces;
  int64_t depth = 0;
  bool in_string = false;
  bool in_single = false;  // a single-quoted name: verbatim up to the next single quote
  bool escaped = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (in_single) {
      in_single = c != '\'';
    } else if (c == '"') {
      in_string = !in_string;
    } else if (in_string) {
      if (c == '\\') escaped = true;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last comma is a piece even when empty, so a trailing comma counts as one
  // more argument: find({},) is refused as having two.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::expected<JsonValue, std::string> parse_json_arg(std::string_view text) {
  auto v = parse_json_raw(trim_white_space(text));
  // The reader has its own error type, so its description is turned into text here to fit the
  // string errors used throughout.
  if (!v) return error("invalid JSON: ", v.error().display());
  return std::move(*v);
}

std::expected<std::string_view, std::string> parse_string_arg(std::string_view text) {
  text = trim_white_space(text);
  // The length test keeps a lone quote from being taken as both its own opening and its own end;
  // '' passes and gives an empty string.
  if (text.size() >= 2 && text.front() == text.back() &&
      (text.front() == '\'' || text.front() == '"')) {
    return text.substr(1, text.size() - 2);
  }
  return error("expected a quoted string, got: ", text);
}

// Checks the name, then the number of arguments, then their content, and the first failure is the
// one reported. The modifiers are not handled here but by `parse_collection_command`.
ParseResult build_method_command(std::string_view collection, std::string_view method,
                                 std::string_view args) {
  const Arity* arity = arity_of(kMethodArities, method);
  if (arity == nullptr) return error("unknown method: ", method);
  if (auto refused = extra_arguments(*arity, args)) return error(*refused);
  // Builds the object only in the branch that is taken. The command name differs from the method's
  // in many cases, as "drop_collection" for drop.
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
  // The last name in the table, createVectorIndex, has no comparison of its own. A method added to
  // `kMethodArities` needs a branch above, or it would be read as a vector index.
  return create_vector_index(cmd("create_vector_index"), args);
}

ParseResult parse_collection_command(std::string_view rest) {
  // The first dot ends the collection name, so a name cannot contain one: db.a.b.find() means
  // collection "a" and is refused with "unknown method: b.find".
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
  // Cannot be null: `build_method_command` has already failed for a method that is not in the
  // table.
  const Arity& arity = *arity_of(kMethodArities, method);
  // The searches' last argument is their limit.
  const bool limit_given =
      arity.modifiers == Modifiers::Limit && split_args(parens->first).size() == arity.most;
  return apply_modifiers(std::move(*obj), arity, parens->second, limit_given);
}

// Tries the forms from the most specific to the most general. Bare words must match the whole
// trimmed line, so "ping x" is not a ping but falls through to the unknown-command error.
ParseResult parse_command(std::string_view raw_line) {
  const std::string_view line = trim_white_space(raw_line);
  if (line == "ping") return command("ping");
  if (line == "help") return command("help");
  if (line == "exit" || line == "quit") return command("exit");
  if (line.empty()) return error("empty input");

  // Compared with case, unlike the SQL test below, so "SHOW TABLES" passes by here and is sent as
  // SQL. A line that does start with "show " is settled in this block, as a listing or an error.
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
    // The whole trimmed line goes on as typed; the upper-cased text served only for recognition.
    add(obj, "query", JsonValue(line));
    return obj;
  }
  // Drops the three characters of "db.", which the later messages put back when they quote the
  // input.
  if (starts_with(line, "db.")) return parse_database_command(line.substr(3));
  return error("unknown command: ", line);
}

}  // namespace talvo::shell
