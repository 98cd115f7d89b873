// The built `talvo` program: command line, modes and outcomes (what is printed on which stream,
// and the exit status).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "harness.h"
#include "test_util.h"

namespace talvo::testing {
namespace {

namespace fs = std::filesystem;

// Starts the built program with arguments, piped input and environment changes, then compares its
// exit status, standard output and standard error with fixed texts. A test that needs a database
// makes its own temporary folder, so state passes between runs inside one test but not between
// tests. Ids, versions and transaction numbers carry over from one run to the next, so the order
// of runs and of piped lines is part of what is expected. A line that does not parse is reported
// on standard error, while a command the engine refuses is answered by an error envelope on
// standard output. Piped sessions print a banner first, so their checks look for the first
// envelope or compare the end of the output.
constexpr const char* kNoMode =
    "Error: specify --data <PATH> (embedded), --host <HOST> (client), or a subcommand (try "
    "`talvo migrate --help`)\n";

// Returns the full path, ready to pass as an argument. The stream is a temporary that is destroyed
// at the end of its statement, so the bytes are flushed and the file is closed before a child can
// open it. Binary mode keeps the length exact, which the key-size cases depend on.
std::string write_file(const TempDir& dir, const std::string& name, const std::string& bytes) {
  std::ofstream(dir / name, std::ios::binary) << bytes;
  return (dir / name).string();
}

TEST(Shell, VersionAndHelpGoToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = run_talvo({flag});
    EXPECT_EQ(r.status, 0);
    // The whole line is compared, so a change of the program's version number has to be made here
    // too.
    EXPECT_EQ(r.out, "talvo 0.45.1\n");
    EXPECT_EQ(r.err, "");
  }
  auto help = run_talvo({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Options and their descriptions are looked up one by one, so column widths and the order of
  // entries can change without breaking the test. The form "PORT=4444" also pins the default port
  // as the help shows it.
  for (const char* text :
       {"Talvo interactive shell and CLI", "--data DATA",
        "Database directory (embedded mode, "
        "no-subcommand REPL)",
        "--host HOST", "Server host (client mode, no-subcommand REPL)", "--port PORT=4444",
        "Server port (client mode, default 4444)", "--eval EVAL", "Execute expression and exit",
        "--json", "Output raw JSON (no pretty-printing)", "--encryption-key ENCRYPTION_KEY",
        "Encryption key file path (embedded mode)", "migrate",
        "On-disk format inspection and data migration (1.0 scaffold)", "help"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text << "\n" << help.out;
  }
  EXPECT_EQ(run_talvo({"--help"}).status, 0);

  // `run` shows its short description with -h and its long one with --help.
  const std::string long_text = "Today this is a validate-only no-op";
  auto short_run = run_talvo({"migrate", "run", "-h"});
  EXPECT_EQ(short_run.status, 0);
  EXPECT_NE(short_run.out.find("Validate format versions and apply any pending migrations"),
            std::string::npos);
  // The long text must be absent here and present below; checking one side alone would pass even
  // if both flags printed the same help.
  EXPECT_EQ(short_run.out.find(long_text), std::string::npos);
  auto long_run = run_talvo({"migrate", "run", "--help"});
  EXPECT_EQ(long_run.status, 0);
  EXPECT_NE(long_run.out.find(long_text), std::string::npos);
  for (const char* text : {"--data DATA", "Database directory to migrate", "--dry-run",
                           "--no-backup", "--in-place", "--out OUT"}) {
    EXPECT_NE(long_run.out.find(text), std::string::npos) << text;
  }

  // The help subcommands.
  auto help_migrate = run_talvo({"help", "migrate"});
  EXPECT_EQ(help_migrate.status, 0);
  // The top-level help also contains this phrase, as checked above, so finding it somewhere would
  // not tell the two apart. Standing at the very start, it shows that migrate's own help was
  // printed.
  EXPECT_TRUE(help_migrate.out.starts_with("On-disk format inspection")) << help_migrate.out;
  auto help_inspect = run_talvo({"migrate", "help", "inspect"});
  EXPECT_EQ(help_inspect.status, 0);
  EXPECT_NE(help_inspect.out.find("Emit JSON instead of a table"), std::string::npos);
}

TEST(Shell, UsageErrorsEndWithStatus2OnStandardError) {
  // Pairs a command line with a fragment that must appear in the message. Matching a fragment
  // leaves the rest of the wording free, while the status and the empty standard output are
  // checked exactly.
  struct Case {
    std::vector<std::string> args;
    std::string in_message;
  };
  // The port cases cover a number above 65535, a word, a negative number, a hexadecimal form, an
  // explicit plus sign and an empty text. For UTF-8, the byte 0xff can occur nowhere in valid
  // text, and 0xc3 opens a two-byte sequence that ends here without its second byte.
  const std::vector<Case> cases = {
      {{"--bogus"}, "--bogus"},
      {{"extra"}, "extra"},
      {{"--data"}, "--data"},
      {{"--port", "70000"}, "70000"},
      {{"--port", "x"}, "'x'"},
      {{"--port", "-1"}, "--port"},
      {{"--port", "0x50"}, "0x50"},
      {{"--port", "+80"}, "+80"},
      {{"--port", ""}, "--port"},
      {{"--json", "--json"}, "--json"},
      {{"--json=false"}, "--json takes no value"},
      {{"--json=true"}, "--json takes no value"},
      {{"migrate", "run", "--data", "d", "--dry-run=1"}, "--dry-run takes no value"},
      {{"--data", "a", "--data", "b"}, "--data"},
      {{"--port", "1", "--port", "2"}, "--port"},
      {{"--eval", "\xff"}, "UTF-8"},
      {{"--host", "h\xc3"}, "UTF-8"},
      {{"migrate"}, "Subcommands:"},  // migrate's help, on standard error
      {{"migrate", "bogus"}, "bogus"},
      {{"migrate", "inspect"}, "--data is required"},
      {{"migrate", "run"}, "--data is required"},
      {{"migrate", "run", "--data", "d", "--in-place", "--out", "o"}, "excludes"},
      {{"migrate", "inspect", "--data", "d", "--json", "--json"}, "--json"},
      {{"migrate", "--data", "d"}, "--data"},  // top-level options go before the subcommand
      {{"help", "nope"}, "nope"},
  };
  for (const auto& c : cases) {
    auto r = run_talvo(c.args);
    std::string args;
    // The joined arguments serve only the failure messages, so that a failing row of the table can
    // be recognised.
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(r.status, 2) << args << r.err;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find(c.in_message), std::string::npos) << args << "\n" << r.err;
  }
}

TEST(Shell, ModeOutcomes) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // Unlike the usage errors, the message here is compared as a whole, and the status is part of
  // the row.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string missing_key = (dir / "missing.key").string();
  // Status 1 with the no-mode message shows that the arguments were accepted, since a bad port
  // would end with status 2. So "010" passes as a port, and --eval alone does not select a mode.
  // The key files of 31 and 33 bytes sit right on both sides of the required 32.
  const std::vector<Case> cases = {
      {{}, 1, kNoMode},
      {{"--json", "--port", "0"}, 1, kNoMode},  // port 0 parses; still no mode
      {{"--port", "010", "--eval", "ping"}, 1, kNoMode},
      // A key file is read only in embedded mode, before anything touches the directory.
      {{"--data", db, "--encryption-key", write_file(dir, "k31", std::string(31, 'k'))},
       1,
       "Error loading encryption key: encryption error: encryption key must be exactly 32 bytes, "
       "got 31\n"},
      {{"--data", db, "--encryption-key", write_file(dir, "k33", std::string(33, 'k'))},
       1,
       "Error loading encryption key: encryption error: encryption key must be exactly 32 bytes, "
       "got 33\n"},
      {{"--data", db, "--encryption-key", missing_key},
       1,
       "Error loading encryption key: encryption error: failed to read key file " + missing_key +
           ": No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto r = run_talvo(c.args);
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(r.status, c.status) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, c.err) << args;
    // The rows share one database path, so this must hold after each run: a folder created by one
    // row would also make the rows after it fail.
    EXPECT_FALSE(fs::exists(db)) << args;
  }
}

TEST(Shell, ModePrecedence) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // migrate wins over --host, which wins over --data: the key file is not read, the
  // directory is not created. (A port that refuses ends client mode at its connect; migrate
  // reads the directory it is given, here a missing one.)
  RefusedPort refused;
  // The missing key file works as a probe. Had embedded mode been chosen, the message would be the
  // key-loading error seen in the mode outcomes, not a failed connection.
  auto client = run_talvo({"--host", "127.0.0.1", "--port", std::to_string(refused.port()),
                           "--data", db, "--encryption-key", (dir / "missing.key").string()});
  EXPECT_EQ(client.status, 1);
  EXPECT_TRUE(client.err.starts_with("Error: failed to connect to 127.0.0.1:")) << client.err;
  EXPECT_FALSE(fs::exists(db));
  // The host "h" is given but the answer is about the data directory, so migrate ran and no
  // connection error got in its way.
  auto migrate = run_talvo({"--host", "h", "migrate", "inspect", "--data", db});
  EXPECT_EQ(migrate.status, 1);
  EXPECT_EQ(migrate.err, "Error: data directory does not exist: " + db + "\n");
  // Joining the two outputs checks both at once: the sum is empty only when each part is.
  EXPECT_EQ(client.out + migrate.out, "");
}

// ---- Embedded mode on the real engine ---------------------------------------------------

TEST(Shell, EvalOutcomesOnTheEngine) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // An empty --eval opens (and creates) the database first, then fails to parse.
  auto empty = run_talvo({"--data", db, "--eval", ""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "Parse error: empty input\n");
  // The folder exists although the command failed, which pins the order: the database is opened
  // first and the expression is parsed after it.
  EXPECT_TRUE(fs::is_directory(db));

  // Counting in a collection that was not created before is no error; it answers zero.
  auto count = run_talvo({"--data", db, "--eval", "db.c.count({})", "--json"});
  EXPECT_EQ(count.status, 0);
  EXPECT_EQ(count.out, "{\"ok\":true,\"data\":{\"count\":0}}\n");
  auto found = run_talvo({"--data", db, "--eval", "db.c.find({}).limit(1)", "--json"});
  EXPECT_EQ(found.out, "{\"ok\":true,\"data\":[]}\n");
  auto listed = run_talvo({"--data", db, "--eval", "show collections", "--json"});
  // Nothing has been inserted, yet "c" is listed by a new process. Reading from a missing
  // collection in the runs above is therefore expected to leave it behind in the database.
  EXPECT_EQ(listed.out, "{\"ok\":true,\"data\":[\"c\"]}\n");

  // A failure inside the engine is an envelope on standard output, status 0.
  auto failed =
      run_talvo({"--data", db, "--eval", "db.c.find({\"a\": {\"$bogus\": 1}})", "--json"});
  EXPECT_EQ(failed.status, 0);
  // Only the start of the message is pinned, up to the class of the error; the text that explains
  // the unknown operator may change.
  EXPECT_TRUE(failed.out.starts_with("{\"ok\":false,\"error\":\"invalid query: ")) << failed.out;
  // help and exit go to the executor with --eval.
  auto help = run_talvo({"--data", db, "--eval", "help", "--json"});
  EXPECT_EQ(help.status, 0);
  // This differs from the interactive loop, where the same word prints the help text. The status
  // is 0 because the line reached the executor and was answered by an envelope.
  EXPECT_EQ(help.out, "{\"ok\":false,\"error\":\"unknown command: help\"}\n");
  // The port is ignored in embedded mode.
  EXPECT_EQ(run_talvo({"--data", db, "--port", "9999", "--eval", "ping"}).out, "pong\n");
  // Collection names are checked by the engine: nothing is created outside the database.
  auto bad_name = run_talvo({"--data", db, "--eval", "db.a/b.find({})", "--json"});
  EXPECT_TRUE(bad_name.out.starts_with("{\"ok\":false,")) << bad_name.out;
  auto backslash = run_talvo({"--data", db, "--eval", "db.a\\b.drop()", "--json"});
  // The argument holds one backslash, written as two in C++. JSON escapes it again in the reply,
  // so the name a\b appears there with two backslashes, which takes four in this literal.
  EXPECT_EQ(backslash.out, "{\"ok\":false,\"error\":\"collection not found: a\\\\b\"}\n");
  EXPECT_TRUE(fs::exists(db));
}

TEST(Shell, InsertThenReadBack) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // Insert, count and find are three separate processes, so the later two can see the document
  // only if the first one left it on disk.
  auto ok = run_talvo({"--data", db, "--eval", "db.c.insert({\"a\": 1.50})", "--json"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "{\"ok\":true,\"data\":{\"id\":1}}\n");
  auto count = run_talvo({"--data", db, "--eval", "db.c.count({})", "--json"});
  EXPECT_EQ(count.out, "{\"ok\":true,\"data\":{\"count\":1}}\n");
  auto found = run_talvo({"--data", db, "--eval", "db.c.find({}).limit(1)"});
  EXPECT_EQ(found.status, 0);
  // The number was sent as 1.50 and comes back as 1.5. The line break in the searched text
  // matters: without it, an output of 1.50 would match as well.
  EXPECT_NE(found.out.find("\"a\": 1.5\n"), std::string::npos) << found.out;
}

// "compact" on the embedded engine: a document written three times leaves a file of three
// equal records, compacted to one; the three numbers come in their order.
TEST(Shell, CompactAnswersTheSizes) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  EXPECT_EQ(run_talvo({"--data", db, "--eval", "db.c.insert({\"a\": 1})"}).status, 0);
  // The values stay at one digit so that the three records have equal length. A value such as 10
  // could make one record longer, and the sum expected below would no longer be three times the
  // last one.
  for (const char* v : {"2", "3"}) {
    const std::string update = std::string("db.c.update({}, {\"$set\": {\"a\": ") + v + "}})";
    EXPECT_EQ(run_talvo({"--data", db, "--eval", update}).status, 0);
  }
  auto r = run_talvo({"--data", db, "--eval", "db.c.compact()", "--json"});
  EXPECT_EQ(r.status, 0);
  // The size is read after the compaction, when the file holds the single surviving record. The
  // old size is then derived as three times that, so the test does not depend on the number of
  // bytes in a record.
  const uint64_t record = fs::file_size(dir / "db" / "c.bdat");
  EXPECT_EQ(r.out, "{\"ok\":true,\"data\":{\"old_size\":" + std::to_string(3 * record) +
                       ",\"new_size\":" + std::to_string(record) + ",\"docs_kept\":1}}\n");
  // A second compaction finds nothing to drop: the old and new sizes are both one record.
  auto again = run_talvo({"--data", db, "--eval", "db.c.compact()", "--json"});
  EXPECT_EQ(again.out, "{\"ok\":true,\"data\":{\"old_size\":" + std::to_string(record) +
                           ",\"new_size\":" + std::to_string(record) + ",\"docs_kept\":1}}\n");
  auto found = run_talvo({"--data", db, "--eval", "db.c.find({})", "--json"});
  // The version stays 3 after the compaction, one for the insert and one for each update, so
  // rewriting the file must not start the count again.
  EXPECT_EQ(found.out, "{\"ok\":true,\"data\":[{\"_id\":1,\"_version\":3,\"a\":3}]}\n");
}

