// The executor and the command protocol, against a recording engine: each command object gives
// its exact reply envelope and the exact engine call (or none, when a member check fails).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/executor.h"
#include "test_util.h"

namespace talvo::shell {
namespace {

using talvo::testing::json;

std::string j(const JsonValue& v) { return to_json_compact(v); }

std::string floats(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    // std::to_string writes six decimals, so 1 appears as 1.000000 and an infinity as inf. Values
    // that differ beyond the sixth decimal look the same in the log.
    out += std::to_string(v[i]);
  }
  return out + "]";
}

// Gives an absent option its own word, so that a missing limit ("none") can be told from a limit
// of 0. Each sort field is followed by its direction and a semicolon: {"a":-1,"b":1} is logged as
// a-;b+; in the order given.
std::string opts(const FindOptions& o) {
  std::string out = "sort=";
  if (o.sort) {
    for (const auto& f : *o.sort) out += f.path + (f.descending ? "-" : "+") + ";";
  } else {
    out += "none";
  }
  out += " skip=" + (o.skip ? std::to_string(*o.skip) : std::string("none"));
  out += " limit=" + (o.limit ? std::to_string(*o.limit) : std::string("none"));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more in a signed char would make c >> 4 negative
  // and index before the table. For 0xfe the two digits are 15 and 14, giving "fe".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Records every call as one line of text and answers with canned values; `fail_with` makes the
// next call fail with that error, `fail_when` every call whose line contains its text. Objects
// put are kept, so a get gives back what was put.
class RecordingEngine final : public EngineApi {
 public:
  // Not owned: the log belongs to the Fixture, so it can still be read after the engine has been
  // destroyed with its executor.
  std::vector<std::string>* calls;
  std::optional<EngineError> fail_with;
  std::optional<std::pair<std::string, EngineError>> fail_when;
  // Starts away from 0 and 1 so that the id stands out in the log. The first transaction of a
  // fixture is 7 and the next one 8.
  uint64_t next_tx_id = 7;
  std::map<std::string, std::pair<std::string, JsonValue>> objects;  // "bucket/key"

  explicit RecordingEngine(std::vector<std::string>* log) : calls(log) {}

  // Decides whether a call fails. fail_with comes first and is cleared by the exchange, so it hits
  // one call; fail_when stays set and keeps failing each call whose line contains its text. Calls
  // that never come here, such as begin_transaction and the two plain list calls, neither fail nor
  // use up fail_with.
  std::optional<EngineError> failure(const std::string& call) {
    if (fail_with) return std::exchange(fail_with, std::nullopt);
    if (fail_when && call.find(fail_when->first) != std::string::npos) return fail_when->second;
    return std::nullopt;
  }
  template <class T>
  Result<T> answer(std::string call, T value) {
    // Must come before the push below, which moves the text away. The call is logged even when it
    // fails, so a test can see that the engine was reached and then refused.
    auto error = failure(call);
    calls->push_back(std::move(call));
    if (error) return fail(*error);
    return value;
  }
  Result<void> answer_void(std::string call) {
    auto error = failure(call);
    calls->push_back(std::move(call));
    if (error) return fail(*error);
    return {};
  }

  Result<std::vector<JsonValue>> find(const std::string& c, const JsonValue& q,
                                      const FindOptions& o) override {
    return answer("find " + c + " " + j(q) + " " + opts(o),
                  std::vector<JsonValue>{json(R"({"_id":1,"a":1})"), json(R"({"_id":2})")});
  }
  Result<std::optional<JsonValue>> find_one(const std::string& c, const JsonValue& q) override {
    // The collection name "empty" is the switch for a search that matches nothing, which the
    // executor has to turn into "data":null.
    if (c == "empty") return answer("find_one " + c + " " + j(q), std::optional<JsonValue>());
    return answer("find_one " + c + " " + j(q), std::optional<JsonValue>(json(R"({"_id":7})")));
  }
  Result<uint64_t> count(const std::string& c, const JsonValue& q) override {
    return answer("count " + c + " " + j(q), uint64_t{3});
  }
  Result<uint64_t> insert(const std::string& c, JsonValue d) override {
    return answer("insert " + c + " " + j(d), uint64_t{42});
  }
  Result<std::vector<uint64_t>> insert_many(const std::string& c,
                                            std::vector<JsonValue> d) override {
    return answer("insert_many " + c + " " + j(JsonValue(std::move(d))),
                  std::vector<uint64_t>{5, 6});
  }
  Result<uint64_t> update(const std::string& c, const JsonValue& q, const JsonValue& u) override {
    return answer("update " + c + " " + j(q) + " " + j(u), uint64_t{2});
  }
  Result<uint64_t> update_one(const std::string& c, const JsonValue& q,
                              const JsonValue& u) override {
    return answer("update_one " + c + " " + j(q) + " " + j(u), uint64_t{1});
  }
  Result<uint64_t> remove(const std::string& c, const JsonValue& q, bool only_first) override {
    // The two forms differ both in the logged word and in the number returned, 1 or 4, so a
    // delete_one routed as a delete shows up in the call and in the reply.
    return answer("delete " + c + " " + j(q) + (only_first ? " first" : " all"),
                  uint64_t{only_first ? 1u : 4u});
  }
  Result<void> create_collection(const std::string& c) override {
    return answer_void("create_collection " + c);
  }
  Result<void> drop_collection(const std::string& c) override {
    return answer_void("drop_collection " + c);
  }
  // Returns a plain vector and not a Result, so it has no way to report an error; it writes to the
  // log itself and leaves a waiting fail_with in place.
  std::vector<std::string> list_collections() override {
    calls->push_back("list_collections");
    return {"a", "b"};
  }
  Result<void> create_index(const std::string& c, const std::string& f) override {
    return answer_void("create_index " + c + " " + f);
  }
  Result<void> create_unique_index(const std::string& c, const std::string& f) override {
    return answer_void("create_unique_index " + c + " " + f);
  }
  Result<std::string> create_composite_index(const std::string& c,
                                             std::vector<std::string> f) override {
    std::string call = "create_composite_index " + c;
    for (const auto& s : f) call += " " + s;
    return answer(call, std::string("a_1_b_1"));
  }
  Result<void> create_text_index(const std::string& c, std::vector<std::string> f) override {
    std::string call = "create_text_index " + c + " [";
    // The brackets and the semicolon after each name keep an empty field list visible: it is
    // logged as "[]" and not as a line that merely ends early.
    for (const auto& s : f) call += s + ";";
    return answer_void(call + "]");
  }
  Result<void> create_vector_index(const std::string& c, const std::string& f, uint64_t dim,
                                   VectorMetric m) override {
    // Logs the metric by the name that vector_metric_name gives it, so the spellings "dot",
    // "dot_product" and "dotproduct" are expected to end in the same line.
    return answer_void("create_vector_index " + c + " " + f + " " + std::to_string(dim) + " " +
                       std::string(vector_metric_name(m)));
  }
  Result<std::vector<IndexInfo>> list_indexes(const std::string& c) override {
    // The last three members are optional: dimension, metric and the expiry in seconds. One sample
    // sets none of them, one the first two and one the last, so the list_indexes row can check
    // that an absent member is left out of the reply instead of being written as null.
    IndexInfo field{"age_1", "field", {"age"}, false, {}, {}, {}};
    IndexInfo vec{"emb_vec", "vector", {"emb"}, false, 3, "euclidean", {}};
    IndexInfo ttl{"at_ttl", "ttl", {"at"}, false, {}, {}, 60};
    return answer("list_indexes " + c, std::vector<IndexInfo>{field, vec, ttl});
  }
  Result<void> drop_index(const std::string& c, const std::string& n) override {
    return answer_void("drop_index " + c + " " + n);
  }
  Result<std::vector<JsonValue>> text_search(const std::string& c, const std::string& q,
                                             uint64_t limit) override {
    return answer("text_search " + c + " " + q + " " + std::to_string(limit),
                  std::vector<JsonValue>{json(R"({"_id":1,"_score":1.5})")});
  }
  Result<std::vector<JsonValue>> vector_search(const std::string& c, const std::string& f,
                                               std::vector<float> v, uint64_t limit) override {
    return answer("vector_search " + c + " " + f + " " + floats(v) + " " + std::to_string(limit),
                  std::vector<JsonValue>{});
  }
  Result<CompactResult> compact(const std::string& c) override {
    return answer("compact " + c, CompactResult{4096, 1024, 3});
  }
  Result<std::vector<JsonValue>> aggregate(const std::string& c, const JsonValue& p) override {
    return answer("aggregate " + c + " " + j(p),
                  std::vector<JsonValue>{json(R"({"_id":null,"n":2})")});
  }
  Result<std::vector<JsonValue>> blob_search(const std::optional<std::string>& bucket,
                                             const std::string& q, uint64_t limit) override {
    return answer("search " + bucket.value_or("(any)") + " " + q + " " + std::to_string(limit),
                  std::vector<JsonValue>{json(R"({"bucket":"b","key":"k","score":null})")});
  }

  uint64_t begin_transaction() override {
    calls->push_back("begin_tx");
    return next_tx_id++;
  }
  Result<std::vector<JsonValue>> tx_find(uint64_t tx, const std::string& c, const JsonValue& q,
                                         const FindOptions& o) override {
    return answer("tx_find " + std::to_string(tx) + " " + c + " " + j(q) + " " + opts(o),
                  std::vector<JsonValue>{json(R"({"_id":3})")});
  }
  Result<uint64_t> tx_insert(uint64_t tx, const std::string& c, JsonValue d) override {
    // The id is worked out before answer() adds this call to the log, so it is 100 plus the number
    // of calls logged earlier. run_steps clears the log before each step, which is why a single
    // insert there is answered with id 100.
    return answer("tx_insert " + std::to_string(tx) + " " + c + " " + j(d),
                  uint64_t{100 + calls->size()});
  }
  Result<void> tx_update(uint64_t tx, const std::string& c, const JsonValue& q,
                         const JsonValue& u) override {
    return answer_void("tx_update " + std::to_string(tx) + " " + c + " " + j(q) + " " + j(u));
  }
  Result<void> tx_delete(uint64_t tx, const std::string& c, const JsonValue& q) override {
    return answer_void("tx_delete " + std::to_string(tx) + " " + c + " " + j(q));
  }
  Result<void> commit_and_release_locks(uint64_t tx) override {
    return answer_void("commit_tx " + std::to_string(tx));
  }
  Result<void> rollback_transaction(uint64_t tx) override {
    return answer_void("rollback_tx " + std::to_string(tx));
  }
  Result<void> create_bucket(const std::string& b) override {
    return answer_void("create_bucket " + b);
  }
  Result<void> delete_bucket(const std::string& b) override {
    return answer_void("delete_bucket " + b);
  }
  std::vector<std::string> list_buckets() override {
    calls->push_back("list_buckets");
    return {"a", "b"};
  }
  Result<JsonValue> put_object(const std::string& b, const std::string& k, std::string data,
                               const std::string& ct, ObjectMetadata md) override {
    std::string meta_text;
    // Copying into a std::map sorts the names, so the logged text does not depend on the order in
    // which ObjectMetadata hands them out.
    for (const auto& [name, value] : std::map<std::string, std::string>(md.begin(), md.end())) {
      meta_text += name + "=" + value + ";";
    }
    JsonValue meta = JsonValue::object();
    meta.as_object().push_back_unchecked("bucket", JsonValue(b));
    meta.as_object().push_back_unchecked("key", JsonValue(k));
    // The size has to be read here, and the bytes turned to hex in the next statement, before data
    // is moved into the store.
    meta.as_object().push_back_unchecked("size", JsonValue(uint64_t{data.size()}));
    auto r = answer(
        "put_object " + b + " " + k + " [" + hex(data) + "] " + ct + " {" + meta_text + "}", meta);
    // Stored only on success, so a put made to fail leaves nothing behind for a later get. The
    // metadata is kept too, because get_object must return what the put returned.
    if (r) objects[b + "/" + k] = {std::move(data), meta};
    return r;
  }
  Result<std::pair<std::string, JsonValue>> get_object(const std::string& b,
                                                       const std::string& k) override {
    auto it = objects.find(b + "/" + k);
    if (it == objects.end()) {
      // This path writes its own log line and does not go through answer(), so a missing object
      // gives BlobNotFound whatever fail_with or fail_when hold, and a waiting fail_with is not
      // used up.
      calls->push_back("get_object " + b + " " + k);
      return fail(EngineError::BlobNotFound{b, k});
    }
    return answer("get_object " + b + " " + k, it->second);
  }
  Result<JsonValue> head_object(const std::string& b, const std::string& k) override {
    // A fixed reply that does not look at the stored objects, so head_object succeeds here even
    // when nothing has been put.
    return answer("head_object " + b + " " + k, json(R"({"key":"k","size":2})"));
  }
  Result<void> delete_object(const std::string& b, const std::string& k) override {
    return answer_void("delete_object " + b + " " + k);
  }
  Result<std::vector<JsonValue>> list_objects(const std::string& b,
                                              const std::optional<std::string>& prefix,
                                              std::optional<uint64_t> limit) override {
    return answer("list_objects " + b + " prefix=" + prefix.value_or("(none)") +
                      " limit=" + (limit ? std::to_string(*limit) : std::string("(none)")),
                  std::vector<JsonValue>{json(R"({"key":"k1"})"), json(R"({"key":"k2"})")});
  }
  Result<BackupSummary> backup(const std::string& path) override {
    // The returned path differs from the requested one on purpose of the check: the reply must
    // carry the path that the engine reports, /tmp/x.tar.gz for a request of /tmp/x.
    return answer("backup " + path, BackupSummary{path + ".tar.gz", 2048, 3});
  }
};

struct Fixture {
  // Declared first and so destroyed last: the engine, owned by the executor below, holds a pointer
  // to this vector.
  std::vector<std::string> calls;
  // A borrowed pointer for setting failures during a test. It is valid as long as the executor
  // lives and dangles after executor.reset().
  RecordingEngine* engine = nullptr;
  std::unique_ptr<Executor> executor;

  Fixture() {
    auto e = std::make_unique<RecordingEngine>(&calls);
    // Has to be taken before the next line moves the engine into the executor, which leaves e
    // null.
    engine = e.get();
    executor = std::make_unique<Executor>(std::move(e));
  }
  std::string run(const JsonValue& command) { return j(executor->run(command)); }
};

struct Case {
  std::string command;
  // In the first two tables an empty reply means that only the engine call is compared. The tables
  // for number ranges and refusals compare the reply in each row.
  std::string reply;
  std::string call;  // the engine call, "" when none is made
};

// The rows fix what counts as absent. For find, find_one and count a missing "query" becomes {},
// but an explicit null is passed on as null. Update and delete insist on a "query", though null
// satisfies them, while a null "doc" is treated as missing. A limit that is not an unsigned
// integer, such as 2.5, "1" or -1, is ignored: find then has no limit and the searches fall back
// to 10. A limit of 0 is a real value and stays 0.
TEST(ShellExecutor, CommandTable) {
  // In the vector_search row the input is "a", 1, null, 2.5, 1e39, -1e39 and 1e400, and four
  // values reach the engine. The text and the null are skipped. 1e39 fits a double but not a
  // float, so it becomes inf, and its negative -inf. 1e400 does not fit a double either and is
  // skipped. Skipping shortens the vector and is not reported as an error.
  const std::vector<Case> cases = {
      {R"({"cmd":"ping"})", R"({"ok":true,"data":"pong"})", ""},
      {R"({"cmd":"ping","collection":5})", R"({"ok":true,"data":"pong"})", ""},
      {R"({"cmd":"sql","query":"SELECT 1","collection":"c"})",
       R"({"ok":false,"error":"SQL removed — Talvo is a document database"})", ""},
      // find: query default {}, options read from the whole object, no default limit.
      {R"({"cmd":"find","collection":"c"})", R"({"ok":true,"data":[{"_id":1,"a":1},{"_id":2}]})",
       "find c {} sort=none skip=none limit=none"},
      {R"({"cmd":"find","collection":"c","query":null})", "",
       "find c null sort=none skip=none limit=none"},
      {R"({"limit":5,"skip":2,"sort":{"a":-1,"b":1},"query":{"x":1},"collection":"c","cmd":"find"})",
       "", R"(find c {"x":1} sort=a-;b+; skip=2 limit=5)"},
      {R"({"cmd":"find","collection":"c","limit":2.5,"skip":"1"})", "",
       "find c {} sort=none skip=none limit=none"},
      {R"({"cmd":"find","collection":"c","limit":-1})", "",
       "find c {} sort=none skip=none limit=none"},
      {R"({"cmd":"find","collection":"c","limit":0})", "", "find c {} sort=none skip=none limit=0"},
      {R"({"cmd":"find","collection":"c","sort":{"a":2}})",
       R"j({"ok":false,"error":"invalid query: sort direction must be 1 (asc) or -1 (desc)"})j",
       ""},
      {R"({"cmd":"find_one","collection":"c","query":{"a":1}})", R"({"ok":true,"data":{"_id":7}})",
       R"(find_one c {"a":1})"},
      {R"({"cmd":"find_one","collection":"empty"})", R"({"ok":true,"data":null})",
       "find_one empty {}"},
      {R"({"cmd":"count","collection":"c"})", R"({"ok":true,"data":{"count":3}})", "count c {}"},
      {R"({"cmd":"insert","collection":"c","doc":{"b":1,"a":[1,2.50]}})",
       R"({"ok":true,"data":{"id":42}})", R"(insert c {"b":1,"a":[1,2.50]})"},
      {R"({"cmd":"insert","collection":"c","doc":7})", R"({"ok":true,"data":{"id":42}})",
       "insert c 7"},
      {R"({"cmd":"insert","collection":"c","doc":null})", R"({"ok":false,"error":"missing 'doc'"})",
       ""},
      {R"({"cmd":"insert","collection":"c"})", R"({"ok":false,"error":"missing 'doc'"})", ""},
      {R"({"cmd":"insert_many","collection":"c","docs":[{"a":1},{"a":2}]})",
       R"({"ok":true,"data":[5,6]})", R"(insert_many c [{"a":1},{"a":2}])"},
      {R"({"cmd":"insert_many","collection":"c","docs":{"a":1}})",
       R"({"ok":false,"error":"missing or invalid 'docs' array"})", ""},
      {R"({"cmd":"update","collection":"c","query":{},"update":{"$set":{"a":1}}})",
       R"({"ok":true,"data":{"modified":2}})", R"(update c {} {"$set":{"a":1}})"},
      {R"({"cmd":"update","collection":"c","update":{}})",
       R"({"ok":false,"error":"missing 'query'"})", ""},
      {R"({"cmd":"update","collection":"c","query":null})",
       R"({"ok":false,"error":"missing 'update'"})", ""},
      {R"({"cmd":"update_one","collection":"c","query":null,"update":[]})",
       R"({"ok":true,"data":{"modified":1}})", "update_one c null []"},
      {R"({"cmd":"delete","collection":"c","query":{"a":1}})",
       R"({"ok":true,"data":{"deleted":4}})", R"(delete c {"a":1} all)"},
      {R"({"cmd":"delete_one","collection":"c","query":{}})", R"({"ok":true,"data":{"deleted":1}})",
       "delete c {} first"},
      {R"({"cmd":"delete","collection":"c"})", R"({"ok":false,"error":"missing 'query'"})", ""},
      {R"({"cmd":"create_collection","collection":""})",
       R"({"ok":true,"data":"collection created"})", "create_collection "},
      {R"({"cmd":"drop_collection","collection":"c"})",
       R"({"ok":true,"data":"collection dropped"})", "drop_collection c"},
      {R"({"cmd":"list_collections"})", R"({"ok":true,"data":["a","b"]})", "list_collections"},
      {R"({"cmd":"create_index","collection":"c","field":"a.b"})",
       R"({"ok":true,"data":"index created"})", "create_index c a.b"},
      {R"({"cmd":"create_unique_index","collection":"c","field":"e"})",
       R"({"ok":true,"data":"unique index created"})", "create_unique_index c e"},
      {R"({"cmd":"create_index","collection":"c","field":1})",
       R"({"ok":false,"error":"missing 'field'"})", ""},
      {R"({"cmd":"create_composite_index","collection":"c","fields":["a","b"]})",
       R"({"ok":true,"data":{"index":"a_1_b_1"}})", "create_composite_index c a b"},
      {R"({"cmd":"create_composite_index","collection":"c","fields":"a"})",
       R"({"ok":false,"error":"missing 'fields' array"})", ""},
      {R"({"cmd":"create_text_index","collection":"c","fields":["a",1]})",
       R"({"ok":false,"error":"'fields' must be an array of strings"})", ""},
      {R"({"cmd":"create_text_index","collection":"c","fields":[]})",
       R"({"ok":true,"data":"text index created"})", "create_text_index c []"},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3})",
       R"({"ok":true,"data":"vector index created"})", "create_vector_index c v 3 cosine"},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":"euclidean"})",
       "", "create_vector_index c v 3 euclidean"},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":"dot"})",
       "", "create_vector_index c v 3 dotproduct"},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":"dot_product"})",
       "", "create_vector_index c v 3 dotproduct"},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":"dotproduct"})",
       "", "create_vector_index c v 3 dotproduct"},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":"cosine"})",
       "", "create_vector_index c v 3 cosine"},
      // A misspelt or mistyped metric builds nothing rather than an index measuring by cosine.
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":"Dot"})",
       R"j({"ok":false,"error":"unknown vector metric (use cosine, euclidean or dot_product)"})j",
       ""},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":"euclidian"})",
       R"j({"ok":false,"error":"unknown vector metric (use cosine, euclidean or dot_product)"})j",
       ""},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":3,"metric":5})",
       R"j({"ok":false,"error":"unknown vector metric (use cosine, euclidean or dot_product)"})j",
       ""},
      {R"({"cmd":"create_vector_index","collection":"c","field":"v","dimension":-3})",
       R"({"ok":false,"error":"missing 'dimension'"})", ""},
      {R"({"cmd":"create_vector_index","collection":"c","dimension":3})",
       R"({"ok":false,"error":"missing 'field'"})", ""},
      {R"({"cmd":"list_indexes","collection":"c"})",
       R"({"ok":true,"data":[{"name":"age_1","index_type":"field","fields":["age"],"unique":false},)"
       R"({"name":"emb_vec","index_type":"vector","fields":["emb"],"unique":false,"dimension":3,"metric":"euclidean"},)"
       R"({"name":"at_ttl","index_type":"ttl","fields":["at"],"unique":false,"expire_after_seconds":60}]})",
       "list_indexes c"},
      {R"({"cmd":"drop_index","collection":"c","index":"age_1"})",
       R"({"ok":true,"data":"index dropped"})", "drop_index c age_1"},
      {R"({"cmd":"drop_index","collection":"c"})", R"({"ok":false,"error":"missing 'index'"})", ""},
      {R"({"cmd":"text_search","collection":"c","query":"hi"})",
       R"({"ok":true,"data":[{"_id":1,"_score":1.5}]})", "text_search c hi 10"},
      {R"({"cmd":"text_search","collection":"c","query":"hi","limit":"5"})", "",
       "text_search c hi 10"},
      {R"({"cmd":"text_search","collection":"c","query":"hi","limit":2.5})", "",
       "text_search c hi 10"},
      {R"({"cmd":"text_search","collection":"c","query":"hi","limit":0})", "",
       "text_search c hi 0"},
      {R"({"cmd":"text_search","collection":"c","query":1})",
       R"({"ok":false,"error":"missing 'query' string"})", ""},
      {R"({"cmd":"vector_search","collection":"c","field":"v","vector":["a",1,null,2.5,1e39,-1e39,1e400]})",
       R"({"ok":true,"data":[]})", "vector_search c v [1.000000,2.500000,inf,-inf] 10"},
      {R"({"cmd":"vector_search","collection":"c","field":"v","vector":[],"limit":3})", "",
       "vector_search c v [] 3"},
      {R"({"cmd":"vector_search","collection":"c","field":"v","vector":{}})",
       R"({"ok":false,"error":"missing 'vector' array"})", ""},
      {R"({"cmd":"search","query":"q"})",
       R"({"ok":true,"data":[{"bucket":"b","key":"k","score":null}]})", "search (any) q 10"},
      {R"({"cmd":"search","query":"q","bucket":"docs","limit":4})", "", "search docs q 4"},
      {R"({"cmd":"search","query":"q","bucket":7})", "", "search (any) q 10"},
      {R"({"cmd":"search"})", R"({"ok":false,"error":"missing 'query'"})", ""},
      // compact: the three sizes in this order; other members are ignored.
      {R"({"cmd":"compact","collection":"c","query":{"a":1}})",
       R"({"ok":true,"data":{"old_size":4096,"new_size":1024,"docs_kept":3}})", "compact c"},
      // aggregate: the pipeline handed over as given (the engine checks it), the documents as data.
      {R"({"cmd":"aggregate","collection":"c","pipeline":[{"$count":"n"}]})",
       R"({"ok":true,"data":[{"_id":null,"n":2}]})", R"(aggregate c [{"$count":"n"}])"},
      {R"({"cmd":"aggregate","collection":"c","pipeline":{"not":"an array"}})",
       R"({"ok":true,"data":[{"_id":null,"n":2}]})", R"(aggregate c {"not":"an array"})"},
      {R"({"cmd":"aggregate","collection":"c"})", R"({"ok":false,"error":"missing 'pipeline'"})",
       ""},
  };
  for (const auto& c : cases) {
    // A new executor and an empty log for each row, so a row cannot inherit a transaction, an
    // error or a call from the one before it.
    Fixture f;
    const std::string reply = f.run(json(c.command));
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.command;
    }
    // Compares the whole log, so a second, unexpected engine call fails the row just as a missing
    // one does.
    EXPECT_EQ(f.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.command;
  }
}

