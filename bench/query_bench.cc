// Filter throughput over 1,000,000 stored documents: the raw matchers on the stored bytes (with
// the decode + filter_matches fallback for Undecided answers, as a scan does it) against decoding
// every document and calling filter_matches. Items are documents tested.
//
// A second corpus of ~210-byte people records (name, email, city, age, score, tags, plus the
// "_id" and "_version" the engine adds) measures the two-condition filter
// {"city": "Paris", "age": {"$gt": 30}} on one core.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "storage/document.h"
#include "query/query.h"
#include "util/json.h"

namespace {

using namespace talvo;

// The two corpora are generated and encoded on first use and then kept for the life of the
// process, so building them falls outside the timed loops. The raw benchmarks hand a corpus and a
// filter text to raw_scan, which takes the matcher as a template argument; BM_DecodeAndFilter is
// the baseline over the first corpus. Where a benchmark takes an argument, it is an index into
// kFilters. Labels carry the matched count of one pass, so results for the same filter can be
// compared.
constexpr size_t kDocuments = 1000000;

const std::vector<BinaryJson>& corpus() {
  static const std::vector<BinaryJson> docs = [] {
    // The fixed seed gives the same documents on every run of one build, which keeps matched
    // counts comparable between runs.
    std::mt19937 rng(7);
    const char* names[] = {"alice", "bob",   "carol", "dave",   "erin",
                           "frank", "grace", "heidi", "carmen", "camille"};
    const char* statuses[] = {"active", "inactive", "pending", "banned"};
    const char* cities[] = {"Helsinki", "Espoo", "Tampere", "Oulu", "Turku",
                            "Vantaa",   "Lahti", "Kuopio",  "Pori", "Joensuu"};
    std::vector<BinaryJson> out;
    out.reserve(kDocuments);
    for (size_t i = 0; i < kDocuments; ++i) {
      // Ages fall in 18 to 77 and zips in "00100" to "00999", always five digits; the day is drawn
      // from 1 to 9 because the text before it already ends in a zero.
      std::string text =
          "{\"_id\":" + std::to_string(i) + ",\"_version\":1,\"name\":\"" + names[rng() % 10] +
          std::to_string(rng() % 1000) + "\",\"age\":" + std::to_string(18 + rng() % 60) +
          ",\"score\":" + std::to_string((rng() % 100000) / 100.0) + ",\"status\":\"" +
          statuses[rng() % 4] + "\",\"city\":\"" + cities[rng() % 10] +
          "\",\"address\":{\"street\":\"Main street " + std::to_string(rng() % 200) +
          "\",\"zip\":\"00" + std::to_string(100 + rng() % 900) +
          "\",\"geo\":[24.94,60.17]},\"tags\":[\"red\",\"blue\"],\"created\":"
          "\"2024-05-0" +
          std::to_string(1 + rng() % 9) + "\"}";
      // Both results are dereferenced unchecked, so the text must stay valid JSON when a field or
      // a name list changes.
      out.push_back(*encode_document(*parse_json(text)));
    }
    return out;
  }();
  return docs;
}

// People records as the engine stores them: the parsed text with "_id" and "_version", encoded.
const std::vector<BinaryJson>& people() {
  static const std::vector<BinaryJson> docs = [] {
    std::mt19937 rng(11);
    const char* first[] = {"alice",  "bruno",  "camille", "denis", "elodie",
                           "fabien", "gaelle", "hugo",    "ines",  "julien"};
    const char* last[] = {"martin",  "bernard", "dubois", "thomas", "robert",
                          "richard", "petit",   "durand", "leroy",  "moreau"};
    const char* cities[] = {"Paris",  "Lyon",  "Marseille", "Toulouse", "Nice",
                            "Nantes", "Lille", "Bordeaux",  "Rennes",   "Strasbourg"};
    const char* tags[] = {"premium", "newsletter", "beta", "mobile", "desktop", "partner"};
    std::vector<BinaryJson> out;
    out.reserve(kDocuments);
    for (size_t i = 0; i < kDocuments; ++i) {
      // Drawn once and kept, since the full name and the email both use them.
      const std::string f = first[rng() % 10], l = last[rng() % 10];
      std::string text = "{\"_id\":" + std::to_string(i) + ",\"_version\":1,\"name\":\"" + f + " " +
                         l + "\",\"email\":\"" + f + "." + l + std::to_string(rng() % 10000) +
                         "@example.com\",\"city\":\"" + cities[rng() % 10] +
                         "\",\"age\":" + std::to_string(18 + rng() % 60) +
                         ",\"score\":" + std::to_string((rng() % 100000) / 100.0) +
                         ",\"tags\":[\"" + tags[rng() % 6] + "\",\"" + tags[rng() % 6] + "\",\"" +
                         tags[rng() % 6] + "\"]}";
      out.push_back(*encode_document(*parse_json(text)));
    }
    return out;
  }();
  return docs;
}

Filter compiled(const char* text) { return *compile_filter(*parse_json(text)); }

// Expected share of the corpus by index: 0 takes 1 status in 4; 1 takes ages 30 to 39, 10 of 60
// values; 2 takes 3 cities in 10; 3 takes carol, carmen and camille, 3 names in 10; 4 takes 1 zip
// in 900, about 1,100 documents.
const char* kFilters[] = {
    R"({"status": "active"})",
    R"({"age": {"$gte": 30, "$lt": 40}})",
    R"({"city": {"$in": ["Oulu", "Turku", "Pori"]}})",
    R"({"name": {"$regex": "^ca"}})",
    R"({"address.zip": "00150"})",
};

template <RawMatch (*Raw)(const Filter&, std::string_view)>
void raw_scan(benchmark::State& state, const std::vector<BinaryJson>& docs, const char* filter) {
  const Filter f = compiled(filter);
  size_t matched = 0, decoded = 0;
  for (auto _ : state) {
    // Reset per pass; otherwise the label would show totals over all iterations.
    matched = decoded = 0;
    for (const BinaryJson& d : docs) {
      RawMatch r = Raw(f, d);
      // Undecided is not an answer: without the full test here, matching documents would be
      // missing from the count below.
      if (r == RawMatch::Undecided) {
        ++decoded;
        r = filter_matches(f, *decode_document(d)) ? RawMatch::Match : RawMatch::NoMatch;
      }
      matched += r == RawMatch::Match;
    }
    benchmark::DoNotOptimize(matched);
  }
  // Summed after the loop so this extra pass is not timed; integer division rounds the average in
  // the label down.
  size_t bytes = 0;
  for (const BinaryJson& d : docs) bytes += d.size();
  state.SetLabel(std::string(filter) + " matched " + std::to_string(matched) + ", decoded " +
                 std::to_string(decoded) + ", " + std::to_string(bytes / docs.size()) +
                 " bytes/doc");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_RawExtended(benchmark::State& state) {
  raw_scan<match_raw_extended>(state, corpus(), kFilters[state.range(0)]);
}
void BM_RawDocument(benchmark::State& state) {
  raw_scan<match_raw_document>(state, corpus(), kFilters[state.range(0)]);
}

// About 1 city in 10 and 47 of the 60 ages (31 to 77) qualify, so near 78,000 documents match.
const char* const kPeopleFilter = R"({"city": "Paris", "age": {"$gt": 30}})";

void BM_PeopleRawExtended(benchmark::State& state) {
  raw_scan<match_raw_extended>(state, people(), kPeopleFilter);
}
void BM_PeopleRawDocument(benchmark::State& state) {
  raw_scan<match_raw_document>(state, people(), kPeopleFilter);
}

void BM_DecodeAndFilter(benchmark::State& state) {
  const auto& docs = corpus();
  const Filter f = compiled(kFilters[state.range(0)]);
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const BinaryJson& d : docs) matched += filter_matches(f, *decode_document(d));
    benchmark::DoNotOptimize(matched);
  }
  state.SetLabel(std::string(kFilters[state.range(0)]) + " matched " + std::to_string(matched));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

// The range 0 to 4 covers the five entries of kFilters. These three ranges have to change with the
// length of that array, or an index runs past its end or a filter goes unmeasured.
BENCHMARK(BM_RawExtended)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDocument)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndFilter)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeopleRawExtended)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeopleRawDocument)->Unit(benchmark::kMillisecond);

}  // namespace