// A folder written under a key refuses a session without it, or with another key, before the
// session can write anything: the data under the right key stays whole, and the right key still
// reads it and inserts with a fresh id.
TEST(Shell, EncryptedFolderNeedsItsKey) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // Both keys have the accepted length of 32 bytes, so the wrong one gets past the key-file check
  // and is refused by the folder itself.
  const std::string key = write_file(dir, "k", std::string(32, 'k'));
  const std::string other = write_file(dir, "o", std::string(32, 'o'));
  auto ok = run_talvo(
      {"--data", db, "--encryption-key", key, "--eval", "db.c.insert({\"k\": 1})", "--json"});
  EXPECT_EQ(ok.out, "{\"ok\":true,\"data\":{\"id\":1}}\n");
  // The snapshot belongs between the first insert and the refused sessions. Taken later, it could
  // already contain a change that it is meant to reveal.
  const auto before = folder_bytes(db);

  const std::string folder = "database folder '" + db + "'";
  const std::pair<std::vector<std::string>, std::string> sessions[] = {
      {{"--data", db, "--json"}, folder + " is encrypted and no encryption key was given"},
      {{"--data", db, "--encryption-key", other, "--json"},
       "the encryption key does not open " + folder + " (" +
           (fs::path(db) / "_key_check").string() + ")"},
  };
  for (const auto& [args, refusal] : sessions) {
    // The number of arguments labels the session in a failure: 3 for the one without a key, 5 for
    // the one with the other key.
    SCOPED_TRACE(args.size());
    // The piped insert would create the collection "d" if the folder did open, so a session that
    // got through would leave visible traces in the folder.
    auto refused = run_talvo(args, "db.d.insert({\"k\": 2})\n");
    EXPECT_EQ(refused.status, 1);
    // Even the banner is absent, so the refusal comes before the interactive loop starts.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: failed to open database: decryption error: " + refusal + "\n");
    EXPECT_EQ(folder_bytes(db), before);
  }

  auto counted = run_talvo(
      {"--data", db, "--encryption-key", key, "--eval", "db.c.count({})", "--json"});
  EXPECT_EQ(counted.out, "{\"ok\":true,\"data\":{\"count\":1}}\n") << counted.err;
  auto next = run_talvo(
      {"--data", db, "--encryption-key", key, "--eval", "db.c.insert({\"k\": 3})", "--json"});
  // The id follows directly on the first one, which shows that the refused sessions used up no
  // number.
  EXPECT_EQ(next.out, "{\"ok\":true,\"data\":{\"id\":2}}\n");
}