// The commands that work on no collection: each case also runs with "collection" given and with
// a transaction active, and must make the same engine call (never a transaction operation) and
// leave the transaction as it was.
TEST(ShellExecutor, BucketObjectAndBackupCommands) {
  // Members are checked in the order bucket, key, data: the row with key 3 and bad data reports
  // the key. Base64 errors give the character code and its offset, so the space in "aG k=" is
  // symbol 32 at offset 2. In "YR==" the two symbols carry 12 bits for one byte; R has the value
  // 17, binary 010001, and its last four bits are not zero, so it is refused as code 82 at offset
  // 1.
  const std::vector<Case> cases = {
      {R"({"cmd":"create_bucket","bucket":"b"})", R"({"ok":true,"data":"bucket created"})",
       "create_bucket b"},
      {R"({"cmd":"create_bucket","bucket":""})", R"({"ok":true,"data":"bucket created"})",
       "create_bucket "},
      {R"({"cmd":"create_bucket"})", R"({"ok":false,"error":"missing 'bucket'"})", ""},
      {R"({"cmd":"delete_bucket","bucket":"b"})", R"({"ok":true,"data":"bucket deleted"})",
       "delete_bucket b"},
      {R"({"cmd":"delete_bucket","bucket":5})", R"({"ok":false,"error":"missing 'bucket'"})", ""},
      {R"({"cmd":"list_buckets","bucket":"x"})", R"({"ok":true,"data":["a","b"]})", "list_buckets"},
      // put_object: bucket, key, then data, which is decoded before anything is stored.
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"aGk="})",
       R"({"ok":true,"data":{"bucket":"b","key":"k","size":2}})",
       "put_object b k [6869] application/octet-stream {}"},
      {R"({"cmd":"put_object","key":"k","data":"aGk="})",
       R"({"ok":false,"error":"missing 'bucket'"})", ""},
      {R"({"cmd":"put_object","bucket":"b","key":3,"data":"!"})",
       R"({"ok":false,"error":"missing 'key'"})", ""},
      {R"({"cmd":"put_object","bucket":"b","key":"k"})",
       R"j({"ok":false,"error":"missing 'data' (base64)"})j", ""},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":["aGk="]})",
       R"j({"ok":false,"error":"missing 'data' (base64)"})j", ""},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"YWI"})",
       R"({"ok":false,"error":"invalid base64: Invalid padding"})", ""},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"YR=="})",
       R"({"ok":false,"error":"invalid base64: Invalid last symbol 82, offset 1."})", ""},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"aG k="})",
       R"({"ok":false,"error":"invalid base64: Invalid symbol 32, offset 2."})", ""},
      {R"({"cmd":"put_object","bucket":"b","key":"","data":""})",
       R"({"ok":true,"data":{"bucket":"b","key":"","size":0}})",
       "put_object b  [] application/octet-stream {}"},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"","metadata":{"a":"x","n":1,"z":null,"o":{"p":"q"}}})",
       "", "put_object b k [] application/octet-stream {a=x;}"},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"","metadata":["a"]})", "",
       "put_object b k [] application/octet-stream {}"},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"","metadata":"a=x"})", "",
       "put_object b k [] application/octet-stream {}"},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"","content_type":"text/plain"})", "",
       "put_object b k [] text/plain {}"},
      {R"({"cmd":"put_object","bucket":"b","key":"k","data":"","content_type":7})", "",
       "put_object b k [] application/octet-stream {}"},
      {R"({"cmd":"get_object","bucket":"b","key":"k"})",
       R"({"ok":false,"error":"blob not found: b/k"})", "get_object b k"},
      {R"({"cmd":"get_object","bucket":"b"})", R"({"ok":false,"error":"missing 'key'"})", ""},
      {R"({"cmd":"head_object","bucket":"b","key":"k"})",
       R"({"ok":true,"data":{"key":"k","size":2}})", "head_object b k"},
      {R"({"cmd":"head_object","key":"k"})", R"({"ok":false,"error":"missing 'bucket'"})", ""},
      {R"({"cmd":"delete_object","bucket":"b","key":"k"})",
       R"({"ok":true,"data":"object deleted"})", "delete_object b k"},
      {R"({"cmd":"delete_object","bucket":"b","key":null})",
       R"({"ok":false,"error":"missing 'key'"})", ""},
      // list_objects: a prefix of another type and a limit that is no unsigned number count as
      // absent, and an absent limit stays absent (the store's own default applies).
      {R"({"cmd":"list_objects","bucket":"b"})",
       R"({"ok":true,"data":[{"key":"k1"},{"key":"k2"}]})",
       "list_objects b prefix=(none) limit=(none)"},
      {R"({"cmd":"list_objects","bucket":"b","limit":"5","prefix":7})", "",
       "list_objects b prefix=(none) limit=(none)"},
      {R"({"cmd":"list_objects","bucket":"b","limit":2.5})", "",
       "list_objects b prefix=(none) limit=(none)"},
      {R"({"cmd":"list_objects","bucket":"b","limit":0,"prefix":"a/"})", "",
       "list_objects b prefix=a/ limit=0"},
      {R"({"cmd":"list_objects","prefix":"a/"})", R"({"ok":false,"error":"missing 'bucket'"})", ""},
      {R"({"cmd":"backup","path":"/tmp/x"})",
       R"({"ok":true,"data":{"status":"backup completed","path":"/tmp/x.tar.gz","size_bytes":2048,"collections":3}})",
       "backup /tmp/x"},
      {R"({"cmd":"backup"})", R"({"ok":false,"error":"missing 'path'"})", ""},
      {R"({"cmd":"backup","path":3})", R"({"ok":false,"error":"missing 'path'"})", ""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> expected_calls =
        c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call};
    // A copy, because the first run may fill it in. It is the expected reply for all three runs of
    // the row.
    std::string expected_reply = c.reply;
    {
      Fixture f;
      const std::string reply = f.run(json(c.command));
      if (!expected_reply.empty()) {
        EXPECT_EQ(reply, expected_reply) << c.command;
      }
      // Where the table gives no reply, the plain run supplies it, so the runs with a collection
      // and in a transaction are still held to the same answer.
      expected_reply = reply;
      EXPECT_EQ(f.calls, expected_calls) << c.command;
    }
    {
      Fixture f;
      JsonValue command = json(c.command);
      // The value is a valid collection name, so a command that wrongly read it would have
      // something to act on and would change its logged call.
      command.as_object().set("collection", JsonValue("c"));
      EXPECT_EQ(f.run(command), expected_reply) << "with collection: " << c.command;
      EXPECT_EQ(f.calls, expected_calls) << "with collection: " << c.command;
    }
    {
      Fixture f;
      f.run(json(R"({"cmd":"begin_tx"})"));
      // Removes the begin_tx line, so that the comparison below sees just the call made by the
      // row's own command.
      f.calls.clear();
      EXPECT_EQ(f.run(json(c.command)), expected_reply) << "in a transaction: " << c.command;
      EXPECT_EQ(f.calls, expected_calls) << "in a transaction: " << c.command;
      // The first id is 7; finding it still active shows that the command neither ended nor
      // replaced the transaction, including in the rows that are refused.
      EXPECT_EQ(f.executor->active_tx(), std::optional<uint64_t>(7)) << c.command;
    }
  }
}

