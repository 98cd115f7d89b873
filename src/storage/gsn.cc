#include "storage/gsn.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "util/bytes.h"
#include "settings.h"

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
    next = load_le<uint64_t>(buf) + 1;
  }

  uint64_t limit = next + kGsnReserveBlock;
  if (auto r = store_limit(s->file, limit); !r) return fail(r.error());
  s->next.store(next);
  s->reserved.store(limit);
  s->segment_bytes = wal_segment_bytes();
  return GsnAllocator(std::move(s));
}

Result<GsnStamp> GsnAllocator::allocate() {
  State& s = *s_;
  uint64_t g = s.next.fetch_add(1);
  while (g >= s.reserved.load()) {
    std::lock_guard lk(s.reserve_mu);
    // `next` already counts every caller waiting here, so one write covers all of them.
    uint64_t limit = s.next.load() + kGsnReserveBlock;
    if (s.reserved.load() >= limit) continue;
    if (auto r = store_limit(s.file, limit); !r) return fail(r.error());
    s.reserved.store(limit);
  }
  return GsnStamp{g, wall_clock_micros()};
}

uint64_t GsnAllocator::next() const { return s_->next.load(); }
uint64_t GsnAllocator::reserved_limit() const { return s_->reserved.load(); }
uint64_t GsnAllocator::segment_bytes() const { return s_->segment_bytes; }
const fs::Path& GsnAllocator::path() const { return s_->path; }

}  // namespace talvo
