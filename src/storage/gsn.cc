/*
 * Hands out increasing sequence numbers backed by an 8-byte file that holds an exclusive limit.
 * Opening resumes past the stored limit, and allocation raises that limit on disk before it
 * returns a number at or above it. `next` and `reserved` are atomics, so a call within the
 * reserved block takes no lock.
 */
#include "storage/gsn.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>

#include "settings.h"
#include "util/bytes.h"

namespace talvo {

struct GsnAllocator::State {
  fs::Path path;
  std::mutex reserve_mu;  // serialises writes of the file
  fs::File file;
  std::atomic<uint64_t> next{1};
  std::atomic<uint64_t> reserved{0};
  uint64_t segment_bytes = kDefaultWalSegmentBytes;
};

namespace {

// The reserved limit is exclusive, so the largest number that can ever be handed out is one
// below the largest u64.
constexpr uint64_t kGsnCeiling = std::numeric_limits<uint64_t>::max();

// `next` plus a block, stopping at the ceiling instead of wrapping.
uint64_t limit_after(uint64_t next) {
  return next > kGsnCeiling - kGsnReserveBlock ? kGsnCeiling : next + kGsnReserveBlock;
}

EngineError exhausted(const fs::Path& path) {
  return EngineError::io_invalid_data(
      fmt::format("{}: the global sequence numbers are used up (the largest, {}, is reached); "
                  "numbering never starts again from zero",
                  path.string(), kGsnCeiling - 1));
}

// Overwrites the same 8 bytes each time. Success means the sync is done, which is what lets
// callers publish the limit.
Result<void> store_limit(fs::File& file, uint64_t limit) {
  char buf[8];
  store_le<uint64_t>(buf, limit);
  if (auto r = file.write_at(0, std::string_view(buf, sizeof buf)); !r) return r;
  return file.sync();
}

}  // namespace

uint64_t wall_clock_micros() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

GsnAllocator::GsnAllocator(std::unique_ptr<State> s) : s_(std::move(s)) {}
GsnAllocator::GsnAllocator(GsnAllocator&&) noexcept = default;
GsnAllocator& GsnAllocator::operator=(GsnAllocator&&) noexcept = default;
GsnAllocator::~GsnAllocator() = default;

Result<GsnAllocator> GsnAllocator::open(const fs::Path& db_dir) {
  auto s = std::make_unique<State>();
  s->path = db_dir / "_gsn";
  auto file = fs::open_or_create_durable(s->path);
  if (!file) return fail(file.error());
  s->file = std::move(*file);

  auto size = s->file.size();
  if (!size) return fail(size.error());
  uint64_t next = 1;
  if (*size > 0 && *size < 8) {
    return fail(EngineError::io_invalid_data(fmt::format(
        "{} is truncated ({} bytes); refusing to restart the GSN sequence \u2014 restore the file "
        "or delete it ONLY if no archive segments exist",
        s->path.string(), *size)));
  }
  if (*size >= 8) {
    char buf[8];
    if (auto r = s->file.read_exact_at(0, std::as_writable_bytes(std::span(buf))); !r)
      return fail(r.error());
    uint64_t stored = load_le<uint64_t>(buf);
    // A stored limit of the ceiling minus 1 would make the next number the ceiling itself, which
    // is never handed out. Stopping here also keeps the addition below from wrapping.
    if (stored >= kGsnCeiling - 1) return fail(exhausted(s->path));
    // Numbers left unused in the earlier block are skipped. A new file starts at 1 and stores
    // 10001; the next open starts at 10002 and stores 20002.
    next = stored + 1;
  }

  uint64_t limit = limit_after(next);
  if (auto r = store_limit(s->file, limit); !r) return fail(r.error());
  s->next.store(next);
  s->reserved.store(limit);
  s->segment_bytes = wal_segment_bytes();
  return GsnAllocator(std::move(s));
}

Result<GsnStamp> GsnAllocator::allocate() {
  State& s = *s_;
  // An increment that stops at the ceiling: `next` must never wrap to numbers handed out before.
  uint64_t g = s.next.load();
  // A failed exchange reloads `g`, so the ceiling is tested again on the fresh value.
  do {
    if (g >= kGsnCeiling) return fail(exhausted(s.path));
  } while (!s.next.compare_exchange_weak(g, g + 1));
  while (g >= s.reserved.load()) {
    std::lock_guard lk(s.reserve_mu);
    // `next` already counts every caller waiting here, so one write covers all of them.
    uint64_t limit = limit_after(s.next.load());
    // An earlier holder of the lock may already have reserved this far; then no write is needed
    // and the loop tests `g` again.
    if (s.reserved.load() >= limit) continue;
    if (auto r = store_limit(s.file, limit); !r) return fail(r.error());
    // Published only after the sync: other callers compare against `reserved` without the lock,
    // and a limit raised too early would let out numbers that a restart could repeat.
    s.reserved.store(limit);
  }
  return GsnStamp{g, wall_clock_micros()};
}

uint64_t GsnAllocator::next() const { return s_->next.load(); }
uint64_t GsnAllocator::reserved_limit() const { return s_->reserved.load(); }
uint64_t GsnAllocator::segment_bytes() const { return s_->segment_bytes; }
const fs::Path& GsnAllocator::path() const { return s_->path; }

}  // namespace talvo