TEST(ShellExecutor, GetObjectGivesBackTheBase64TextThatWasPut) {
  // The texts cover the empty case, the endings with two, one and no padding signs, and the
  // characters + and /. Eight characters without padding hold 6 bytes, and eight ending in == hold
  // 4.
  for (const std::string text : {"", "AA==", "AAE=", "AAECA/7/", "+/+/+w==", "aGVsbG8gd29ybGQ="}) {
    Fixture f;
    // The text is pasted into the JSON without escaping, which works because the base64 alphabet
    // has no quote, backslash or control character.
    const std::string put =
        f.run(json(R"({"cmd":"put_object","bucket":"b","key":"k","data":")" + text + R"("})"));
    const JsonValue put_reply = json(put);
    // Both assertions are fatal: the type must be known to be boolean before as_bool reads it, and
    // the put must have succeeded before its metadata is used below.
    ASSERT_EQ(put_reply.as_object().find("ok")->is_bool(), true) << put;
    ASSERT_TRUE(put_reply.as_object().find("ok")->as_bool()) << put;
    // The recording engine kept the decoded bytes, as its hex log shows, so an equal text here
    // means that the executor encoded them again on the way out.
    EXPECT_EQ(f.run(json(R"({"cmd":"get_object","bucket":"b","key":"k"})")),
              R"({"ok":true,"data":{"content":")" + text + R"(","metadata":)" +
                  j(*put_reply.as_object().find("data")) + "}}")
        << text;
  }
}

