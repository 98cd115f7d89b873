// The shell's input syntax: each line against the exact command object it yields (compact JSON,
// so member order is checked too) or its exact parse-error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/parser.h"
#include "util/json.h"
#include "util/strings.h"

namespace talvo::shell {
namespace {

// One row of a table test: a line as typed at the shell and what it has to give. The field's
// meaning depends on the table. The first test compares `expected` with the whole result of
// `parsed`, while the two error tests leave out the "error: " prefix and add it when they compare,
// so a row can't be moved between tables unchanged.
struct Case {
  std::string line;
  std::string expected;  // compact JSON of the command
};

// Folds both outcomes of `parse_command` into one string, so a row needs a single comparison and a
// mismatch prints what really happened. A failure starts with "error: " and a command with the
// brace of its JSON object, so neither can pass for the other: a line that should parse but
// doesn't shows its parse error in the test output.
std::string parsed(const std::string& line) {
  auto r = parse_command(line);
  if (!r) return "error: " + r.error();
  return to_json_compact(*r);
}

// The comparison is on text, so it also fixes how numbers are written. Numbers inside JSON
// arguments keep their spelling (1.50 and 3e2 come back as typed), while limits and dimensions are
// read as integers and written afresh, so +007 gives 7 and 0042 gives 42. A search without a limit
// gets 10, and a `.limit(3)` after it replaces that value: the command has one limit member, 3,
// not two.
TEST(ShellParser, LinesGiveTheirCommandObjects) {
  // Rows whose JSON contains a closing parenthesis directly followed by a double quote, such as
  // `values (1)"`, need the `R"j(...)j"` form, because that pair would end a plain `R"(...)"`
  // literal early. The SQL rows depend on letter case: "Show tables" is SQL, but all-lowercase
  // "show tables" is taken as a listing and appears in the error table below. The limit
  // 18446744073709551615 is the largest 64-bit unsigned value, and the error table has the next
  // one up.
  const std::vector<Case> cases = {
      // Bare words and trimming (Unicode white space: NBSP, ideographic space, line separator).
      {"ping", R"({"cmd":"ping"})"},
      {"help", R"({"cmd":"help"})"},
      {"exit", R"({"cmd":"exit"})"},
      {"quit", R"({"cmd":"exit"})"},
      {"  \t quit \r\n", R"({"cmd":"exit"})"},
      {"\u00a0\u3000ping\u2028\u00a0", R"({"cmd":"ping"})"},
      // Listings.
      {"show collections", R"({"cmd":"list_collections"})"},
      {"show databases", R"({"cmd":"list_databases"})"},
      {"show dbs", R"({"cmd":"list_databases"})"},
      {"show buckets", R"({"cmd":"list_buckets"})"},
      {"show schedules", R"({"cmd":"list_schedules"})"},
      {"show    collections  ", R"({"cmd":"list_collections"})"},
      {"show \u00a0buckets", R"({"cmd":"list_buckets"})"},
      // SQL openings: upper-cased for detection, kept as typed.
      {"SELECT * FROM t", R"({"cmd":"sql","query":"SELECT * FROM t"})"},
      {"select a from t", R"({"cmd":"sql","query":"select a from t"})"},
      {"  insert into t values (1)  ", R"j({"cmd":"sql","query":"insert into t values (1)"})j"},
      {"Update t set a=1", R"({"cmd":"sql","query":"Update t set a=1"})"},
      {"delete from t", R"({"cmd":"sql","query":"delete from t"})"},
      {"create table t (a int)", R"j({"cmd":"sql","query":"create table t (a int)"})j"},
      {"DROP TABLE t", R"({"cmd":"sql","query":"DROP TABLE t"})"},
      {"create index i on t (a)", R"j({"cmd":"sql","query":"create index i on t (a)"})j"},
      {"SHOW TABLES", R"({"cmd":"sql","query":"SHOW TABLES"})"},
      {"Show tables", R"({"cmd":"sql","query":"Show tables"})"},
      {"SHOW TABLESPACES", R"({"cmd":"sql","query":"SHOW TABLESPACES"})"},
      // Full upper-casing: dotless i and long s become I and S; the query keeps the typed text.
      {"\u0131nsert x", "{\"cmd\":\"sql\",\"query\":\"\u0131nsert x\"}"},
      {"\u017felect \u00df", "{\"cmd\":\"sql\",\"query\":\"\u017felect \u00df\"}"},
      // Database-level calls.
      {"db.use('shop')", R"({"cmd":"use_db","name":"shop"})"},
      {"db.useDatabase(\"shop\")", R"({"cmd":"use_db","name":"shop"})"},
      {"db.createDatabase('a')", R"({"cmd":"create_database","name":"a"})"},
      {"db.dropDatabase('a')", R"({"cmd":"drop_database","name":"a"})"},
      {"db.createCollection('users')", R"({"cmd":"create_collection","collection":"users"})"},
      {"db.createBucket('b')", R"({"cmd":"create_bucket","bucket":"b"})"},
      {"db.deleteBucket('b')", R"({"cmd":"delete_bucket","bucket":"b"})"},
      {"db.backup('/tmp/x.tar.gz')", R"({"cmd":"backup","path":"/tmp/x.tar.gz"})"},
      {"db.search('hello world')", R"({"cmd":"search","query":"hello world","limit":10})"},
      {"db.search(\"\", +007)", R"({"cmd":"search","query":"","limit":7})"},
      {"db.beginTransaction()", R"({"cmd":"begin_tx"})"},
      {"db.commitTransaction( ) ", R"({"cmd":"commit_tx"})"},
      {"db.rollbackTransaction()", R"({"cmd":"rollback_tx"})"},
      // A string argument keeps everything between its first and last quote; a comma inside
      // single quotes belongs to the name.
      {"db.backup('/tmp/a,b.tar.gz')", R"({"cmd":"backup","path":"/tmp/a,b.tar.gz"})"},
      {R"(db.backup('C:\dir\"x"'))", R"({"cmd":"backup","path":"C:\\dir\\\"x\""})"},
      // Collection methods.
      {"db.users.find({\"age\": {\"$gt\": 1.50}})",
       R"({"cmd":"find","collection":"users","query":{"age":{"$gt":1.50}}})"},
      {"db.users.find()", R"({"cmd":"find","collection":"users","query":{}})"},
      {"db.users.find(  )", R"({"cmd":"find","collection":"users","query":{}})"},
      {"db.users.findOne({\"a\":1})", R"({"cmd":"find_one","collection":"users","query":{"a":1}})"},
      {"db.users.count()", R"({"cmd":"count","collection":"users","query":{}})"},
      {"db.users.count(null)", R"({"cmd":"count","collection":"users","query":null})"},
      {"db.users.delete({\"a\":1})", R"({"cmd":"delete","collection":"users","query":{"a":1}})"},
      {"db.users.deleteOne()", R"({"cmd":"delete_one","collection":"users","query":{}})"},
      {"db.users.insert({\"b\":2,\"a\":[1,2]})",
       R"({"cmd":"insert","collection":"users","doc":{"b":2,"a":[1,2]}})"},
      {"db.users.insert(5)", R"({"cmd":"insert","collection":"users","doc":5})"},
      {"db.users.insertMany([{\"a\":1},{\"a\":2}])",
       R"({"cmd":"insert_many","collection":"users","docs":[{"a":1},{"a":2}]})"},
      {"db.users.updateOne({}, [{\"$set\":{\"b\":2}}])",
       R"({"cmd":"update_one","collection":"users","query":{},"update":[{"$set":{"b":2}}]})"},
      {"db.users.compact( )", R"({"cmd":"compact","collection":"users"})"},
      {"db.users.aggregate([{\"$match\":{}}])",
       R"({"cmd":"aggregate","collection":"users","pipeline":[{"$match":{}}]})"},
      {"db.users.drop()", R"({"cmd":"drop_collection","collection":"users"})"},
      {"db.users.listIndexes()", R"({"cmd":"list_indexes","collection":"users"})"},
      {"db.users.createIndex('age')",
       R"({"cmd":"create_index","collection":"users","field":"age"})"},
      {"db.users.createUniqueIndex(\"email\")",
       R"({"cmd":"create_unique_index","collection":"users","field":"email"})"},
      {"db.users.dropIndex('age_1')",
       R"({"cmd":"drop_index","collection":"users","index":"age_1"})"},
      {"db.users.createTextIndex([\"title\",\"body\"])",
       R"({"cmd":"create_text_index","collection":"users","fields":["title","body"]})"},
      {"db.users.createCompositeIndex([\"a\",\"b\"])",
       R"({"cmd":"create_composite_index","collection":"users","fields":["a","b"]})"},
      {"db.users.textSearch(\"x, y\")",
       R"({"cmd":"text_search","collection":"users","query":"x, y","limit":10})"},
      {"db.users.textSearch(\"x\",  0042 )",
       R"({"cmd":"text_search","collection":"users","query":"x","limit":42})"},
      {"db.docs.vectorSearch('emb', [0.1, 0.2, 3e2])",
       R"({"cmd":"vector_search","collection":"docs","field":"emb","vector":[0.1,0.2,3e2],"limit":10})"},
      {"db.docs.vectorSearch('emb', [1], 5)",
       R"({"cmd":"vector_search","collection":"docs","field":"emb","vector":[1],"limit":5})"},
      {"db.docs.createVectorIndex('emb', 3)",
       R"({"cmd":"create_vector_index","collection":"docs","field":"emb","dimension":3,"metric":"cosine"})"},
      {"db.docs.createVectorIndex('emb', +003, \"euclidean\")",
       R"({"cmd":"create_vector_index","collection":"docs","field":"emb","dimension":3,"metric":"euclidean"})"},
      // Collection names are taken as typed; an unknown db-level name is a collection.
      {"db.my users.count()", R"({"cmd":"count","collection":"my users","query":{}})"},
      {"db.search.find()", R"({"cmd":"find","collection":"search","query":{}})"},
      {"db.\u00e9t\u00e9.find()",
       "{\"cmd\":\"find\",\"collection\":\"\u00e9t\u00e9\",\"query\":{}}"},
      // Parentheses inside strings do not count; nested ones do.
      {"db.c.find({\"a\": \")(\"})", R"({"cmd":"find","collection":"c","query":{"a":")("}})"},
      {"db.c.find({\"a\": \"\\\")\"})", R"j({"cmd":"find","collection":"c","query":{"a":"\")"}})j"},
      // Modifiers: order as written.
      {"db.c.find({}).sort({\"a\": -1}).skip(5).limit(10)",
       R"({"cmd":"find","collection":"c","query":{},"sort":{"a":-1},"skip":5,"limit":10})"},
      {"db.c.find().limit(3).skip(2)",
       R"({"cmd":"find","collection":"c","query":{},"limit":3,"skip":2})"},
      {"db.c.find() .limit( +007 ) ", R"({"cmd":"find","collection":"c","query":{},"limit":7})"},
      {"db.c.find().limit(18446744073709551615)",
       R"({"cmd":"find","collection":"c","query":{},"limit":18446744073709551615})"},
      {"db.c.find().sort({})", R"({"cmd":"find","collection":"c","query":{},"sort":{}})"},
      {"db.c.textSearch('q').limit(3)",
       R"({"cmd":"text_search","collection":"c","query":"q","limit":3})"},
      {"db.c.vectorSearch('f', [1,2]).limit(0)",
       R"({"cmd":"vector_search","collection":"c","field":"f","vector":[1,2],"limit":0})"},
      {"db.c.textSearch('a, b')",
       R"({"cmd":"text_search","collection":"c","query":"a, b","limit":10})"},
  };
  // EXPECT rather than ASSERT, so one run reports every row that is wrong. The typed line is
  // printed with the failure because the table has no row names.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.expected) << c.line;
}

// Beyond the wording, the rows fix which complaint a line gets when several could apply.
// `update({})` has too few arguments and is told what it requires, but `update(, {})` has two, the
// first empty, so it gets as far as the JSON reader and fails there. `insert()` fails in the
// reader too, because only filters default to {}. `db.listCollections()` is no known
// database-level call, so it is read as a collection with no method after it.
TEST(ShellParser, EveryParseErrorWordForWord) {
  // Limit rows mark the edges of the accepted integers. A leading plus and leading zeros are fine
  // in the table above, but a minus sign, a fraction, an empty argument, a plus with no digits,
  // two numbers and 18446744073709551616 (one past the 64-bit maximum) are refused. The text tells
  // where the number stood: "invalid limit value" comes from the `.limit()` modifier, "invalid
  // limit" from an argument. Quoted strings need the same quote at both ends, and a lone quote
  // can't serve as both.
  const std::vector<Case> cases = {
      {"", "empty input"},
      {" \t\u00a0 ", "empty input"},
      {"show tables", "unknown: show tables"},
      {"show  nothing  ", "unknown: show nothing"},
      {"show ", "unknown command: show"},  // trimmed before the "show " test
      {"show", "unknown command: show"},
      {"SHOW COLLECTIONS", "unknown command: SHOW COLLECTIONS"},
      {"PING", "unknown command: PING"},
      {"Help", "unknown command: Help"},
      {"EXIT", "unknown command: EXIT"},
      {"SELECT", "unknown command: SELECT"},
      {"hello world", "unknown command: hello world"},
      {"DB.c.find()", "unknown command: DB.c.find()"},
      {"db.", "expected db.<collection>.<method>(...), got: db."},
      {"db.users", "expected db.<collection>.<method>(...), got: db.users"},
      {"db.listCollections()", "expected db.<collection>.<method>(...), got: db.listCollections()"},
      {"db..find()", "empty collection name"},
      {"db.users.find", "expected method call with (), got: db.users.find"},
      {"db.users.find(", "unmatched parenthesis"},
      {"db.users.find({\"a\": \")\"}", "unmatched parenthesis"},
      {"db.search(", "unmatched parenthesis"},
      {"db.users.find().limit(", "unmatched parenthesis"},
      {"db.users.fetch()", "unknown method: fetch"},
      {"db.users.find ()", "unknown method: find "},
      {"db.users.find() x", "unexpected trailing: x"},
      {"db.users.find() ;  ", "unexpected trailing: ;"},
      {"db.users.find().limit", "expected modifier(), got: .limit"},
      {"db.users.find().project({})", "unknown modifier: .project()"},
      {"db.users.find(). limit(1)", "unknown modifier: . limit()"},
      {"db.users.find().limit(-1)", "invalid limit value"},
      {"db.users.find().limit(18446744073709551616)", "invalid limit value"},
      {"db.users.find().limit(1.0)", "invalid limit value"},
      {"db.users.find().limit()", "invalid limit value"},
      {"db.users.find().limit(1 2)", "invalid limit value"},
      {"db.users.find().skip(x)", "invalid skip value"},
      {"db.users.find().skip(+)", "invalid skip value"},
      {"db.users.find().sort({a:1})", "invalid JSON: "},
      {"db.search()", "search requires a query string"},
      {"db.search('q', ten)", "invalid limit"},
      {"db.users.textSearch()", "textSearch requires a query string"},
      {"db.users.textSearch('q', -1)", "invalid limit"},
      {"db.users.vectorSearch('f')", "vectorSearch requires (field, vector[, limit])"},
      {"db.users.vectorSearch('f', [1], 1.5)", "invalid limit"},
      {"db.users.vectorSearch(f, [1])", "expected a quoted string, got: f"},
      {"db.users.vectorSearch('f', [1,)", "invalid JSON: "},
      {"db.users.createVectorIndex('f')",
       "createVectorIndex requires (field, dimension[, metric])"},
      {"db.users.createVectorIndex('f', three)", "invalid dimension"},
      {"db.users.createVectorIndex('f', 3, cosine)", "expected a quoted string, got: cosine"},
      {"db.users.update({})", "update requires (query, update)"},
      {"db.users.update(, {})", "invalid JSON: "},
      {"db.users.updateOne({\"a\":1})", "updateOne requires (query, update)"},
      {"db.users.insert()", "invalid JSON: "},
      {"db.users.insert({'a':1})", "invalid JSON: "},
      {"db.users.createIndex(age)", "expected a quoted string, got: age"},
      {"db.users.createIndex(')", "expected a quoted string, got: '"},
      {"db.users.createIndex('a\"b\")", "expected a quoted string, got: 'a\"b\""},
      {"\u00dfelect x", "unknown command: \u00dfelect x"},  // upper-cases to SSELECT
      {"db.createBucket()", "expected a quoted string, got: "},
      {"db.use(shop)", "expected a quoted string, got: shop"},
  };
  for (const auto& c : cases) {
    const std::string got = parsed(c.line);
    // A row that holds exactly this prefix, with nothing after it, asks for a looser check, so the
    // table doesn't depend on the JSON reader's wording. "error: " is 7 characters and "invalid
    // JSON: " is 14, so a size above 21 means at least one character of description follows. The
    // prefix here must match the rows to the letter, trailing space included, or they fall through
    // to the exact comparison and fail.
    if (c.expected == "invalid JSON: ") {
      // The reader's own description follows; it must be there.
      EXPECT_TRUE(got.starts_with("error: invalid JSON: ") && got.size() > 21) << c.line << got;
    } else {
      // The prefix is added here rather than stored in each row. A line that wrongly parses yields
      // JSON without it and so fails as well.
      EXPECT_EQ(got, "error: " + c.expected) << c.line;
    }
  }
}

// What a call does not take is refused by name, never dropped: an options object by its
// members, another argument too many by what the call takes, and a modifier the command would
// not read by its name.
TEST(ShellParser, WhatACallDoesNotTakeIsRefused) {
  // Empty pieces count as arguments, so `find({},)` and `find(, {})` both have two and are
  // refused. An extra object is reported as options only if it has members to name: `update` with
  // a third argument of {} gets the argument-count message instead. For `find`, `findOne` and
  // `insert` even an object with members gets the count message. Calls that take no modifiers
  // refuse one before asking whether it exists, so `.project()` after `count` is "count takes no
  // .project()", while after `find` it is an unknown modifier.
  const std::vector<Case> cases = {
      // Arguments past the call's own.
      {R"(db.p.find({"n": 1}, {"n": 1}))", "find takes one argument, the filter"},
      {"db.p.find(, {})", "find takes one argument, the filter"},
      {"db.p.find({},)", "find takes one argument, the filter"},
      {R"(db.p.findOne({}, {"n": 1}))", "findOne takes one argument, the filter"},
      {"db.p.deleteOne({}, 1)", "deleteOne takes one argument, the filter"},
      {R"(db.u.updateOne({}, {"$set": {"x": 1}}, extra))",
       "updateOne takes two arguments, the filter and the update"},
      {R"(db.u.update({}, {"$set": {"x": 1}}, {}))",
       "update takes two arguments, the filter and the update"},
      {R"(db.u.insert({"a": 1}, {"b": 2}))", "insert takes one argument, the document"},
      {"db.u.compact(ignored, (nested))", "compact takes no arguments"},
      {"db.u.drop(true)", "drop takes no arguments"},
      {"db.u.createUniqueIndex('a', 'b')", "createUniqueIndex takes one argument, the field"},
      {"db.u.dropIndex('a', 'b')", "dropIndex takes one argument, the index name"},
      {R"(db.u.createCompositeIndex(["a", "b"], ["c"]))",
       "createCompositeIndex takes one argument, the array of fields"},
      {"db.u.textSearch('q', 5, 'en')",
       "textSearch takes at most two arguments, the query and the limit"},
      {"db.u.createVectorIndex('v', 3, 'cosine', 16)",
       "createVectorIndex takes at most three arguments, the field, the dimension and the metric"},
      {"db.search('a', 3, ignored)", "search takes at most two arguments, the query and the limit"},
      {"db.createBucket('a', 'b')", "createBucket takes one argument, the name"},
      {"db.backup('/tmp/x.tar.gz', true)", "backup takes one argument, the path"},
      {"db.commitTransaction(anything at all)", "commitTransaction takes no arguments"},
      // Options objects, named by their members.
      {R"(db.u.update({"n": 9}, {"$set": {"x": 1}}, {"upsert": true}))",
       "update takes no options: 'upsert'"},
      {R"(db.u.updateOne({}, {"$set": {"x": 1}}, {"upsert": true, "multi": false}))",
       "updateOne takes no options: 'upsert', 'multi'"},
      {R"(db.p.count({}, {"limit": 1}))", "count takes no options: 'limit'"},
      {R"(db.p.delete({}, {"justOne": true}))", "delete takes no options: 'justOne'"},
      {R"(db.u.insertMany([{}], {"ordered": false}))", "insertMany takes no options: 'ordered'"},
      {R"(db.u.aggregate([], {"allowDiskUse": true}))",
       "aggregate takes no options: 'allowDiskUse'"},
      {R"(db.u.createIndex('a', {"unique": true}))", "createIndex takes no options: 'unique'"},
      {R"(db.u.createTextIndex(["a"], {"default_language": "fr"}))",
       "createTextIndex takes no options: 'default_language'"},
      {R"(db.u.vectorSearch('v', [1], 5, {"ef": 10}))", "vectorSearch takes no options: 'ef'"},
      {R"(db.u.listIndexes({"x": 1}))", "listIndexes takes no options: 'x'"},
      {R"(db.createCollection('c', {"capped": true}))",
       "createCollection takes no options: 'capped'"},
      // Modifiers the command would not read, and text after a call that takes none.
      {"db.c.count().skip(1)", "count takes no .skip()"},
      {R"(db.c.findOne({}).sort({"n": -1}))", "findOne takes no .sort()"},
      {R"(db.c.update({}, {"$set": {"a": 1}}).limit(1))", "update takes no .limit()"},
      {"db.c.count().project({})", "count takes no .project()"},
      {"db.c.textSearch('q').sort({})", "textSearch takes no .sort()"},
      {"db.c.vectorSearch('f', [1]).skip(1)", "vectorSearch takes no .skip()"},
      {"db.beginTransaction().limit(1)", "beginTransaction takes no .limit()"},
      {"db.rollbackTransaction() trailing text", "unexpected trailing: trailing text"},
      {"db.c.drop() x", "unexpected trailing: x"},
      // A modifier given twice, or a limit given as an argument and a modifier.
      {"db.c.find().limit(1).skip(2).limit(3)", "find takes .limit() once"},
      {R"(db.c.find().sort({"a": 1}).sort({"b": 1}))", "find takes .sort() once"},
      {"db.c.textSearch('q', 5).limit(3)",
       "textSearch takes one limit: an argument or .limit(), not both"},
      {"db.c.vectorSearch('f', [1], 5).limit(3)",
       "vectorSearch takes one limit: an argument or .limit(), not both"},
      // A sort that is not an object would sort nothing.
      {"db.c.find().sort([1, 2])", R"(sort must be an object such as {"field": 1})"},
      {"db.c.find().sort(1)", R"(sort must be an object such as {"field": 1})"},
  };
  // The whole text is compared, so the option names and their order matter too. If the parser
  // dropped an extra argument silently, `parsed` would return the command's JSON and the row would
  // fail here.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), "error: " + c.expected) << c.line;
}

// The error table only checks that some description follows the prefix. This test checks that it
// is the reader's own, by giving the reader the same empty text that stands between the
// parentheses of `insert()`. Building the expected string from the reader's reply lets its wording
// change without breaking the test.
TEST(ShellParser, JsonErrorsCarryTheReadersDescription) {
  auto r = parse_command("db.users.insert()");
  // ASSERT, because `error()` is read below and has a meaning only after a failed parse. The same
  // holds for `reader`.
  ASSERT_FALSE(r);
  auto reader = parse_json_raw("");
  ASSERT_FALSE(reader);
  EXPECT_EQ(r.error(), "invalid JSON: " + reader.error().display());
}

// Pins the depth limit from both sides, as seen by someone typing a command. The depth is counted
// within the argument alone: the command object that later holds the document doesn't use up a
// level, or 127 would already fail.
TEST(ShellParser, NestingOf127LevelsReadsAnd128Fails) {
  // Builds an insert whose document is arrays within arrays, the innermost one empty: `nested(2)`
  // gives `db.c.insert([[]])`. The brackets balance at any depth, so depth is the only thing that
  // can make such a line fail.
  auto nested = [](int depth) {
    return "db.c.insert(" + std::string(depth, '[') + std::string(depth, ']') + ")";
  };
  auto ok = parse_command(nested(127));
  ASSERT_TRUE(ok) << ok.error();
  // If the command had no "doc" member this would be null, the loop would not run, and the depth
  // check would fail with 0 instead of the test crashing.
  const JsonValue* v = ok->get("doc");
  int depth = 0;
  // Walks down through the first element of each array, counting the array before looking inside
  // it, so the empty innermost one is included. For `[[]]` the outer array makes 1, the inner one
  // makes 2, and its emptiness sets `v` to null and ends the loop. This shows that all the levels
  // were kept, not merely that the line was accepted.
  while (v && v->is_array()) {
    ++depth;
    v = v->as_array().empty() ? nullptr : &v->as_array()[0];
  }
  EXPECT_EQ(depth, 127);
  auto too_deep = parse_command(nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("invalid JSON: ")) << too_deep.error();
  // The prefix alone would also match a plain syntax error. Looking for this phrase makes sure the
  // line was refused for its depth.
  EXPECT_NE(too_deep.error().find("recursion limit"), std::string::npos) << too_deep.error();
}

// Commas split only outside brackets, braces, parentheses and quotes. The two kinds of quote
// follow different rules: a backslash escapes a quote inside double quotes but is an ordinary
// character inside single ones, and an apostrophe within double quotes, as in O'Neil, opens
// nothing.
TEST(ShellParser, SplitArgsKeepsGroupedCommas) {
  // `pieces` lists the expected parts in order, with the spaces around them exactly as
  // `split_args` leaves them.
  struct SplitCase {
    std::string text;
    std::vector<std::string> pieces;
  };
  // White space is trimmed from the text as a whole, not from each piece: " a , b " becomes "a ,
  // b" and splits into "a " and " b", so callers must allow for inner spaces. Blank text gives no
  // pieces at all, but a lone comma gives two empty ones, which is how a call without arguments
  // differs from one with empty arguments. In the last row the "]" takes the depth to -1, both
  // commas are passed over there, and the "[" brings it back to 0 too late to split anything.
  const std::vector<SplitCase> cases = {
      {"", {}},
      {"   ", {}},
      {",", {"", ""}},
      {"a,", {"a", ""}},
      {" a , b ", {"a ", " b"}},
      {"[1,2], {\"a\":1,\"b\":2}, (x,y)", {"[1,2]", " {\"a\":1,\"b\":2}", " (x,y)"}},
      {"\"a,b\", 'c,d'", {"\"a,b\"", " 'c,d'"}},
      {"'a\\', b", {"'a\\'", " b"}},  // no escapes inside single quotes
      {"{\"n\": \"O'Neil, P\"}, 'x'", {"{\"n\": \"O'Neil, P\"}", " 'x'"}},
      {"\"a\\\",b\",c", {"\"a\\\",b\"", "c"}},
      {"], a, [b", {"], a, [b"}},  // depth below zero: no split until it is back at zero
  };
  for (const auto& c : cases) {
    auto got = split_args(c.text);
    // Copied into strings so that both sides of the comparison have the same type.
    std::vector<std::string> pieces(got.begin(), got.end());
    EXPECT_EQ(pieces, c.pieces) << c.text;
  }
}

// Unescaped, the input is `(a[(b)]"(\")")rest`. The depth goes to 1, to 2 at `(b` and back to 1.
// The double-quoted part is then skipped whole, since its escaped quote doesn't end it, and the
// next parenthesis brings the depth to 0. The first result is the text inside that outer pair,
// without the pair itself, and the second is everything after it, where modifiers or trailing text
// are found.
TEST(ShellParser, ExtractParensCountsOnlyParentheses) {
  auto r = extract_parens("(a[(b)]\"(\\\")\")rest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "a[(b)]\"(\\\")\"");
  EXPECT_EQ(r->second, "rest");
  // Single quotes do not group: the ")" inside them closes the call.
  auto q = extract_parens("('a)b')");
  ASSERT_TRUE(q);
  // `split_args` does group by single quotes, so the two functions differ on purpose in these
  // tests: a single-quoted name may contain a comma, but a closing parenthesis in it cuts the call
  // short, leaving an opening quote without its partner.
  EXPECT_EQ(q->first, "'a");
  EXPECT_EQ(q->second, "b')");
  // The depth goes 1, 2, 1 and the text ends before it reaches 0. The result is an error rather
  // than the part read so far.
  EXPECT_EQ(extract_parens("((x)").error(), "unmatched parenthesis");
}

// Trimming works on whole UTF-8 characters from both ends and stops at the first one that isn't
// white space. In the first check the em space, U+0085 and the plain space go from the front, but
// the space before U+200B stays because that character shields it.
TEST(ShellParser, TrimRemovesOnlyUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\u2003\u0085 x \u200b"), "x \u200b");  // U+200B is not White_Space
  // A lone 0xA0 byte is not a no-break space, which in UTF-8 is the pair C2 A0, as in the next
  // check. Code that compared single bytes would wrongly strip it here.
  EXPECT_EQ(trim_white_space("\xff \xa0"), "\xff \xa0");  // invalid bytes are kept, never skipped
  EXPECT_EQ(trim_white_space("\xc2\xa0\xc2\xa0"), "");
  // E3 80 are the first two of the three bytes of the ideographic space, E3 80 80. Without the
  // third they are no character, so only the plain space in front is removed.
  EXPECT_EQ(trim_white_space(" \xe3\x80"), "\xe3\x80");  // a cut sequence at the end stays
}

}  // namespace
}  // namespace talvo::shell
