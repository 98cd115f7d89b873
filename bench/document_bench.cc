// Stored document codec against the JSON text reader and writer, on a small (a few hundred
// bytes) and a large (a few KB) realistic document. Bytes processed are the stored size for
// encode/decode and the compact text size for parse/serialise.
#include <benchmark/benchmark.h>

#include <string>

#include "storage/document.h"
#include "util/memory_budget.h"

namespace {

using namespace talvo;

std::string small_text() {
  return R"({"_id":48213,"name":"Ada Lindqvist","email":"ada.lindqvist@example.org","age":37,)"
         R"("active":true,"score":87.25,"balance":-1204.5,"tags":["admin","beta","eu-north"],)"
         R"("address":{"street":"Storgatan 12","city":"Uppsala","zip":"75320","geo":[17.6389,59.8586]},)"
         R"("prefs":{"theme":"dark","lang":"sv","notifications":{"email":true,"sms":false}},)"
         R"("created":"2024-03-18T09:12:44Z","logins":1532,"ratio":0.0042})";
}

std::string large_text() {
  std::string s = R"({"_id":9912345,"customer":{"id":48213,"name":"Ada Lindqvist","tier":"gold",)"
                  R"("address":{"street":"Storgatan 12","city":"Uppsala","country":"SE"}},)"
                  R"("status":"shipped","currency":"EUR","items":[)";
  for (int i = 0; i < 30; ++i) {
    if (i) s += ',';
    s += R"({"sku":"SKU-)" + std::to_string(100000 + i * 37) + R"(","title":"Item number )" +
         std::to_string(i) + R"( with a longer description","qty":)" + std::to_string(1 + i % 5) +
         R"(,"price":)" + std::to_string(3 + i) + "." + std::to_string(10 + i) +
         R"(,"discount":0.05,"dims":[12.5,4.25,)" + std::to_string(i) +
         R"(],"attrs":{"color":"blue","size":"M","fragile":)" + (i % 3 ? "false" : "true") + "}}";
  }
  s += R"(],"notes":null,"total":1234.56,"created":"2024-03-18T09:12:44Z","version":7})";
  return s;
}

JsonValue parsed(const std::string& text) { return *parse_json(text); }

const std::string& text_of(int which) {
  static const std::string small = small_text(), large = large_text();
  return which == 0 ? small : large;
}

void label(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(std::to_string(bytes) + " B");
}

void BM_Encode(benchmark::State& state) {
  JsonValue doc = parsed(text_of(static_cast<int>(state.range(0))));
  size_t size = encode_document(doc)->size();
  for (auto _ : state) benchmark::DoNotOptimize(encode_document(doc));
  label(state, size);
}

void BM_Decode(benchmark::State& state) {
  BinaryJson bytes = *encode_document(parsed(text_of(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(decode_document(bytes));
  label(state, bytes.size());
}

void BM_Normalise(benchmark::State& state) {
  JsonValue doc = parsed(text_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    JsonValue copy = doc;
    benchmark::DoNotOptimize(normalise(copy));
  }
  label(state, to_json_compact(doc).size());
}

void BM_ParseJson(benchmark::State& state) {
  const std::string text = to_json_compact(parsed(text_of(static_cast<int>(state.range(0)))));
  for (auto _ : state) benchmark::DoNotOptimize(parse_json(text));
  label(state, text.size());
}

void BM_ToJsonCompact(benchmark::State& state) {
  JsonValue doc = parsed(text_of(static_cast<int>(state.range(0))));
  size_t size = to_json_compact(doc).size();
  for (auto _ : state) benchmark::DoNotOptimize(to_json_compact(doc));
  label(state, size);
}

// JSON text straight into the stored form, as a batch insert of texts does it: with the two
// members an insert sets (`_id`, `_version`), the document not normalised.
void BM_EncodeJsonText(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  uint64_t id = 1;
  for (auto _ : state) {
    const JsonObject::Member set[] = {{"_id", JsonValue(id++)}, {"_version", JsonValue(1)}};
    benchmark::DoNotOptimize(encode_json_text(text, set, false));
  }
  label(state, text.size());
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1);
BENCHMARK(BM_EncodeJsonText)->Arg(0)->Arg(1);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);
BENCHMARK(BM_Normalise)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseJson)->Arg(0)->Arg(1);
BENCHMARK(BM_ToJsonCompact)->Arg(0)->Arg(1);

namespace {
// The floor for any reader that builds a JsonValue: a deep copy of the same tree.
void BM_DeepCopy(benchmark::State& state) {
  JsonValue doc = parsed(text_of(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    JsonValue copy = doc;
    benchmark::DoNotOptimize(copy);
  }
  label(state, to_json_compact(doc).size());
}
// What a query's read adds to each document it decodes: the walk that sizes it for the query
// memory budget (approx_json_bytes), against BM_Decode of the same document.
void BM_ApproxBytes(benchmark::State& state) {
  JsonValue doc =
      *decode_document(*encode_document(parsed(text_of(static_cast<int>(state.range(0))))));
  for (auto _ : state) benchmark::DoNotOptimize(approx_json_bytes(doc));
  label(state, encode_document(doc)->size());
}
}  // namespace
BENCHMARK(BM_DeepCopy)->Arg(0)->Arg(1);
BENCHMARK(BM_ApproxBytes)->Arg(0)->Arg(1);