// One command in a sequence that shares a fixture. It lists several calls where Case holds one,
// since an insert_many in a transaction makes one engine call for each document.
struct Step {
  std::string command;
  std::string reply;               // "" when only the calls matter
  std::vector<std::string> calls;  // the engine calls this step makes
};

// Runs the steps on one executor, so a transaction begun in one step is still active in the next
// and the order of the steps matters. The log is cleared before each step and not after the last,
// so on return it holds the calls of the last step.
void run_steps(Fixture& f, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    f.calls.clear();
    const std::string reply = f.run(json(step.command));
    if (!step.reply.empty()) {
      EXPECT_EQ(reply, step.reply) << step.command;
    }
    EXPECT_EQ(f.calls, step.calls) << step.command;
  }
}

// The refused second begin_tx makes no engine call, and the insert and commit after it still carry
// id 7. The next successful begin gets 8, which confirms that no id was spent in between.
TEST(ShellExecutor, BeginTwiceKeepsTheFirstTransaction) {
  Fixture f;
  run_steps(
      f, {
             {R"({"cmd":"commit_tx"})", R"({"ok":false,"error":"no active transaction"})", {}},
             {R"({"cmd":"rollback_tx"})", R"({"ok":false,"error":"no active transaction"})", {}},
             {R"({"cmd":"begin_tx","collection":"c"})",
              R"({"ok":true,"data":{"tx_id":7}})",
              {"begin_tx"}},
             {R"({"cmd":"begin_tx"})", R"({"ok":false,"error":"transaction already active"})", {}},
             {R"({"cmd":"insert","collection":"c","doc":{"a":1}})",
              R"({"ok":true,"data":{"id":100}})",
              {R"(tx_insert 7 c {"a":1})"}},
             {R"({"cmd":"commit_tx"})", R"({"ok":true,"data":"committed"})", {"commit_tx 7"}},
             {R"({"cmd":"commit_tx"})", R"({"ok":false,"error":"no active transaction"})", {}},
             {R"({"cmd":"begin_tx"})", R"({"ok":true,"data":{"tx_id":8}})", {"begin_tx"}},
             {R"({"cmd":"rollback_tx"})", R"({"ok":true,"data":"rolled back"})", {"rollback_tx 8"}},
         });
  EXPECT_EQ(f.executor->active_tx(), std::nullopt);
}

