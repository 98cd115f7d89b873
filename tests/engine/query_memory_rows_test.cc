// The query memory budget against what a query really holds: each case runs one command through
// the library's text API under a small budget and measures how far the heap grew at its peak
// (refusing_allocator.h). Every case is refused with the budget's error naming what went past it,
// or answered, and either way the heap never grows past twice the budget: the documents a stage
// holds or makes are counted as they are read or made, a foreign read stops where it passes the
// budget, and a pipeline text too large for the budget is refused before it is parsed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refusing_allocator.h"
#include "talvo.h"
#include "test_util.h"

namespace talvo {
namespace {

constexpr uint64_t kBudget = 2 << 20;
constexpr int kDocs = 3000;       // about 1.1 KB each decoded: 1.6x the budget in all
constexpr int kPartitions = 400;  // $densify: 43 documents made in each
constexpr int kChain = 3000;      // $graphLookup: a chain of documents of about 1 KB

std::string repeated(std::string_view item, size_t n, std::string_view separator = ",") {
  std::string out;
  out.reserve(n * (item.size() + separator.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += separator;
    out += item;
  }
  return out;
}

// "c": kDocs documents {"i", "p" (scrambled), "u" (unique, indexed), "k" (two values), "q" (a
// value on every third, null elsewhere), "s" (~1 KB, unique)}; "d" and "d2": pairs {"t": 0} and
// {"t": 44} in kPartitions partitions by "p", and by "a" and "b"; "chain": {"i", "next": i + 1,
// "s"}; "one": {"i": 0}.
void load(Database& db) {
  auto insert = [&](std::string_view name, const std::vector<std::string>& docs) {
    auto ids = db.insert_many(name, docs);
    ASSERT_TRUE(ids) << ids.error();
  };
  std::vector<std::string> c, d, d2, chain;
  for (int i = 0; i < kDocs; ++i) {
    std::string s;
    while (s.size() < 1000) s += std::to_string(1000000 + i);
    c.push_back("{\"i\":" + std::to_string(i) + ",\"p\":" + std::to_string(i * 7919 % kDocs) +
                ",\"u\":" + std::to_string(i) + ",\"k\":" + std::to_string(i % 2) +
                ",\"q\":" + (i % 3 == 0 ? std::to_string(i) : "null") + ",\"s\":\"" + s + "\"}");
    chain.push_back("{\"i\":" + std::to_string(i) + ",\"next\":" + std::to_string(i + 1) +
                    ",\"s\":\"" + s + "\"}");
  }
  for (int p = 0; p < kPartitions; ++p) {
    for (int t : {0, 44}) {
      d.push_back("{\"p\":" + std::to_string(p) + ",\"t\":" + std::to_string(t) + "}");
      d2.push_back("{\"a\":" + std::to_string(p % 20) + ",\"b\":" + std::to_string(p / 20) +
                   ",\"t\":" + std::to_string(t) + "}");
    }
  }
  insert("c", c);
  insert("d", d);
  insert("d2", d2);
  insert("chain", chain);
  insert("one", {R"({"i":0})"});
  ASSERT_TRUE(db.create_unique_index("c", "u"));
}

std::string budget_error(std::string_view what) {
  return "invalid query: " + std::string(what) +
         " needs more memory than the query memory budget of " + std::to_string(kBudget) +
         " bytes allows; narrow the query or raise TALVO_QUERY_MEMORY_BYTES";
}

struct Row {
  const char* name;
  const char* collection;
  std::string text;  // a pipeline, or the update of an update of {"i": 0}
  bool update;
  const char* refused_by;  // what the refusal names; nullptr: answered
  std::string answer;      // the answer's documents, joined by spaces (answered rows)
};

TEST(QueryMemoryRows, EachRowIsRefusedOrAnsweredWithinTwiceTheBudget) {
  testing::TempDir dir;
  auto opened = Database::open(dir.path().string(), {.query_memory_bytes = kBudget});
  ASSERT_TRUE(opened) << opened.error();
  Database& db = *opened;
  load(db);
  const std::string densify_p =
      R"({"$densify":{"field":"t","partitionByFields":["p"],"range":{"step":1,"bounds":"full"}}})";
  const std::string densify_ab = R"({"$densify":{"field":"t","partitionByFields":["a","b"],)"
                                 R"("range":{"step":1,"bounds":"partition"}}})";
  // The line rows at the scale of the budget: a few MB of text.
  const std::string many_s = repeated(R"("$s")", 640000);
  const std::vector<Row> rows = {
      {"$addFields over every document, then $count", "c",
       R"([{"$addFields":{"z":1}},{"$count":"c"}])", false, "$addFields", ""},
      {"$sort over every document, then $count", "c", R"([{"$sort":{"p":-1}},{"$count":"c"}])",
       false, "$sort", ""},
      {"$fill with locf over every document", "c",
       R"([{"$fill":{"sortBy":{"i":1},"output":{"q":{"method":"locf"}}}},{"$count":"c"}])", false,
       "$fill", ""},
      {"self-$lookup on a unique field", "c",
       R"([{"$lookup":{"from":"c","localField":"u","foreignField":"u","as":"m"}},)"
       R"({"$count":"c"}])",
       false, "$lookup", ""},
      {"$lookup of 50 documents whose foreign read is past the budget", "c",
       R"([{"$match":{"i":{"$lt":50}}},{"$lookup":{"from":"c","localField":"k",)"
       R"("foreignField":"k","as":"m"}},{"$count":"c"}])",
       false, "$lookup", ""},
      {"$densify of 400 partitions x 45, then $count", "d", "[" + densify_p + R"(,{"$count":"c"}])",
       false, "$densify", ""},
      {"the same with $sort", "d", "[" + densify_p + R"(,{"$sort":{"t":1}},{"$count":"c"}])", false,
       "$densify", ""},
      {"$densify by two fields, then $group with $push", "d2",
       "[" + densify_ab + R"(,{"$group":{"_id":"$a","all":{"$push":"$t"}}}])", false, "$densify",
       ""},
      {"$group with $push of 1,200 values of 1 KB", "c",
       R"([{"$match":{"i":{"$lt":600}}},{"$addFields":{"z":1}},)"
       R"({"$group":{"_id":null,"a":{"$push":"$s"},"b":{"$push":"$s"}}}])",
       false, "$group", ""},
      {"$graphLookup along a chain of 3,000 documents of 1 KB", "one",
       R"([{"$graphLookup":{"from":"chain","startWith":"$i","connectFromField":"next",)"
       R"("connectToField":"i","as":"r"}}])",
       false, "$graphLookup", ""},
      {"a 400 KB pipeline update ($concat of 80,000 \"$s\")", "c",
       R"([{"$set":{"t":{"$concat":[)" + repeated(R"("$s")", 80000) + "]}}}]", true, "the pipeline",
       ""},
      {"a 1.6 MB aggregate text ($in of 230,000 numbers)", "c",
       R"([{"$match":{"i":{"$in":[)" + repeated("1234567", 230000) + "]}}}]", false, "the pipeline",
       ""},
      {"a 3.2 MB aggregate text (an array of 640,000 \"$s\")", "c",
       R"([{"$project":{"a":[)" + many_s + "]}}]", false, "the pipeline", ""},
      {"a 3.2 MB pipeline update", "c", R"([{"$set":{"t":{"$concat":[)" + many_s + "]}}}]", true,
       "the pipeline", ""},
      {"a 3.2 MB $literal string", "c",
       R"([{"$project":{"x":{"$literal":")" + std::string(3200000, 'y') + "\"}}}]", false,
       "the pipeline", ""},
      // Within the budget, as before; a collection larger than the budget is looked into with
      // $skip and $limit (only the documents they keep are read).
      {"$skip and $limit over every document", "c",
       R"([{"$skip":10},{"$limit":3},{"$limit":5},{"$project":{"_id":0,"i":1}}])", false, nullptr,
       R"({"i":10} {"i":11} {"i":12})"},
      {"$addFields over 100 documents, then $count", "c",
       R"([{"$match":{"i":{"$lt":100}}},{"$addFields":{"z":1}},{"$count":"c"}])", false, nullptr,
       R"({"c":100})"},
      {"$densify of 100 partitions x 45, then $group", "d",
       R"([{"$match":{"p":{"$lt":100}}},)" + densify_p +
           R"(,{"$group":{"_id":null,"n":{"$sum":1}}}])",
       false, nullptr, R"({"_id":null,"n":4500})"},
      {"a pipeline update within the budget", "c", R"([{"$set":{"t":{"$concat":["$s","!"]}}}])",
       true, nullptr, "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string outcome;
    int64_t growth = 0;
    {
      const testing::HeapPeak peak;
      if (row.update) {
        auto r = db.update(row.collection, R"({"i":0})", row.text);
        outcome = r ? std::to_string(*r) : r.error().display();
      } else {
        auto r = db.aggregate(row.collection, row.text);
        if (r) {
          for (const std::string& doc : *r) outcome += (outcome.empty() ? "" : " ") + doc;
        } else {
          outcome = r.error().display();
        }
      }
      growth = peak.growth();
    }
    EXPECT_EQ(outcome, row.refused_by != nullptr ? budget_error(row.refused_by) : row.answer);
    EXPECT_LT(growth, static_cast<int64_t>(2 * kBudget)) << "the heap grew by " << growth;
    // The next command is answered.
    auto n = db.count("c");
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, static_cast<uint64_t>(kDocs));
  }
}

}  // namespace
}  // namespace talvo
