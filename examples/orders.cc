// A small program that embeds talvo: orders in a folder, an index, a find, an aggregation, a
// transaction, and every failure handled as a value.
//
//   orders [FOLDER]     (default ./orders-data; run it twice and the first orders are still there)
#include <talvo/talvo.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Prints the error of a failed call and says whether the call succeeded.
template <class T>
bool ok(const talvo::Result<T>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "orders-data";

  // Open (or create) the database folder. A second program on the same folder is refused.
  auto opened = talvo::Database::open(folder);
  if (!ok(opened, "open")) return 1;
  talvo::Database db = std::move(*opened);

  // Insert: documents are JSON text; each gets an "_id" and a "_version".
  const std::vector<std::string> orders = {
      R"({"customer": "ada", "item": "pen", "total": 12})",
      R"({"customer": "bo", "item": "ink", "total": 30})",
      R"({"customer": "ada", "item": "pad", "total": 45})",
  };
  auto ids = db.insert_many("orders", orders);
  if (!ok(ids, "insert")) return 1;
  std::printf("inserted %zu orders, first id %llu\n", ids->size(),
              static_cast<unsigned long long>(ids->front()));

  // Index: an index that exists already is an error value like any other.
  if (auto r = db.create_index("orders", "total");
      !r && !r.error().is<talvo::EngineError::IndexExists>()) {
    ok(r, "create_index");
    return 1;
  }

  // Find with a filter, a sort and a limit.
  auto big =
      db.find("orders", R"({"total": {"$gt": 20}})", {.sort = R"({"total": -1})", .limit = 5});
  if (!ok(big, "find")) return 1;
  for (const std::string& doc : *big) std::printf("big order: %s\n", doc.c_str());

  // Aggregate: the total per customer, largest first.
  auto per_customer = db.aggregate("orders", R"([
      {"$group": {"_id": "$customer", "spent": {"$sum": "$total"}, "orders": {"$sum": 1}}},
      {"$sort": {"spent": -1}}])");
  if (!ok(per_customer, "aggregate")) return 1;
  for (const std::string& row : *per_customer) std::printf("customer: %s\n", row.c_str());

  // A transaction: both writes apply at commit, or neither does.
  auto tx = db.begin_transaction();
  if (!ok(tx, "begin_transaction")) return 1;
  if (!ok(tx->update("orders", R"({"item": "ink"})", R"({"$set": {"status": "shipped"}})"),
          "tx update") ||
      !ok(tx->insert("shipments", R"({"item": "ink", "carrier": "post"})"), "tx insert")) {
    return 1;
  }
  if (auto committed = tx->commit(); !ok(committed, "commit")) {
    // TxConflict: another writer changed a document this transaction read; nothing was applied
    // and the transaction may be run again.
    return committed.error().is<talvo::EngineError::TxConflict>() ? 2 : 1;
  }
  auto shipped = db.count("orders", R"({"status": "shipped"})");
  if (!ok(shipped, "count")) return 1;
  std::printf("shipped: %llu\n", static_cast<unsigned long long>(*shipped));

  // Errors are values: a document that is not JSON comes back as the reader's error.
  auto bad = db.insert("orders", R"({"customer": )");
  if (!bad) std::printf("refused as expected: %s\n", bad.error().display().c_str());

  auto all = db.count("orders");
  if (!ok(all, "count")) return 1;
  std::printf("orders in %s: %llu\n", folder.c_str(), static_cast<unsigned long long>(*all));
  return 0;  // the folder is closed when `db` goes
}