// The write commands reach the engine: one stream of lines, each answered in order.
TEST(Shell, WriteCommandsOnTheEngine) {
  TempDir dir;
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"},
                     "db.c.insertMany([{\"a\": 1}, {\"a\": 2}, {\"a\": 2}])\n"
                     "db.c.insertMany([{\"a\": 4}, 5])\n"
                     "db.c.insert({\"a\": 6})\n"
                     "db.c.updateOne({\"a\": 2}, {\"$set\": {\"b\": 1}})\n"
                     "db.c.update({\"a\": {\"$gte\": 2}}, {\"$inc\": {\"a\": 10}})\n"
                     "db.c.update({}, {\"a\": 1})\n"
                     "db.c.find({\"b\": 1})\n");
  EXPECT_EQ(r.status, 0);
  // The banner is printed even with --json, so the replies start at the first envelope. The check
  // after this line has to stop the test when there is none, because substr with npos as its start
  // throws.
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  // The batch holding a 5 is refused as a whole: its valid document takes no id, so the next
  // insert gets 4. The condition "a at least 2" then matches ids 2, 3 and 4, giving three
  // modified. Document 2 was changed twice, by updateOne and by the increment, so it ends at
  // version 3 with a = 2 + 10 = 12.
  EXPECT_EQ(
      r.out.substr(body),
      "{\"ok\":true,\"data\":[1,2,3]}\n"
      "{\"ok\":false,\"error\":\"document must be a JSON object\"}\n"
      "{\"ok\":true,\"data\":{\"id\":4}}\n"
      "{\"ok\":true,\"data\":{\"modified\":1}}\n"
      "{\"ok\":true,\"data\":{\"modified\":3}}\n"
      R"j({"ok":false,"error":"invalid query: update takes operators ($set, $unset, $inc, )j"
      R"j(...) or a pipeline ([{\"$set\": ...}]), not a replacement document: 'a' is not an )j"
      R"j(operator (to set it: {\"$set\": {\"a\": ...}})"})j"
      "\n"
      "{\"ok\":true,\"data\":[{\"_id\":2,\"_version\":3,\"a\":12,\"b\":1}]}\n");
}

