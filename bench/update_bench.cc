// Update operators and the record update on a typical ~20-member document.
#include <benchmark/benchmark.h>

#include <string>

#include "query/update.h"

namespace talvo {
namespace {

// Times updates of a single document in memory at two levels: operators applied directly to a
// parsed value, and update_record working from encoded bytes that it can read again through a
// store. Parsing and encoding of the inputs happen before the timed loops. The results are
// discarded and never written back to the store, so each record update starts from the same bytes.
// The parse result is dereferenced unchecked, so the literals must be valid JSON.
JsonValue json(std::string_view text) { return *parse_json(text); }

// The benchmarks depend on particular values here, such as age 36 and the one item with qty 0.
const char* kDoc = R"({"_id":42,"_version":3,"name":"Ada Lovelace","email":"ada@example.org",
  "age":36,"score":1234.5,"active":true,"n":0,"tags":["math","poetry","engines"],
  "address":{"street":"12 St James's Square","city":"London","zip":"SW1Y 4JH"},
  "stats":{"logins":17,"failures":0,"ratio":0.25},"note":null,"x1":1,"x2":2,"x3":3,
  "items":[{"sku":"a1","qty":1},{"sku":"b2","qty":0},{"sku":"c3","qty":4}]})";

void BM_SetAndInc(benchmark::State& state) {
  // One document serves all iterations, so the figure contains no copying.
  JsonValue doc = json(kDoc);
  const JsonValue update =
      json(R"({"$set":{"address.city":"Paris","active":false},"$inc":{"n":1,"stats.ratio":0.5}})");
  for (auto _ : state) {
    auto r = apply_update_operators(doc, update);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SetAndInc);

// $addToSet of a value already present as the last element: compared with every element.
void BM_AddToSetPresent(benchmark::State& state) {
  JsonValue doc = json(R"({"arr":[]})");
  for (int64_t i = 0; i < state.range(0); ++i)
    doc.as_object().find("arr")->as_array().push_back(JsonValue("value-" + std::to_string(i)));
  // For an argument of 10 the array holds value-0 to value-9 and this builds
  // {"$addToSet":{"arr":"value-9"}}, naming the last element.
  const JsonValue update =
      json(R"({"$addToSet":{"arr":"value-)" + std::to_string(state.range(0) - 1) + R"("}})");
  for (auto _ : state) {
    auto r = apply_update_operators(doc, update);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AddToSetPresent)->Arg(10)->Arg(1000);

void BM_PullCondition(benchmark::State& state) {
  const JsonValue base = json(kDoc);
  const JsonValue update = json(R"({"$pull":{"items":{"qty":0}}})");
  for (auto _ : state) {
    // The pull takes out item b2, so without a fresh copy later iterations would find nothing to
    // remove. The copy is part of the measured time.
    JsonValue doc = base;
    auto r = apply_update_operators(doc, update);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PullCondition);

// Answers any id with the same bytes, so the record read again always equals the candidate.
class OneDocStore : public RecordBytesReader {
 public:
  explicit OneDocStore(BinaryJson bytes) : bytes_(std::move(bytes)) {}
  std::optional<BinaryJson> get_bytes(uint64_t) const override { return bytes_; }

 private:
  BinaryJson bytes_;
};

// The whole record update of one candidate whose bytes did not change: re-read, copy, apply,
// compare, raise "_version", encode.
void BM_UpdateRecord(benchmark::State& state) {
  const BinaryJson bytes = *encode_document(json(kDoc));
  const OneDocStore store(bytes);
  const Filter filter;
  const JsonValue update = json(R"({"$inc":{"n":1},"$set":{"address.city":"Paris"}})");
  const UpdateContext ctx{store, filter, false, update};
  // Decoded once and shared as const, so no iteration can alter the document the next one starts
  // from.
  auto doc = std::make_shared<const JsonValue>(*decode_document(bytes));
  for (auto _ : state) {
    auto r = update_record(ctx, UpdateCandidate{42, bytes, doc});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UpdateRecord);

// An update that changes nothing: no encoding.
void BM_UpdateRecordUnchanged(benchmark::State& state) {
  const BinaryJson bytes = *encode_document(json(kDoc));
  const OneDocStore store(bytes);
  const Filter filter;
  // The stored age is already 36. Changing it in kDoc would turn this into a measurement of a real
  // change.
  const JsonValue update = json(R"({"$set":{"age":36}})");
  const UpdateContext ctx{store, filter, false, update};
  auto doc = std::make_shared<const JsonValue>(*decode_document(bytes));
  for (auto _ : state) {
    auto r = update_record(ctx, UpdateCandidate{42, bytes, doc});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UpdateRecordUnchanged);

}  // namespace
}  // namespace talvo