TEST(ShellExecutor, AFailedCommitEndsTheTransactionInTheShell) {
  Fixture f;
  run_steps(f, {{R"({"cmd":"begin_tx"})", "", {"begin_tx"}}});
  // The error waits for the next call that can fail, which is the commit below. Its values are the
  // collection, the document id, the expected version and the version found, in the order in which
  // the message shows them.
  f.engine->fail_with = EngineError::TxConflict{"c", 4, 1, 2};
  // The executor forgets the transaction although the commit failed, so a retry or a rollback is
  // answered without reaching the engine. To try again a client has to begin anew and repeat its
  // writes.
  run_steps(
      f,
      {
          {R"({"cmd":"commit_tx"})",
           R"({"ok":false,"error":"transaction conflict on 'c' doc 4: expected version 1, found 2"})",
           {"commit_tx 7"}},
          {R"({"cmd":"commit_tx"})", R"({"ok":false,"error":"no active transaction"})", {}},
          {R"({"cmd":"rollback_tx"})", R"({"ok":false,"error":"no active transaction"})", {}},
          // Back outside: the routed commands run on the engine directly again.
          {R"({"cmd":"delete","collection":"c","query":{}})",
           R"({"ok":true,"data":{"deleted":4}})",
           {"delete c {} all"}},
      });
}