// The index commands reach the engine: every line's envelope, in order, over one process.
TEST(Shell, IndexCommandsOnTheEngine) {
  TempDir dir;
  // One process runs all the lines, so the later ones depend on the indexes made before them. The
  // text search is sent twice, before and after its index exists, to get first the refusal and
  // then an empty result.
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"},
                     "db.c.createIndex('a')\n"
                     "db.c.createIndex('a')\n"
                     "db.c.createUniqueIndex('a')\n"
                     "db.c.createUniqueIndex('u')\n"
                     "db.c.createCompositeIndex([\"a\",\"b\"])\n"
                     "db.c.textSearch('anything')\n"
                     "db.c.createTextIndex([\"t\"])\n"
                     "db.c.createTextIndex([\"s\"])\n"
                     "db.c.textSearch('anything')\n"
                     "db.c.createVectorIndex('v', 2, \"euclidean\")\n"
                     "db.c.vectorSearch('v', [1, 2, 3])\n"
                     "db.c.vectorSearch('w', [1])\n"
                     "db.c.listIndexes()\n"
                     "db.c.dropIndex('a_b')\n"
                     "db.c.dropIndex('a_b')\n"
                     "db.a/b.listIndexes()\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Repeating createIndex on "a" succeeds, but a unique index on the same field is refused. A
  // second text index is refused even on another field, since both would be named "_text". The
  // list shows the created indexes in order of creation. The raw strings with the delimiter j
  // contain a closing parenthesis followed by a quote, which would end a plain raw string too
  // early.
  const std::string expected =
      R"({"ok":true,"data":"index created"})"
      "\n"
      R"({"ok":true,"data":"index created"})"
      "\n"
      R"({"ok":false,"error":"index already exists: a"})"
      "\n"
      R"({"ok":true,"data":"unique index created"})"
      "\n"
      R"({"ok":true,"data":{"index":"a_b"}})"
      "\n"
      R"({"ok":false,"error":"invalid query: no text index on this collection; create one with )"
      R"j(createTextIndex in the shell (the create_text_index command)"})j"
      "\n"
      R"({"ok":true,"data":"text index created"})"
      "\n"
      R"({"ok":false,"error":"index already exists: _text"})"
      "\n"
      R"({"ok":true,"data":[]})"
      "\n"
      R"({"ok":true,"data":"vector index created"})"
      "\n"
      R"({"ok":false,"error":"invalid query: query vector dimension mismatch: expected 2, got 3"})"
      "\n"
      R"({"ok":false,"error":"invalid query: no vector index on field 'w'; create one with )"
      R"j(createVectorIndex in the shell (the create_vector_index command)"})j"
      "\n"
      R"({"ok":true,"data":[)"
      R"({"name":"a","index_type":"field","fields":["a"],"unique":false},)"
      R"({"name":"u","index_type":"unique","fields":["u"],"unique":true},)"
      R"({"name":"a_b","index_type":"composite","fields":["a","b"],"unique":false},)"
      R"({"name":"_text","index_type":"text","fields":["t"],"unique":false},)"
      R"({"name":"_vec_v","index_type":"vector","fields":["v"],"unique":false,"dimension":2,)"
      R"("metric":"euclidean"}]})"
      "\n"
      R"({"ok":true,"data":"index dropped"})"
      "\n"
      R"({"ok":false,"error":"index not found: a_b"})"
      "\n"
      R"({"ok":false,"error":"collection not found: a/b"})"
      "\n";
  // Comparing the end of the output passes over the banner and still requires the replies to be
  // complete and in order, with nothing after them.
  EXPECT_TRUE(r.out.ends_with(expected)) << r.out;
}

// Searches over documents inserted through the shell.
TEST(Shell, SearchesOverInsertedDocuments) {
  TempDir dir;
  // The documents are inserted before either index exists, so creating an index has to take in
  // what the collection already holds.
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"},
                     "db.c.insert({\"t\": \"red apples\", \"v\": [0, 1]})\n"
                     "db.c.insert({\"t\": \"blue sky\", \"v\": [3, 4]})\n"
                     "db.c.createTextIndex([\"t\"])\n"
                     "db.c.createVectorIndex('v', 2, \"euclidean\")\n"
                     "db.c.textSearch('apples')\n"
                     "db.c.vectorSearch('v', [3, 4], 1)\n");
  EXPECT_EQ(r.status, 0);
  // The last two lines answer the searches.
  std::vector<std::string> lines;
  // Collects the text before each line break; a last piece without one would be dropped. The start
  // moves to one past the break, and the loop ends when no further break is found.
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  // Guards the two accesses from the end below: with fewer than two lines, size() - 2 would wrap
  // around to a huge index.
  ASSERT_GE(lines.size(), 2u) << r.out;
  const JsonValue text = json(lines[lines.size() - 2]);
  ASSERT_EQ(text.get("data")->as_array().size(), 1u) << r.out;
  const JsonValue& hit = text.get("data")->as_array()[0];
  EXPECT_EQ(hit.get("t")->as_string(), "red apples");
  // The score itself is left open; it is enough that the hit carries a number.
  EXPECT_TRUE(hit.get("_score")->is_number());
  const JsonValue vector = json(lines.back());
  ASSERT_EQ(vector.get("data")->as_array().size(), 1u) << r.out;
  const JsonValue& nearest = vector.get("data")->as_array()[0];
  EXPECT_EQ(nearest.get("t")->as_string(), "blue sky");
  // The query equals the stored vector [3, 4], so the distance is zero and the similarity is at
  // its full value. The comparison is on the number's text, so a bare 1 would not pass for 1.0.
  EXPECT_EQ(nearest.get("_similarity")->number_text(), "1.0");
  EXPECT_EQ(nearest.get("_distance")->number_text(), "0.0");
}

// One transaction over two collections, committed through piped lines; a new process reads
// both back. A rolled-back transaction leaves nothing behind.
TEST(Shell, TransactionCommitsAcrossCollections) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // The repeated begin and the repeated commit are deliberate: the first must be refused without
  // disturbing the open transaction, the second because none is open any more.
  auto r = run_talvo({"--data", db, "--json"},
                     "db.beginTransaction()\n"
                     "db.beginTransaction()\n"
                     "db.a.insert({\"x\": 1})\n"
                     "db.b.insertMany([{\"y\": 1}, {\"y\": 2}])\n"
                     "db.a.find({})\n"
                     "db.a.count()\n"
                     "db.commitTransaction()\n"
                     "db.commitTransaction()\n"
                     "db.beginTransaction()\n"
                     "db.a.insert({\"x\": 2})\n"
                     "db.rollbackTransaction()\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  // Reads inside the transaction do not see its own writes: after the insert, find answers an
  // empty list and count answers 0. An insert already reports its id while insertMany answers
  // "buffered". The rolled-back insert still reports id 2, and the second transaction gets number
  // 2.
  EXPECT_EQ(r.out.substr(body),
            "{\"ok\":true,\"data\":{\"tx_id\":1}}\n"
            "{\"ok\":false,\"error\":\"transaction already active\"}\n"
            "{\"ok\":true,\"data\":{\"id\":1}}\n"
            "{\"ok\":true,\"data\":\"buffered\"}\n"
            "{\"ok\":true,\"data\":[]}\n"
            "{\"ok\":true,\"data\":{\"count\":0}}\n"
            "{\"ok\":true,\"data\":\"committed\"}\n"
            "{\"ok\":false,\"error\":\"no active transaction\"}\n"
            "{\"ok\":true,\"data\":{\"tx_id\":2}}\n"
            "{\"ok\":true,\"data\":{\"id\":2}}\n"
            "{\"ok\":true,\"data\":\"rolled back\"}\n");

  // A new process finds x = 1 alone, so the committed insert reached the disk and the one from the
  // rolled-back transaction did not.
  auto a = run_talvo({"--data", db, "--eval", "db.a.find({})", "--json"});
  EXPECT_EQ(a.out, "{\"ok\":true,\"data\":[{\"_id\":1,\"_version\":1,\"x\":1}]}\n");
  auto b = run_talvo({"--data", db, "--eval", "db.b.find({})", "--json"});
  EXPECT_EQ(b.out,
            "{\"ok\":true,\"data\":[{\"_id\":1,\"_version\":1,\"y\":1},"
            "{\"_id\":2,\"_version\":1,\"y\":2}]}\n");
}

