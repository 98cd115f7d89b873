/*
 * Keeps a running estimate of the heap that a query's values take and reports when it passes a
 * limit. Charges meet in one atomic counter; the first refusal records its name and sets a flag
 * that nothing here clears, so later charges and checks fail too. Two estimators supply figures:
 * one walks a built value, the other scans JSON text piece by piece using the same block costs. A
 * separate function hands freed memory back to the system.
 */
#include "util/memory_budget.h"

#include <malloc.h>

#include <string>

// The programs link jemalloc (tools/allocator.cc); tests and programs that embed the library may
// not, and then the C library's allocator is asked instead.
extern "C" int mallctl(const char* name, void* old_value, size_t* old_size, void* new_value,
                       size_t new_size) __attribute__((weak));

namespace talvo {

namespace {

// What an allocator adds to each block, about.
constexpr uint64_t kBlockOverhead = 16;
// std::string keeps up to 15 bytes inline.
constexpr uint64_t kInlineString = 15;

// The extra 1 is the terminating null: 15 characters cost 0, 16 cost 16 + 1 + 16 = 33.
uint64_t string_bytes(size_t size) {
  return size > kInlineString ? size + 1 + kBlockOverhead : 0;
}

}  // namespace

void MemoryBudget::mark(const char* what) {
  const char* none = nullptr;
  // Swaps only from null, so with several threads refusing at once the first name stays.
  what_.compare_exchange_strong(none, what, std::memory_order_relaxed);
  exceeded_.store(true, std::memory_order_relaxed);
}

bool MemoryBudget::charge(uint64_t bytes, const char* what) {
  const uint64_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  // `now >= bytes` catches a sum that wrapped past 2^64, which would otherwise look small and
  // pass.
  if (now <= limit_ && now >= bytes && !exceeded()) return true;
  mark(what);
  return false;
}

bool MemoryBudget::fits(uint64_t bytes, const char* what) {
  const uint64_t now = used();
  // Testing `bytes <= limit_` first keeps the subtraction from wrapping. With a limit of 100 and
  // 70 used, 30 fits and 31 does not. Nothing is reserved, so two threads may both be told yes for
  // the same room.
  if (!exceeded() && bytes <= limit_ && now <= limit_ - bytes) return true;
  mark(what);
  return false;
}

void MemoryBudget::release(uint64_t bytes) {
  uint64_t now = used_.load(std::memory_order_relaxed);
  // A failed exchange reloads `now`, so the clamp to zero is worked out afresh from the current
  // count; a plain fetch_sub could wrap below zero.
  while (!used_.compare_exchange_weak(now, now > bytes ? now - bytes : 0,
                                      std::memory_order_relaxed)) {
  }
}

bool MemoryBudget::adjust(int64_t delta, const char* what) {
  if (delta > 0) return charge(static_cast<uint64_t>(delta), what);
  // -(delta + 1) + 1 is -delta without overflowing at the least int64_t.
  if (delta < 0) release(static_cast<uint64_t>(-(delta + 1)) + 1);
  return !exceeded();
}

Result<void> MemoryBudget::charge_or_fail(uint64_t bytes, const char* what) {
  if (charge(bytes, what)) return {};
  return fail(error());
}

Result<void> MemoryBudget::check() const {
  if (!exceeded()) return {};
  return fail(error());
}

EngineError MemoryBudget::error() const {
  // The name can still be null here: the relaxed stores in mark may be seen out of order by
  // another thread.
  const char* what = what_.load(std::memory_order_relaxed);
  return EngineError::InvalidQuery{
      std::string(what != nullptr ? what : "the query") + " needs more memory than the query " +
      "memory budget of " + std::to_string(limit_) + " bytes allows; narrow the query or raise " +
      kQueryMemorySetting};
}

bool ReadCharge::charge(const JsonValue& doc, uint64_t stored) {
  const uint64_t bytes = approx_json_bytes(doc) + stored;
  // Counted even when the budget refuses, as the budget keeps refused bytes too; releasing
  // charged() then gives back the exact sum.
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  documents_.fetch_add(1, std::memory_order_relaxed);
  return budget_.charge(bytes, what_);
}

void JsonTextMeasure::end_scalar() {
  // A number's text longer than its inline room is a block of its own.
  if (length_ > JsonNumber::kInline) total_ += length_ + kBlockOverhead;
  length_ = 0;
  state_ = State::Between;
}

// All progress lives in members, so a piece may end anywhere, even between a backslash and its
// character. The text {"a":1} comes to two JsonValues, one std::string and one block overhead, as
// approx_json_bytes gives for the parsed object.
void JsonTextMeasure::feed(std::string_view piece) {
  for (const char c : piece) {
    switch (state_) {
      case State::String:
        if (c == '"') {
          total_ += sizeof(JsonValue) + string_bytes(length_);
          length_ = 0;
          after_string_ = true;
          state_ = State::Between;
        } else {
          ++length_;
          if (c == '\\') state_ = State::Escape;
        }
        continue;
      case State::Escape:
        // Taken unseen, so an escaped quote does not close the string.
        ++length_;
        state_ = State::String;
        continue;
      case State::Scalar:
        if (c == ',' || c == ']' || c == '}' || c == ':' || c == '"' || c == '[' || c == '{' ||
            c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          end_scalar();
          break;  // the delimiter is read below
        }
        ++length_;
        continue;
      case State::Between:
        break;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        // Skips the reset of after_string_ below, so a key is still recognised with blanks before
        // its colon.
        continue;
      case ':':
        // The string before was a member's key: a std::string beside its value, not a value.
        if (after_string_) total_ = total_ - sizeof(JsonValue) + sizeof(std::string);
        break;
      case '"':
        state_ = State::String;
        break;
      case '[':
      case '{':
        total_ += sizeof(JsonValue) + kBlockOverhead;
        break;
      case ',':
      case ']':
      case '}':
        break;
      default:
        // The value is counted at its first character; end_scalar adds only a heap block for long
        // text.
        total_ += sizeof(JsonValue);
        length_ = 1;
        state_ = State::Scalar;
        break;
    }
    after_string_ = false;
  }
}

// Adds what is still open without changing state, so feeding can go on. A top-level number needs
// this, having no delimiter to end it.
uint64_t JsonTextMeasure::bytes() const {
  if (state_ == State::String || state_ == State::Escape) {
    return total_ + sizeof(JsonValue) + string_bytes(length_);
  }
  if (state_ == State::Scalar && length_ > JsonNumber::kInline) {
    return total_ + length_ + kBlockOverhead;
  }
  return total_;
}

void return_freed_memory() {
  // The weak symbol's address is null when no linked library defines it.
  if (mallctl != nullptr) {
    // The thread's cache first, so that its blocks are free in their arenas, then every arena
    // (4096 is MALLCTL_ARENAS_ALL).
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

uint64_t approx_json_bytes(const JsonValue& v) {
  uint64_t total = sizeof(JsonValue);
  switch (v.kind()) {
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
      break;
    case JsonValue::Kind::Number: {
      const size_t n = v.as_number().heap_bytes();
      if (n != 0) total += n + kBlockOverhead;
      break;
    }
    case JsonValue::Kind::String:
      total += string_bytes(v.as_string().size());
      break;
    case JsonValue::Kind::Array: {
      const auto& a = v.as_array();
      // Only spare capacity is added here, since each element counts its own JsonValue in the
      // recursion: capacity 8 with 5 elements adds 3.
      total += (a.capacity() - a.size()) * sizeof(JsonValue) + kBlockOverhead;
      for (const JsonValue& e : a) total += approx_json_bytes(e);
      break;
    }
    case JsonValue::Kind::Object: {
      const auto& o = v.as_object();
      total += kBlockOverhead;
      for (const auto& [key, value] : o) {
        total += sizeof(std::string) + string_bytes(key.size()) + approx_json_bytes(value);
      }
      break;
    }
  }
  return total;
}

}  // namespace talvo
