// Transaction records: queued operations, reads, the idle rule, "_version" lookups and the
// document lock table.
#include "engine/transaction.h"

#include <charconv>
#include <functional>

#include "storage/document.h"

namespace talvo {

// ---- Records ----------------------------------------------------------------------------------

bool tx_idle_past(std::chrono::nanoseconds elapsed, uint64_t limit_ms) {
  if (limit_ms == 0) return false;
  constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  // Cast unclamped, a negative span would wrap to a huge count and look idle at once.
  const uint64_t nanos = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  // Seconds first: a limit near 2^64 ms does not fit in nanoseconds.
  const uint64_t seconds = nanos / kNanosPerSecond;
  const uint64_t limit_seconds = limit_ms / 1000;
  if (seconds != limit_seconds) return seconds > limit_seconds;
  // Whole seconds are equal here, so only the remainders decide. With a limit of 1500 ms, 1.5 s
  // elapsed compares 500000000 with 500000000 and is idle; one nanosecond less is not.
  return nanos % kNanosPerSecond >= (limit_ms % 1000) * 1'000'000;
}

std::optional<uint64_t> unsigned_member(const JsonValue& doc, std::string_view key) {
  const JsonValue* member = doc.get(key);
  if (member == nullptr || !member->is_number()) return std::nullopt;
  const NumberString text_form = member->number_text();
  // The view points into `text_form`, which therefore has to stay a named local until parsing
  // ends.
  const std::string_view text = text_form;
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is out of range and gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint64_t doc_version(const Collection& c, uint64_t id) {
  if (SharedDocument cached = cached_doc(c, id)) {
    return unsigned_member(*cached, "_version").value_or(0);
  }
  const std::optional<BinaryJson> bytes = c.stored_bytes(id);
  // Commit compares this result with the recorded version, so a document absent at the read and
  // still absent matches as 0 against 0.
  if (!bytes) return 0;
  auto decoded = decode_document(*bytes);
  if (!decoded) return 0;
  return unsigned_member(*decoded, "_version").value_or(0);
}

size_t DocKeyHash::operator()(const DocKey& k) const {
  size_t h = std::hash<std::string>{}(k.collection);
  return h ^ (std::hash<uint64_t>{}(k.doc_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void DocLockTable::release_tx_locks(uint64_t tx_id) {
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(tx_id);
    // A successful commit releases twice, in `commit_transaction` and again in
    // `commit_and_release_locks`; the second call ends here.
    if (it == held_.end()) return;
    // Each key goes, whichever transaction it names now.
    for (const DocKey& key : it->second) holders_.erase(key);
    held_.erase(it);
  }
  // Notifying after the mutex is dropped lets a woken thread take it without blocking on this one.
  released_.notify_all();
}

size_t DocLockTable::held_count() const {
  std::lock_guard lock(mu_);
  return holders_.size();
}

}  // namespace talvo
