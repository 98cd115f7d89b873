// The embedded backend over a real engine opened in this process: the object and bucket
// commands reach the blob store, and the transaction commands reach the engine's transactions.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "shell/backend.h"
#include "test_util.h"

namespace talvo::shell {
namespace {

using talvo::testing::json;
using talvo::testing::TempDir;

struct Embedded {
  // Declared before the backend, so it is destroyed after it: the engine closes its files while
  // the directory still exists.
  TempDir dir;
  std::unique_ptr<Backend> backend;

  Embedded() {
    auto opened = open_embedded_backend(dir / "db", nullptr);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed open
    // is recorded here and leaves backend null. Each test must therefore check backend before its
    // first command.
    if (!opened) ADD_FAILURE() << opened.error();
    if (opened) backend = std::move(*opened);
  }
  // Needs a non-null backend. A refused command still arrives as a value holding {"ok":false,...},
  // so the expectation here fails just when execute itself gives an error and no envelope. In that
  // case the caller gets a default JsonValue.
  JsonValue run(std::string_view command) {
    auto reply = backend->execute(json(command));
    EXPECT_TRUE(reply.has_value()) << command;
    return reply ? std::move(*reply) : JsonValue();
  }
  // Comparing the compact text pins member order and number spelling as well as the values.
  std::string text(std::string_view command) { return to_json_compact(run(command)); }
};

// The result points into the reply, so the reply must outlive it; this is why the test keeps put,
// empty and listed in named variables. The static value gives the failure path something valid to
// refer to after the missing member has been reported.
const JsonValue& data_of(const JsonValue& reply) {
  static const JsonValue kNull;
  const JsonValue* data = reply.is_object() ? reply.as_object().find("data") : nullptr;
  EXPECT_NE(data, nullptr) << to_json_compact(reply);
  return data != nullptr ? *data : kNull;
}

TEST(ShellEmbedded, ObjectCommandsOnTheBlobStore) {
  Embedded e;
  ASSERT_TRUE(e.backend);
  EXPECT_EQ(e.text(R"({"cmd":"create_bucket","bucket":"docs"})"),
            R"({"ok":true,"data":"bucket created"})");
  // Looks just at the start of the envelope: the name must be refused, but the wording of the
  // error is left open.
  EXPECT_EQ(e.text(R"({"cmd":"create_bucket","bucket":"a..b"})").find(R"({"ok":false,)"), 0u);

  const JsonValue put =
      e.run(R"({"cmd":"put_object","bucket":"docs","key":"notes/1","data":"aGVsbG8gd29ybGQ=",)"
            R"("content_type":"text/plain","metadata":{"a":"x","n":1},"collection":"c"})");
  const JsonValue& meta = data_of(put);
  // Fatal, because the lines below follow the pointers from find() without a check.
  ASSERT_TRUE(meta.is_object()) << to_json_compact(put);
  EXPECT_EQ(meta.as_object().find("bucket")->as_string(), "docs");
  EXPECT_EQ(meta.as_object().find("key")->as_string(), "notes/1");
  // The 16 base64 characters end in one padding sign, so they hold 4 * 3 - 1 = 11 bytes. The size
  // counts the decoded bytes, not the text that was sent.
  EXPECT_EQ(meta.as_object().find("size")->number_text(), "11");
  EXPECT_EQ(meta.as_object().find("content_type")->as_string(), "text/plain");
  // Compared with a fixed text, so for the same content the etag has to come out the same on each
  // run.
  EXPECT_EQ(meta.as_object().find("etag")->as_string(), "5eb63bbbe01eeed093cb22bb8f5acdc3");
  // "n" is missing because its value is a number: metadata keeps string values and drops the rest
  // without an error. The extra "collection" member in the command has no effect.
  EXPECT_EQ(to_json_compact(*meta.as_object().find("metadata")), R"({"a":"x"})");

  // The same text comes back, with the metadata the put returned.
  EXPECT_EQ(e.text(R"({"cmd":"get_object","bucket":"docs","key":"notes/1"})"),
            R"({"ok":true,"data":{"content":"aGVsbG8gd29ybGQ=","metadata":)" +
                to_json_compact(meta) + "}}");
  // The head reply has the metadata directly under "data", while the get reply nests it beside
  // "content". Both are compared with the text of the put reply, so the three commands must write
  // the same members in the same order.
  EXPECT_EQ(e.text(R"({"cmd":"head_object","bucket":"docs","key":"notes/1"})"),
            R"({"ok":true,"data":)" + to_json_compact(meta) + "}");

  // Without "content_type" the default type; an empty text stores an empty object.
  const JsonValue empty = e.run(R"({"cmd":"put_object","bucket":"docs","key":"z","data":""})");
  EXPECT_EQ(data_of(empty).as_object().find("content_type")->as_string(),
            "application/octet-stream");
  EXPECT_EQ(data_of(empty).as_object().find("size")->number_text(), "0");
  EXPECT_EQ(
      e.text(R"({"cmd":"get_object","bucket":"docs","key":"z"})"),
      R"({"ok":true,"data":{"content":"","metadata":)" + to_json_compact(data_of(empty)) + "}}");

  // A refused text stores nothing, not even the bucket a put would create.
  EXPECT_EQ(e.text(R"({"cmd":"put_object","bucket":"fresh","key":"k","data":"YWI"})"),
            R"({"ok":false,"error":"invalid base64: Invalid padding"})");
  EXPECT_EQ(e.text(R"({"cmd":"list_buckets"})"), R"({"ok":true,"data":["docs"]})");

  // The two objects are "notes/1" and "z"; the prefix "notes/" then leaves one. With a limit of 1
  // the listing has to keep "notes/1", which sorts before "z".
  EXPECT_EQ(data_of(e.run(R"({"cmd":"list_objects","bucket":"docs"})")).as_array().size(), 2u);
  const JsonValue listed = e.run(R"({"cmd":"list_objects","bucket":"docs","prefix":"notes/"})");
  ASSERT_EQ(data_of(listed).as_array().size(), 1u);
  EXPECT_EQ(to_json_compact(data_of(listed).as_array()[0]), to_json_compact(meta));
  EXPECT_EQ(e.text(R"({"cmd":"list_objects","bucket":"docs","limit":1})"),
            R"({"ok":true,"data":[)" + to_json_compact(meta) + "]}");
  // An unknown bucket is an error, not an empty list.
  EXPECT_EQ(e.text(R"({"cmd":"list_objects","bucket":"nope"})"),
            R"({"ok":false,"error":"bucket not found: nope"})");

  EXPECT_EQ(e.text(R"({"cmd":"delete_object","bucket":"docs","key":"notes/1"})"),
            R"({"ok":true,"data":"object deleted"})");
  EXPECT_EQ(e.text(R"({"cmd":"get_object","bucket":"docs","key":"notes/1"})"),
            R"({"ok":false,"error":"blob not found: docs/notes/1"})");
  // Object "z" is still stored here, so a bucket does not have to be emptied before it is deleted.
  EXPECT_EQ(e.text(R"({"cmd":"delete_bucket","bucket":"docs"})"),
            R"({"ok":true,"data":"bucket deleted"})");
  EXPECT_EQ(e.text(R"({"cmd":"delete_bucket","bucket":"docs"})"),
            R"({"ok":false,"error":"bucket not found: docs"})");
  EXPECT_EQ(e.text(R"({"cmd":"list_buckets"})"), R"({"ok":true,"data":[]})");
}

// A transaction's writes on the real engine: a one-document write, which would escape the
// rollback, is refused and changes nothing; the transaction's own writes land at the commit.
TEST(ShellEmbedded, TransactionsCommitOrLeaveNothing) {
  Embedded e;
  ASSERT_TRUE(e.backend);
  // Runs before begin_tx, so it is committed at once: this document has _id 1 and _version 1, the
  // state that later reads are measured against.
  EXPECT_EQ(e.text(R"({"cmd":"insert","collection":"c","doc":{"a":1}})"),
            R"({"ok":true,"data":{"id":1}})");
  EXPECT_EQ(e.text(R"({"cmd":"begin_tx"})"), R"({"ok":true,"data":{"tx_id":1}})");
  // The transaction's find reads its options as any find does.
  EXPECT_EQ(e.text(R"({"cmd":"find","collection":"c","sort":{"a":5}})"),
            R"j({"ok":false,"error":"invalid query: sort direction must be 1 (asc) or -1 (desc)"})j");
  EXPECT_EQ(e.text(R"({"cmd":"find","collection":"c","sort":{"a":-1},"limit":1})"),
            R"({"ok":true,"data":[{"_id":1,"_version":1,"a":1}]})");
  EXPECT_EQ(e.text(R"({"cmd":"update","collection":"c","query":{},"update":{"$set":{"a":9}}})"),
            R"({"ok":true,"data":"buffered"})");
  // Matches only the start of the message, so the advice after it can be reworded without touching
  // this test.
  EXPECT_EQ(e.text(R"({"cmd":"update_one","collection":"c","query":{},"update":{"$set":{"a":2}}})")
                .find(R"({"ok":false,"error":"updateOne does not join the active transaction)"),
            0u);
  EXPECT_EQ(e.text(R"({"cmd":"delete_one","collection":"c","query":{}})")
                .find(R"({"ok":false,"error":"deleteOne does not join the active transaction)"),
            0u);
  // The buffered update to 9 does not show in the transaction's own find: the reply still has a =
  // 1 at version 1.
  EXPECT_EQ(e.text(R"({"cmd":"find","collection":"c"})"),
            R"({"ok":true,"data":[{"_id":1,"_version":1,"a":1}]})");
  EXPECT_EQ(e.text(R"({"cmd":"commit_tx"})"), R"({"ok":true,"data":"committed"})");
  EXPECT_EQ(e.text(R"({"cmd":"commit_tx"})"), R"({"ok":false,"error":"no active transaction"})");
  // The version went from 1 to 2, one step for one write. Had the refused update_one or delete_one
  // got through, a would be 2, the version higher, or the document gone.
  EXPECT_EQ(e.text(R"({"cmd":"find","collection":"c"})"),
            R"({"ok":true,"data":[{"_id":1,"_version":2,"a":9}]})");

  // A rolled-back transaction leaves nothing, and its id is answered "rolled back" once.
  EXPECT_EQ(e.text(R"({"cmd":"begin_tx"})"), R"({"ok":true,"data":{"tx_id":2}})");
  EXPECT_EQ(e.text(R"({"cmd":"insert_many","collection":"c","docs":[{"b":1},{"b":2}]})"),
            R"({"ok":true,"data":"buffered"})");
  // Count reads committed data, so the two buffered inserts are not in it. The same command after
  // the rollback must still give 1.
  EXPECT_EQ(e.text(R"({"cmd":"count","collection":"c"})"), R"({"ok":true,"data":{"count":1}})");
  EXPECT_EQ(e.text(R"({"cmd":"rollback_tx"})"), R"({"ok":true,"data":"rolled back"})");
  EXPECT_EQ(e.text(R"({"cmd":"rollback_tx"})"), R"({"ok":false,"error":"no active transaction"})");
  EXPECT_EQ(e.text(R"({"cmd":"count","collection":"c"})"), R"({"ok":true,"data":{"count":1}})");
}

}  // namespace
}  // namespace talvo::shell