// The bucket commands of the shell's syntax reach the blob store; none needs a collection.
TEST(Shell, BucketCommandsOnTheEngine) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  auto r = run_talvo({"--data", db, "--json"},
                     "db.createBucket('docs')\n"
                     "db.createBucket('bad/name')\n"
                     "show buckets\n"
                     "db.deleteBucket('docs')\n"
                     "db.deleteBucket('docs')\n"
                     "show buckets\n");
  EXPECT_EQ(r.status, 0);
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  const std::string out = r.out.substr(body);
  // The lambda is called on the spot, which lets the finished vector be const. It cuts the replies
  // at the line breaks, one element for each command sent.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      v.push_back(out.substr(at, nl - at));
    }
    return v;
  }();
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], "{\"ok\":true,\"data\":\"bucket created\"}");
  // A name against the rules is an invalid name, not an I/O failure.
  EXPECT_EQ(lines[1],
            "{\"ok\":false,\"error\":\"invalid bucket name 'bad/name': contains invalid "
            "characters\"}");
  // The list holds "docs" alone, so the refused name left no bucket behind.
  EXPECT_EQ(lines[2], "{\"ok\":true,\"data\":[\"docs\"]}");
  EXPECT_EQ(lines[3], "{\"ok\":true,\"data\":\"bucket deleted\"}");
  EXPECT_EQ(lines[4], "{\"ok\":false,\"error\":\"bucket not found: docs\"}");
  EXPECT_EQ(lines[5], "{\"ok\":true,\"data\":[]}");
}

// "db.backup(...)" writes an archive the system's tar reads; a second backup to the same path
// is refused and leaves the first archive alone.
TEST(Shell, AggregatePipedIn) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // Group "a" sums 1 + 3 = 4 and group "b" has just the 2. The sort on "_id" fixes the order of
  // the groups, without which the exact comparison below would depend on how the grouping emits
  // them.
  auto r = run_talvo({"--data", db, "--json"},
                     "db.c.insertMany([{\"g\": \"a\", \"n\": 1}, {\"g\": \"b\", \"n\": 2}, "
                     "{\"g\": \"a\", \"n\": 3}])\n"
                     "db.c.aggregate([{\"$group\": {\"_id\": \"$g\", \"s\": {\"$sum\": \"$n\"}}}, "
                     "{\"$sort\": {\"_id\": 1}}])\n"
                     "db.c.aggregate([{\"$bogus\": 1}])\n");
  EXPECT_EQ(r.status, 0);
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  const std::string out = r.out.substr(body);
  const size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos) << out;
  // The reply to insertMany is skipped by starting after the first line break; the remainder has
  // to match to the last byte.
  EXPECT_EQ(out.substr(first + 1),
            "{\"ok\":true,\"data\":[{\"_id\":\"a\",\"s\":4},{\"_id\":\"b\",\"s\":2}]}\n"
            "{\"ok\":false,\"error\":\"invalid pipeline: unknown stage: $bogus\"}\n");
}

TEST(Shell, BackupIntoANewFolder) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // The folder "saved" does not exist yet, so the backup has to create it on the way to its file.
  const std::string archive = (dir / "saved" / "b.tar.gz").string();
  auto r = run_talvo({"--data", db, "--json"},
                     "db.a.insert({\"x\": 1})\n"
                     "db.backup(\"" + archive + "\")\n"
                     "db.backup(\"" + archive + "\")\n");
  EXPECT_EQ(r.status, 0);
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  const std::string out = r.out.substr(body);
  const size_t first = out.find('\n');
  ASSERT_NE(first, std::string::npos) << out;
  const size_t second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  // The second reply lies between the two line breaks: it starts at first + 1 and has second -
  // first - 1 characters, which leaves both breaks out.
  const std::string reply = out.substr(first + 1, second - first - 1);
  EXPECT_TRUE(reply.starts_with("{\"ok\":true,\"data\":{\"status\":\"backup completed\",\"path\":\"" +
                                archive + "\",\"size_bytes\":"))
      << reply;
  EXPECT_TRUE(reply.ends_with(",\"collections\":1}}")) << reply;
  EXPECT_EQ(out.substr(second + 1),
            "{\"ok\":false,\"error\":\"backup error: output path already exists: " + archive +
                "\"}\n");
  const uint64_t size = fs::file_size(archive);
  // The size is taken from the finished file, not written into the test. The comma closes the
  // search: without it, a size of 123 would also be found inside 1234.
  EXPECT_NE(reply.find("\"size_bytes\":" + std::to_string(size) + ","), std::string::npos) << reply;

  std::string listing;
  FILE* p = ::popen(("tar -tzf '" + archive + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  // Reads until fread returns 0 and appends just the bytes received, since the last block is
  // usually shorter than the buffer.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
  // pclose waits for tar and returns its status. Zero means that tar read the archive to its end
  // without an error, which the listing alone would not show.
  EXPECT_EQ(::pclose(p), 0) << listing;
  EXPECT_NE(listing.find("a.wal\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("_tx_commit_log\n"), std::string::npos) << listing;
}

// A bucket without objects comes back from a backup; an empty backup path is refused by name.
TEST(Shell, BackupKeepsAnEmptyBucket) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  const std::string archive = (dir / "b.tar.gz").string();
  // The backup with an empty path is sent before the real one, which also shows that its refusal
  // does not keep the next backup from running.
  auto r = run_talvo({"--data", db, "--json"},
                     "db.createBucket(\"empty\")\n"
                     "db.backup(\"\")\n"
                     "db.backup(\"" + archive + "\")\n");
  EXPECT_EQ(r.status, 0);
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  const std::string out = r.out.substr(body);
  EXPECT_NE(out.find("{\"ok\":false,\"error\":\"backup error: no output path given (the path is "
                     "empty)\"}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"status\":\"backup completed\""), std::string::npos) << out;

  const fs::path restored = dir / "restored";
  // tar changes into the folder named by -C before it extracts, so the folder must exist first.
  fs::create_directories(restored);
  ASSERT_EQ(std::system(("tar -xzf '" + archive + "' -C '" + restored.string() + "'").c_str()), 0);
  // The unpacked folder is opened directly as a database, with no restore command in between.
  auto shown = run_talvo({"--data", restored.string(), "--eval", "show buckets", "--json"});
  EXPECT_EQ(shown.out, "{\"ok\":true,\"data\":[\"empty\"]}\n") << shown.err;
}

TEST(Shell, InteractiveLoopOverAPipeOnTheEngine) {
  TempDir dir;
  // The input mixes a line ending in CR LF, an empty line, leading spaces and a line that does not
  // parse. The ping after quit must stay unanswered, which the check on the end of the output
  // shows: the last reply there is the empty list from find.
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"},
                     "db.c.count()\r\n\n  db.c.find({})\nnope\nquit\nping\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("\n _____")) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("quit.\n\n{\"ok\":true,\"data\":{\"count\":0}}\n"
                      "{\"ok\":true,\"data\":[]}\n"))
      << r.out;
  EXPECT_EQ(r.err, "Parse error: unknown command: nope\n");
}

// A standard stream closed by the caller must not hand its number to a database file: the
// replies and messages would be written into the lock file or the commit log.
TEST(Shell, ClosedStandardStreamsWriteIntoNoDatabaseFile) {
  // On POSIX systems an opened file gets the lowest free descriptor number, so with 1 or 2 closed
  // at the start, the next file opened would take the place of standard output or standard error.
  const std::vector<std::vector<int>> closings = {{1}, {2}, {1, 2}};
  for (const auto& closed : closings) {
    TempDir dir;
    const std::string db = (dir / "db").string();
    auto r = run_in_child(
        [&]() -> int {
          // The streams are closed in the child before exec, so the program starts without them
          // and the test process keeps its own.
          for (int fd : closed) ::close(fd);
          exec_talvo({"--data", db, "--json"});
        },
        "db.c.insert({\"a\":1})\nnope\ndb.c.find({})\n");
    EXPECT_EQ(r.status, 0) << closed.size();
    for (const auto& entry : fs::recursive_directory_iterator(db)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      // One text for each kind of output the session produces: the banner, the message for the
      // line "nope", and the envelopes of the insert and the find.
      for (const char* text : {"_____", "Parse error", "\"ok\""}) {
        EXPECT_EQ(bytes.find(text), std::string::npos) << entry.path() << " holds " << text;
      }
    }
    EXPECT_EQ(fs::file_size(dir / "db" / "_lock"), 0u);
    // The insert took effect even where its reply had nowhere to go, and the database opens
    // normally afterwards.
    EXPECT_EQ(run_talvo({"--data", db, "--eval", "db.c.count()", "--json"}).out,
              "{\"ok\":true,\"data\":{\"count\":1}}\n");
  }
}

// The lines of a script that are not UTF-8 are refused one by one; the others run.
TEST(Shell, PipedLineThatIsNotUtf8IsRefusedAlone) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  const std::string script =
      "db.t.insert({\"a\":1})\ndb.t.insert({\"s\":\"\xff\"})\ndb.t.insert({\"a\":2})\n";
  auto json_run = run_talvo({"--data", db, "--json"}, script);
  EXPECT_EQ(json_run.status, 0);
  EXPECT_EQ(json_run.err, "");
  // The documents around the refused line get ids 1 and 2, so that line consumed none.
  EXPECT_TRUE(json_run.out.ends_with(
      "quit.\n\n"
      "{\"ok\":true,\"data\":{\"id\":1}}\n"
      "{\"ok\":false,\"error\":\"line is not valid UTF-8; it was not run\"}\n"
      "{\"ok\":true,\"data\":{\"id\":2}}\n"))
      << json_run.out;
  // The same script runs again on the same database, so its ids continue with 3 and 4. Without
  // --json the refusal is printed as an "Error:" line, still on standard output and in its place
  // between the replies.
  auto plain = run_talvo({"--data", db}, script);
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(plain.out.ends_with(
      "quit.\n\n{\n  \"id\": 3\n}\nError: line is not valid UTF-8; it was not run\n{\n  \"id\": 4\n}\n"))
      << plain.out;
  EXPECT_EQ(run_talvo({"--data", db, "--eval", "db.t.count()", "--json"}).out,
            "{\"ok\":true,\"data\":{\"count\":4}}\n");
}