TEST(ShellExecutor, RollbackAnswersRolledBackWhateverTheEngineSays) {
  Fixture f;
  run_steps(f, {{R"({"cmd":"begin_tx"})", "", {"begin_tx"}}});
  // The engine's rollback will report an expired transaction. The reply is still "rolled back" and
  // the executor lets go of the id; otherwise the session would stay tied to a transaction that
  // the engine no longer has.
  f.engine->fail_with = EngineError::TxExpired{7};
  run_steps(
      f, {
             {R"({"cmd":"rollback_tx"})", R"({"ok":true,"data":"rolled back"})", {"rollback_tx 7"}},
             {R"({"cmd":"rollback_tx"})", R"({"ok":false,"error":"no active transaction"})", {}},
         });
  EXPECT_EQ(f.executor->active_tx(), std::nullopt);
}

// Three groups of commands are told apart. Find, insert, insert_many, update and delete become tx_
// calls with the active id. find_one, count and list_collections keep their ordinary calls.
// update_one and delete_one are refused. A single insert is answered with its id at once, but
// insert_many, update and delete say only "buffered", as no final count is known yet. Member
// checks still come first, so a missing "doc" makes no call.
TEST(ShellExecutor, RoutingWhileATransactionIsActive) {
  Fixture f;
  run_steps(
      f,
      {
          {R"({"cmd":"begin_tx"})", "", {"begin_tx"}},
          // find: the transaction's read, with its sort, skip and limit; a bad sort is refused
          // as outside a transaction.
          {R"({"cmd":"find","collection":"c","query":{"a":1},"sort":{"a":-1},"skip":2,"limit":1})",
           R"({"ok":true,"data":[{"_id":3}]})",
           {R"(tx_find 7 c {"a":1} sort=a-; skip=2 limit=1)"}},
          {R"({"cmd":"find","collection":"c","query":{},"sort":{"a":2}})",
           R"j({"ok":false,"error":"invalid query: sort direction must be 1 (asc) or -1 (desc)"})j",
           {}},
          {R"({"cmd":"find","collection":"c"})",
           "",
           {"tx_find 7 c {} sort=none skip=none limit=none"}},
          {R"({"cmd":"insert","collection":"c","doc":{"a":1}})",
           R"({"ok":true,"data":{"id":100}})",
           {R"(tx_insert 7 c {"a":1})"}},
          {R"({"cmd":"insert","collection":"c"})", R"({"ok":false,"error":"missing 'doc'"})", {}},
          {R"({"cmd":"insert_many","collection":"c","docs":[{"a":1},{"a":2}]})",
           R"({"ok":true,"data":"buffered"})",
           {R"(tx_insert 7 c {"a":1})", R"(tx_insert 7 c {"a":2})"}},
          {R"({"cmd":"insert_many","collection":"c","docs":[]})",
           R"({"ok":true,"data":"buffered"})",
           {}},
          {R"({"cmd":"update","collection":"c","query":{},"update":{"$set":{"a":1}}})",
           R"({"ok":true,"data":"buffered"})",
           {R"(tx_update 7 c {} {"$set":{"a":1}})"}},
          {R"({"cmd":"delete","collection":"c","query":{"a":1}})",
           R"({"ok":true,"data":"buffered"})",
           {R"(tx_delete 7 c {"a":1})"}},
          // These run on committed data, outside the transaction.
          {R"({"cmd":"find_one","collection":"c"})",
           R"({"ok":true,"data":{"_id":7}})",
           {"find_one c {}"}},
          {R"({"cmd":"count","collection":"c"})",
           R"({"ok":true,"data":{"count":3}})",
           {"count c {}"}},
          {R"({"cmd":"list_collections"})", "", {"list_collections"}},
          // These would write at once, beyond the rollback's reach: refused, nothing called.
          {R"({"cmd":"update_one","collection":"c","query":{},"update":{}})",
           R"({"ok":false,"error":"updateOne does not join the active transaction and was not )"
           R"(run: use update with a filter that matches only the document to change (for )"
           R"(example {\"_id\": 1}), which joins it, or commit or roll back first"})",
           {}},
          {R"({"cmd":"delete_one","collection":"c","query":{}})",
           R"({"ok":false,"error":"deleteOne does not join the active transaction and was not )"
           R"(run: use delete with a filter that matches only the document to change (for )"
           R"(example {\"_id\": 1}), which joins it, or commit or roll back first"})",
           {}},
      });
  // An engine error in a routed command leaves the transaction active.
  f.engine->fail_with = EngineError::NotAnObject{};
  // The executor hands doc 5 over as it is; the check that a document is an object lies with the
  // engine. The commit that follows still uses id 7, so the failed insert did not end the
  // transaction.
  run_steps(f, {
                   {R"({"cmd":"insert","collection":"c","doc":5})",
                    R"({"ok":false,"error":"document must be a JSON object"})",
                    {"tx_insert 7 c 5"}},
                   {R"({"cmd":"commit_tx"})", R"({"ok":true,"data":"committed"})", {"commit_tx 7"}},
               });
}

TEST(ShellExecutor, InsertManyInATransactionStopsAtTheFirstFailure) {
  Fixture f;
  // The text "n":3 occurs in the logged line of the third document only, so the first two inserts
  // succeed, the third fails and the fourth must not be sent.
  f.engine->fail_when = {R"("n":3)", EngineError::NotAnObject{}};
  run_steps(
      f, {
             {R"({"cmd":"begin_tx"})", "", {"begin_tx"}},
             {R"({"cmd":"insert_many","collection":"c","docs":[{"n":1},{"n":2},{"n":3},{"n":4}]})",
              R"({"ok":false,"error":"document must be a JSON object"})",
              {R"(tx_insert 7 c {"n":1})", R"(tx_insert 7 c {"n":2})", R"(tx_insert 7 c {"n":3})"}},
             // The first two stay queued in the still active transaction.
             {R"({"cmd":"commit_tx"})", R"({"ok":true,"data":"committed"})", {"commit_tx 7"}},
         });
}

TEST(ShellExecutor, DroppingTheExecutorSendsNothingForItsTransaction) {
  Fixture f;
  f.run(json(R"({"cmd":"begin_tx"})"));
  // Destroys the engine as well, so f.engine must not be used from here on. The log can still be
  // read because the fixture owns it. The destructor sends no rollback, so a caller that wants one
  // has to call end_session first.
  f.executor.reset();
  EXPECT_EQ(f.calls, std::vector<std::string>{"begin_tx"});
}

// Ending the session rolls back the transaction left open and says how many writes it had
// queued (those the engine took); with none open it says nothing.
TEST(ShellExecutor, EndingTheSessionRollsBackAndSaysSo) {
  Fixture f;
  // With no transaction open the result is an empty text, which callers can take as nothing to
  // report.
  EXPECT_EQ(f.executor->end_session(), "");
  f.engine->fail_when = {R"("n":9)", EngineError::NotAnObject{}};
  // The expected 5 comes from 1 for the insert, 2 for the two documents of insert_many, 1 for the
  // update and 1 for the delete. The insert with "n":9 is refused by the engine through fail_when
  // and does not count, and neither does the find.
  for (const char* command : {
           R"({"cmd":"begin_tx"})",
           R"({"cmd":"insert","collection":"c","doc":{"n":1}})",
           R"({"cmd":"insert_many","collection":"c","docs":[{"n":2},{"n":3}]})",
           R"({"cmd":"update","collection":"c","query":{},"update":{"$set":{"n":4}}})",
           R"({"cmd":"delete","collection":"c","query":{"n":5}})",
           R"({"cmd":"insert","collection":"c","doc":{"n":9}})",
           R"({"cmd":"find","collection":"c"})",
       }) {
    f.run(json(command));
  }
  f.calls.clear();
  EXPECT_EQ(f.executor->end_session(), "an open transaction was rolled back: 5 queued writes");
  // One rollback for the open transaction, sent by end_session itself. The check that follows sees
  // no active id, so a second end_session is silent.
  EXPECT_EQ(f.calls, std::vector<std::string>{"rollback_tx 7"});
  EXPECT_EQ(f.executor->active_tx(), std::nullopt);
  EXPECT_EQ(f.executor->end_session(), "");
  // A new transaction counts from zero; a finished one leaves nothing to say.
  f.run(json(R"({"cmd":"begin_tx"})"));
  // The count is not carried over from the transaction before, and an open transaction without
  // writes is still reported.
  EXPECT_EQ(f.executor->end_session(), "an open transaction was rolled back: 0 queued writes");
  // The last sequence commits its write before the session ends, so there is neither a transaction
  // to roll back nor a count to mention.
  f.run(json(R"({"cmd":"begin_tx"})"));
  f.run(json(R"({"cmd":"insert","collection":"c","doc":{"n":1}})"));
  f.run(json(R"({"cmd":"commit_tx"})"));
  EXPECT_EQ(f.executor->end_session(), "");
}