// updateOne and deleteOne would write outside the transaction, where a rollback cannot reach:
// they are refused and write nothing; update and delete with an "_id" filter join it.
TEST(Shell, OneDocumentWritesInATransactionAreRefused) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // This is a format string: {} takes the method to use instead, and the doubled braces come out
  // as single ones. The backslashes survive into the text because the reply is JSON and escapes
  // the quotes around _id. It is held in a variable, so the calls below pass it through
  // fmt::runtime.
  const std::string refusal =
      " does not join the active transaction and was not run: use {} with a filter that matches "
      "only the document to change (for example {{\\\"_id\\\": 1}}), which joins it, or "
      "commit or roll back first";
  auto r = run_talvo({"--data", db, "--json"},
                     "db.a.insertMany([{\"k\": 1}, {\"k\": 2}])\n"
                     "db.beginTransaction()\n"
                     "db.a.updateOne({\"k\": 1}, {\"$set\": {\"k\": 9}})\n"
                     "db.a.deleteOne({\"k\": 2})\n"
                     "db.a.update({\"_id\": 1}, {\"$set\": {\"k\": 9}})\n"
                     "db.a.delete({\"_id\": 2})\n"
                     "db.a.count()\n"
                     "db.rollbackTransaction()\n"
                     "db.a.find({})\n"
                     "db.beginTransaction()\n"
                     "db.a.update({\"_id\": 1}, {\"$set\": {\"k\": 9}})\n"
                     "db.a.delete({\"_id\": 2})\n"
                     "db.commitTransaction()\n"
                     "db.a.find({})\n"
                     "db.a.updateOne({\"k\": 9}, {\"$set\": {\"k\": 10}})\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  // In the first transaction the count stays 2 because the update and the delete are merely
  // queued, and after the rollback both documents are still at version 1. The second one commits
  // the same two writes: document 1 reaches version 2 with k = 9 and document 2 is gone. The final
  // updateOne succeeds because no transaction is open.
  EXPECT_EQ(r.out.substr(body),
            "{\"ok\":true,\"data\":[1,2]}\n"
            "{\"ok\":true,\"data\":{\"tx_id\":1}}\n"
            "{\"ok\":false,\"error\":\"updateOne" + fmt::format(fmt::runtime(refusal), "update") +
                "\"}\n"
                "{\"ok\":false,\"error\":\"deleteOne" +
                fmt::format(fmt::runtime(refusal), "delete") +
                "\"}\n"
                "{\"ok\":true,\"data\":\"buffered\"}\n"
                "{\"ok\":true,\"data\":\"buffered\"}\n"
                "{\"ok\":true,\"data\":{\"count\":2}}\n"
                "{\"ok\":true,\"data\":\"rolled back\"}\n"
                "{\"ok\":true,\"data\":[{\"_id\":1,\"_version\":1,\"k\":1},"
                "{\"_id\":2,\"_version\":1,\"k\":2}]}\n"
                "{\"ok\":true,\"data\":{\"tx_id\":2}}\n"
                "{\"ok\":true,\"data\":\"buffered\"}\n"
                "{\"ok\":true,\"data\":\"buffered\"}\n"
                "{\"ok\":true,\"data\":\"committed\"}\n"
                "{\"ok\":true,\"data\":[{\"_id\":1,\"_version\":2,\"k\":9}]}\n"
                "{\"ok\":true,\"data\":{\"modified\":1}}\n");
}

// Input that would silently become something else is refused with an error reply, nothing is
// written, and the next command is answered.
TEST(Shell, MistakesAreRefusedNotTakenAsData) {
  // 1e400 and -1e999 lie beyond the largest 64-bit float. The collection "n" holds a document
  // whose "a" is null, so if such a number were read as null, the delete would remove it and the
  // final find would show the loss.
  const std::string number =
      "is out of range: its magnitude is beyond what a 64-bit float holds (about 1.8e308)";
  const std::string top = "(the top level takes $and, $or, $nor and $expr)";
  // The backslashes in the raw string are meant literally: the message contains quotes, and the
  // envelope carries them in escaped form.
  const std::string replacement =
      R"j(update takes operators ($set, $unset, $inc, ...) or a pipeline ([{\"$set\": ...}]), )j"
      R"j(not a replacement document: 'qty' is not an operator (to set it: )j"
      R"j({\"$set\": {\"qty\": ...}}))j";
  const std::string types =
      "int, long, integer, double, number, string, object, array, bool, boolean, null";
  // Puts the text into the envelope as it stands, so a text containing quotes has to be escaped
  // already, as the replacement message is.
  auto error = [](const std::string& text) { return R"({"ok":false,"error":")" + text + "\"}"; };
  // Each line and its reply.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {R"(db.t.insert({"a": [1,2,3,4], "p": 2.567}))", R"({"ok":true,"data":{"id":1}})"},
      {R"(db.t.aggregate([{"$project": {"typo": {"$mulitply": ["$p", 2]}, "s": {"$slice": []}}}]))",
       error("invalid pipeline: unknown expression operator '$mulitply'")},
      {R"(db.t.update({}, [{"$set": {"y": {"$mulitply": ["$p", 2]}}}]))",
       error("invalid pipeline: unknown expression operator '$mulitply'")},
      {R"(db.t.update({"zz": 1}, [{"$set": {"y": {"$round": ["$p", 1]}}}]))",
       error("invalid pipeline: unknown expression operator '$round'")},
      {R"(db.t.update({"name": "pen"}, {"qty": 9}))", error("invalid query: " + replacement)},
      {R"(db.n.insert({"a": 1e400}))", error("json error: number 1e400 " + number)},
      {R"(db.n.insert({"a": null}))", R"({"ok":true,"data":{"id":1}})"},
      {R"(db.n.update({}, {"$set": {"a": -1e999}}))", error("json error: number -1e999 " + number)},
      {R"(db.n.delete({"a": 1e400}))", error("json error: number 1e400 " + number)},
      {R"(db.n.find({"$ro": [{"a": 1}]}))",
       error("invalid query: unknown top-level operator: $ro " + top)},
      {R"(db.n.delete({"$ro": [{"a": null}]}))",
       error("invalid query: unknown top-level operator: $ro " + top)},
      {R"(db.n.find({"a": {"$type": "strng"}}))",
       error("invalid query: unknown $type name: strng (known: " + types + ")")},
      {R"(db.t.textSearch("x"))",
       error("invalid query: no text index on this collection; create one with createTextIndex "
             "in the shell (the create_text_index command)")},
      {R"(db.t.vectorSearch("v", [1, 2], 3))",
       error("invalid query: no vector index on field 'v'; create one with createVectorIndex in "
             "the shell (the create_vector_index command)")},
      // Nothing was written by the refused commands.
      {"db.t.find({})", R"({"ok":true,"data":[{"_id":1,"_version":1,"a":[1,2,3,4],"p":2.567}]})"},
      {"db.n.find({})", R"({"ok":true,"data":[{"_id":1,"_version":1,"a":null}]})"},
  };
  // Commands and replies are joined in the same order for a single session. A missing or
  // additional reply would shift all that follow, so the one comparison at the end covers the
  // number of replies as well.
  std::string input, want;
  for (const auto& [line, reply] : lines) {
    input += line + "\n";
    want += reply + "\n";
  }
  TempDir dir;
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(body), want);
}

// Every option a command is given is either done or refused: a find in a transaction sorts,
// skips and limits what it read, and an argument, option or modifier the shell's syntax does not
// take is refused by name (a parse error, so nothing is run or written) instead of answering
// success for something else.
TEST(Shell, OptionsAreDoneOrRefusedNeverDropped) {
  // A row with a non-empty "refused" is expected on standard error and its "reply" is not used;
  // otherwise the reply is expected on standard output. The default value lets the rows that
  // succeed leave the last field out.
  struct Line {
    std::string line;
    std::string reply;         // the envelope on standard output, or
    std::string refused = {};  // the parse error on standard error
  };
  // Builds the envelope of a find from pairs of id and n, with a comma before all but the first.
  // For example, the pair {5, 4} gives a document with _id 5, _version 1 and n 4. The version is
  // fixed at 1, which holds because no update in the table gets through.
  auto docs = [](std::initializer_list<std::pair<int, int>> id_n) {
    std::string out = R"({"ok":true,"data":[)";
    for (const auto& [id, n] : id_n) {
      if (out.back() != '[') out += ',';
      out += fmt::format(R"({{"_id":{},"_version":1,"n":{}}})", id, n);
    }
    return out + "]}";
  };
  // Ids 1 to 5 hold n = 1, 3, 2, 5, 4. Descending with limit 1 gives id 4, where n is 5. Ascending
  // with skip 2 drops n = 1 and 2 and leaves ids 2, 5 and 4. For n above 1, ids 2, 3, 4 and 5
  // match, and skipping three leaves id 5. A limit of 0 means no documents, not "no limit".
  const std::vector<Line> lines = {
      {R"(db.o.insertMany([{"n": 1}, {"n": 3}, {"n": 2}, {"n": 5}, {"n": 4}]))",
       R"({"ok":true,"data":[1,2,3,4,5]})"},
      {"db.beginTransaction()", R"({"ok":true,"data":{"tx_id":1}})"},
      {R"(db.o.find({}).sort({"n": -1}).limit(1))", docs({{4, 5}})},
      {R"(db.o.find({}).sort({"n": 1}).skip(2))", docs({{2, 3}, {5, 4}, {4, 5}})},
      {R"(db.o.find({"n": {"$gt": 1}}).skip(3))", docs({{5, 4}})},
      {R"(db.o.find({}).limit(0))", R"({"ok":true,"data":[]})"},
      {R"(db.o.find({}).sort({"n": "down"}))",
       R"j({"ok":false,"error":"invalid query: sort direction must be 1 (asc) or -1 (desc)"})j"},
      {"db.rollbackTransaction()", R"({"ok":true,"data":"rolled back"})"},
      // Refused: each would have answered success and done something else.
      {R"(db.o.update({"n": 9}, {"$set": {"x": 1}}, {"upsert": true}))", "",
       "update takes no options: 'upsert'"},
      {R"(db.o.updateOne({"n": 1}, {"$set": {"x": 1}}, {"upsert": true}))", "",
       "updateOne takes no options: 'upsert'"},
      {R"(db.o.find({"n": 1}, {"n": 1}))", "", "find takes one argument, the filter"},
      {R"(db.o.insert({"n": 6}, {"n": 7}))", "", "insert takes one argument, the document"},
      {R"(db.o.delete({"n": 1}, {"justOne": true}))", "", "delete takes no options: 'justOne'"},
      {R"(db.o.createIndex("n", {"unique": true}))", "", "createIndex takes no options: 'unique'"},
      {R"(db.o.count({}).limit(1))", "", "count takes no .limit()"},
      {R"(db.o.findOne({}).sort({"n": -1}))", "", "findOne takes no .sort()"},
      {"db.o.drop(true)", "", "drop takes no arguments"},
      // Nothing of them was written.
      {R"(db.o.count({"x": {"$exists": true}}))", R"({"ok":true,"data":{"count":0}})"},
      {"db.o.count()", R"({"ok":true,"data":{"count":5}})"},
      {"db.o.listIndexes()", R"({"ok":true,"data":[]})"},
  };
  // The two streams are collected separately, so the order is checked within each of them but not
  // between them.
  std::string input, out, err;
  for (const Line& l : lines) {
    input += l.line + "\n";
    if (l.refused.empty()) {
      out += l.reply + "\n";
    } else {
      err += "Parse error: " + l.refused + "\n";
    }
  }
  TempDir dir;
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, err);
  const size_t body = r.out.find("{\"ok\"");
  ASSERT_NE(body, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(body), out);

  // --eval: the refusal ends with status 1 and sends nothing.
  auto eval = run_talvo({"--data", (dir / "db").string(), "--eval",
                         R"(db.o.update({"n": 9}, {"$set": {"x": 1}}, {"upsert": true}))"});
  EXPECT_EQ(eval.status, 1);
  EXPECT_EQ(eval.out, "");
  EXPECT_EQ(eval.err, "Parse error: update takes no options: 'upsert'\n");
}