// A number beyond the double range in a document, filter, update or pipeline is refused before
// the engine sees it; one that rounds to a double or to zero goes on as it is.
TEST(ShellExecutor, NumbersBeyondTheDoubleRangeAreRefused) {
  // The braces are a placeholder that error_of fills with the number as the command spelled it, so
  // the message must quote 1e400 and not a converted value such as inf.
  const std::string refused =
      "json error: number {} is out of range: its magnitude is beyond "
      "what a 64-bit float holds (about 1.8e308)";
  auto error_of = [&](std::string_view number) {
    // Works on a copy, since the replacement uses up the placeholder and the template is needed
    // again for the next row.
    std::string text = refused;
    text.replace(text.find("{}"), 2, number);
    return R"({"ok":false,"error":")" + text + R"("})";
  };
  // The rows put the number at different depths: in a document, an array, an operator such as $in,
  // and inside a pipeline stage. The largest double is 1.7976931348623157e308, which passes, while
  // 2e308 and 1e309 do not. 1e-400 is too small for a double but rounds to zero, so it goes on
  // with its text unchanged. The string "1e400" is not a number and is not checked.
  const std::vector<Case> cases = {
      {R"({"cmd":"insert","collection":"n","doc":{"a":1e400}})", error_of("1e400"), ""},
      {R"({"cmd":"insert_many","collection":"n","docs":[{"a":1},{"b":[2,-1e999]}]})",
       error_of("-1e999"), ""},
      {R"({"cmd":"update","collection":"n","query":{},"update":{"$set":{"a":-1e999}}})",
       error_of("-1e999"), ""},
      {R"({"cmd":"update","collection":"n","query":{},"update":[{"$set":{"a":{"$add":[1e309]}}}]})",
       error_of("1e309"), ""},
      {R"({"cmd":"delete","collection":"n","query":{"a":1e400}})", error_of("1e400"), ""},
      {R"({"cmd":"find","collection":"n","query":{"a":{"$in":[1,2e308]}}})", error_of("2e308"), ""},
      {R"({"cmd":"count","collection":"n","query":{"a":{"$gt":1e400}}})", error_of("1e400"), ""},
      {R"({"cmd":"aggregate","collection":"n","pipeline":[{"$match":{"a":{"$lt":1e500}}}]})",
       error_of("1e500"), ""},
      // Taken as they read.
      {R"({"cmd":"insert","collection":"n","doc":{"a":1e-400,"b":1.7976931348623157e308}})",
       R"({"ok":true,"data":{"id":42}})", R"(insert n {"a":1e-400,"b":1.7976931348623157e308})"},
      {R"({"cmd":"insert","collection":"n","doc":{"a":"1e400"}})",
       R"({"ok":true,"data":{"id":42}})", R"(insert n {"a":"1e400"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run(json(c.command)), c.reply) << c.command;
    EXPECT_EQ(f.calls,
              c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.command;
  }
  // In a transaction, too: nothing is queued.
  Fixture f;
  f.run(json(R"({"cmd":"begin_tx"})"));
  EXPECT_EQ(f.run(json(R"({"cmd":"insert","collection":"n","doc":{"a":1e400}})")),
            error_of("1e400"));
  // The log was not cleared after begin_tx, so a single entry means that the refused insert never
  // became a tx_insert.
  EXPECT_EQ(f.calls, std::vector<std::string>{"begin_tx"});
}

// Command names are matched exactly, so a capital letter or a leading blank makes a name unknown,
// and the reply repeats the name as it was given. A command that is not an object, or has no
// string "cmd", gets one common message. For commands that need a collection, that member is
// checked before their own: the insert with neither a collection nor a usable doc complains about
// the collection.
TEST(ShellExecutor, RefusalsComeBeforeAnyEngineCall) {
  const std::vector<Case> cases = {
      {"[]", R"({"ok":false,"error":"missing or invalid 'cmd' field"})", ""},
      {R"("find")", R"({"ok":false,"error":"missing or invalid 'cmd' field"})", ""},
      {"null", R"({"ok":false,"error":"missing or invalid 'cmd' field"})", ""},
      {R"({"cmd":5})", R"({"ok":false,"error":"missing or invalid 'cmd' field"})", ""},
      {R"({"collection":"c"})", R"({"ok":false,"error":"missing or invalid 'cmd' field"})", ""},
      {R"({"cmd":"Find","collection":"c"})", R"({"ok":false,"error":"unknown command: Find"})", ""},
      {R"({"cmd":" find","collection":"c"})", R"({"ok":false,"error":"unknown command:  find"})",
       ""},
      {R"({"cmd":"help"})", R"({"ok":false,"error":"unknown command: help"})", ""},
      {R"({"cmd":"exit"})", R"({"ok":false,"error":"unknown command: exit"})", ""},
      {R"({"cmd":"list_databases"})", R"({"ok":false,"error":"unknown command: list_databases"})",
       ""},
      {R"({"cmd":"use_db","name":"x"})", R"({"ok":false,"error":"unknown command: use_db"})", ""},
      // "collection" is checked first, and a non-string counts as missing.
      {R"({"cmd":"insert","doc":null})", R"({"ok":false,"error":"missing 'collection'"})", ""},
      {R"({"cmd":"find","collection":5})", R"({"ok":false,"error":"missing 'collection'"})", ""},
      {R"({"cmd":"compact"})", R"({"ok":false,"error":"missing 'collection'"})", ""},
      {R"({"cmd":"aggregate","collection":null})", R"({"ok":false,"error":"missing 'collection'"})",
       ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run(json(c.command)), c.reply) << c.command;
    // The recording engine logs failed calls too, so an empty log means that the engine was not
    // reached at all.
    EXPECT_TRUE(f.calls.empty()) << c.command;
  }
}

TEST(ShellExecutor, EngineErrorsAreRepliedWithTheirDisplayText) {
  Fixture f;
  // The executor does not check the type of "query" itself: 3 goes to the engine, whose error text
  // comes back after its prefix. fail_with is used up by one call, so it is set again before each
  // command below.
  f.engine->fail_with = EngineError::InvalidQuery{"query must be a JSON object"};
  EXPECT_EQ(f.run(json(R"({"cmd":"count","collection":"c","query":3})")),
            R"({"ok":false,"error":"invalid query: query must be a JSON object"})");
  f.engine->fail_with = EngineError::CollectionExists{"c"};
  EXPECT_EQ(f.run(json(R"({"cmd":"create_collection","collection":"c"})")),
            R"({"ok":false,"error":"collection already exists: c"})");
  // The reply is spelled out in full here, so a change to the shared message constant fails this
  // test and gets noticed.
  f.engine->fail_with = EngineError::io_other(std::string(kRecordFileReplacedMessage));
  EXPECT_EQ(f.run(json(R"({"cmd":"compact","collection":"c"})")),
            R"({"ok":false,"error":"io error: record file was replaced by compaction but could )"
            R"(not be reopened; reopen the collection"})");
  f.engine->fail_with = EngineError::BucketNotFound{"b"};
  EXPECT_EQ(f.run(json(R"({"cmd":"list_objects","bucket":"b"})")),
            R"({"ok":false,"error":"bucket not found: b"})");
  f.engine->fail_with = EngineError::Backup{"output path already exists: /x"};
  EXPECT_EQ(f.run(json(R"({"cmd":"backup","path":"/x"})")),
            R"({"ok":false,"error":"backup error: output path already exists: /x"})");
  // The executor goes on after a failure.
  EXPECT_EQ(f.run(json(R"({"cmd":"count","collection":"c"})")),
            R"({"ok":true,"data":{"count":3}})");
}

TEST(ShellExecutor, Conversions) {
  // The string, the boolean and the nested array are skipped without an error. 3e38 is below the
  // float maximum of about 3.4e38 and stays finite, while 4e38 and -4e38 become the infinities.
  // Both sides go through floats(), so they are compared as text.
  EXPECT_EQ(floats(json_to_vector(json(R"([0.1, "1", true, [2], 3e38, 4e38, -4e38])").as_array())),
            floats({0.1f, 3e38f, std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}));
  EXPECT_EQ(json_to_string_list(json(R"(["a","b"])").as_array()),
            (std::vector<std::string>{"a", "b"}));
  // An empty array gives an empty list, which is a valid result and differs from the missing value
  // that reports a bad element.
  EXPECT_EQ(json_to_string_list(json("[]").as_array()), std::vector<std::string>{});
  // One element that is not a string rejects the whole list, unlike the vector and metadata
  // conversions, which drop such elements and keep the rest.
  EXPECT_FALSE(json_to_string_list(json(R"(["a",null])").as_array()));
  EXPECT_EQ(j(ok_envelope(json("[1]"))), R"({"ok":true,"data":[1]})");
  EXPECT_EQ(j(error_envelope("x")), R"({"ok":false,"error":"x"})");
  // "b" stays although its text is empty; the number, the null and the array are dropped because
  // their values are not strings.
  const ObjectMetadata metadata =
      json_to_string_map(json(R"({"a":"x","n":1,"b":"","c":null,"d":["y"]})").as_object());
  using Sorted = std::map<std::string, std::string>;
  // Both sides are compared as sorted maps, so the order in which ObjectMetadata keeps its entries
  // does not matter.
  EXPECT_EQ(Sorted(metadata.begin(), metadata.end()), (Sorted{{"a", "x"}, {"b", ""}}));
}

}  // namespace
}  // namespace talvo::shell