// A document over the record limit is the caller's mistake, refused before it takes an id: the
// next insert gets the id it would have had.
TEST(Shell, DocumentOverTheRecordLimitTakesNoId) {
  TempDir dir;
  std::mt19937_64 rng(11);
  // 17 << 20 is 17825792 bytes, above the limit of 16777215 that the reply names, before the rest
  // of the document is even counted.
  std::string big(17u << 20, ' ');
  // Picks one of 26 letters and turns it into a capital when the second draw is odd, by adding 'A'
  // - 'a', which is -32 in ASCII: 'c' (99) becomes 'C' (67). Letters need no escaping in JSON, so
  // the text can be pasted between quotes as it is.
  for (char& ch : big) ch = static_cast<char>('a' + rng() % 26 + (rng() % 2) * ('A' - 'a'));
  auto r = run_talvo({"--data", (dir / "db").string(), "--json"},
                     "db.t.insert({\"a\": 1})\n"
                     "db.t.insert({\"big\": \"" +
                         big +
                         "\"})\n"
                         "db.t.insert({\"a\": 2})\n"
                         "db.t.count()\n");
  EXPECT_EQ(r.status, 0);
  const size_t body = r.out.find("{\"ok\"");
  // The output is cut in the failure messages, so that a reply quoting the huge document cannot
  // flood the log.
  ASSERT_NE(body, std::string::npos) << r.out.substr(0, 400);
  const std::string replies = r.out.substr(body);
  // regex_match needs the whole text to match, so no extra reply can slip in. The size in the
  // message is left open, while the limit and the ids 1 and 2 are fixed.
  EXPECT_TRUE(std::regex_match(
      replies, std::regex(R"j(\{"ok":true,"data":\{"id":1\}\}\n)j"
                          R"j(\{"ok":false,"error":"io error: document too large: \d+ bytes, the )j"
                          R"j(limit is 16777215 bytes"\}\n)j"
                          R"j(\{"ok":true,"data":\{"id":2\}\}\n)j"
                          R"j(\{"ok":true,"data":\{"count":2\}\}\n)j")))
      << replies.substr(0, 600);
}

// Leaving the shell with a transaction open (here its commit line does not parse) rolls the
// transaction back and says so on standard error; the exit status stays 0, as for any failed
// line of a piped script.
TEST(Shell, LeavingWithAnOpenTransactionSaysItWasRolledBack) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  // The misspelt commit in the last line is intended: it does not parse, so the input ends with
  // the transaction still open.
  auto r = run_talvo({"--data", db, "--json"},
                     "db.beginTransaction()\n"
                     "db.t.insert({\"a\": 1})\n"
                     "db.t.insertMany([{\"a\": 2}, {\"a\": 3}])\n"
                     "db.t.delete({\"a\": 0})\n"
                     "db.commitTransation()\n");
  EXPECT_EQ(r.status, 0);
  // The four queued writes are one insert, two from insertMany and one delete, which counts
  // although no document has a = 0. The parse error comes first because the rollback is reported
  // when the session ends.
  EXPECT_EQ(r.err,
            "Parse error: expected db.<collection>.<method>(...), got: db.commitTransation()\n"
            "an open transaction was rolled back: 4 queued writes\n");
  EXPECT_EQ(run_talvo({"--data", db, "--eval", "db.t.count()", "--json"}).out,
            "{\"ok\":true,\"data\":{\"count\":0}}\n");
  // So does a one-shot command that leaves one open; a committed one leaves nothing to say.
  auto eval = run_talvo({"--data", db, "--eval", "db.beginTransaction()", "--json"});
  // An open transaction without any writes is still reported, with a count of 0, and does not
  // change the exit status.
  EXPECT_EQ(eval.status, 0);
  EXPECT_EQ(eval.err, "an open transaction was rolled back: 0 queued writes\n");
  auto committed = run_talvo({"--data", db, "--json"},
                             "db.beginTransaction()\ndb.t.insert({})\ndb.commitTransaction()\n");
  EXPECT_EQ(committed.err, "");
}

// In embedded mode the help ends with one line naming what only a server serves.
TEST(Shell, EmbeddedHelpNamesTheServerOnlyCommands) {
  TempDir dir;
  auto r = run_talvo({"--data", (dir / "db").string()}, "help\n");
  EXPECT_EQ(r.status, 0);
  // The check includes the last entry of the general help, so the server line must follow directly
  // after it and be the last thing printed.
  EXPECT_TRUE(r.out.ends_with(
      "  exit / quit                               Exit the shell\n"
      "Needs a server (--host): SQL, show databases, show schedules, "
      "db.create/drop/useDatabase()\n"))
      << r.out;
}

// The folder that cannot be opened is named: a regular file, and a path under one.
TEST(Shell, EngineOpenFailure) {
  TempDir dir;
  const std::string file = write_file(dir, "not-a-dir", "x");
  // The second path has a regular file as its parent, so the folder cannot be created there. Both
  // cases give the same system error, number 20 on Linux, and the message names the path exactly
  // as it was given.
  for (const std::string& data : {file, file + "/db"}) {
    auto r = run_talvo({"--data", data, "--eval", "ping"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: failed to open database: io error: " + data +
                         ": Not a directory (os error 20)\n");
  }
}

TEST(Shell, ColourFollowsTheEnvironment) {
  TempDir dir;
  const std::string db = (dir / "db").string();
  const std::vector<std::string> args = {"--data", db, "--eval", "ping"};
  EXPECT_EQ(run_talvo(args).out, "pong\n");  // not a console: no colour
  EXPECT_EQ(run_talvo(args, "", {{"CLICOLOR_FORCE", "1"}}).out, "\x1b[32mpong\x1b[0m\n");
  // With both variables set, the forcing one wins over NO_COLOR, so the answer is still wrapped in
  // green and reset.
  EXPECT_EQ(run_talvo(args, "", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}).out,
            "\x1b[32mpong\x1b[0m\n");
  // Raw JSON stays free of colour codes even when colour is forced, so a program reading it can
  // parse the line as it is.
  EXPECT_EQ(
      run_talvo({"--data", db, "--eval", "ping", "--json"}, "", {{"CLICOLOR_FORCE", "1"}}).out,
      "{\"ok\":true,\"data\":\"pong\"}\n");
}

}  // namespace
}  // namespace talvo::testing
