// Write-once (WORM) locks: the ".worm" table and the check of update and delete.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "collection/collection.h"
#include "util/bytes.h"

namespace talvo {

namespace {

// The first byte of a record says what it does to its id: set stores the record's value, clear
// stores 0, and any other byte is reported and skipped when the log is opened.
constexpr uint8_t kWormSet = 1;
constexpr uint8_t kWormClear = 2;

bool is_not_found(const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return io != nullptr && io->error.kind() == IoError::Kind::NotFound;
}

}  // namespace

WormLog::WormLog(WormLog&&) noexcept = default;
WormLog& WormLog::operator=(WormLog&&) noexcept = default;
WormLog::~WormLog() = default;

// Rebuilds the table by replaying the records in file order, so the last record for an id wins: a
// set to 500 followed by a clear leaves 0. A failed open or read is printed and returned, never
// treated as an empty table.
Result<WormLog> WormLog::open(const fs::Path& base_path) {
  WormLog log;
  log.path_ = base_path;
  log.path_ += ".worm";
  auto refuse = [&](const EngineError& e) {
    fmt::print(stderr, "[talvo] {}: cannot read the write-once locks: {}\n", log.path_.string(),
               e.display());
    return fail(e);
  };
  // Only a missing file is created: an existing one that cannot be opened holds locks we would
  // otherwise drop.
  auto file = fs::open(log.path_, fs::OpenMode::ReadWrite);
  if (!file && is_not_found(file.error())) {
    file = fs::open(log.path_, fs::OpenMode::ReadWriteCreate);
  }
  if (!file) return refuse(file.error());
  auto content = file->read_all();
  if (!content) return refuse(content.error());

  const std::string& bytes = *content;
  // Bytes at the end that do not fill a whole record are ignored.
  for (size_t p = 0; p + kWormRecordBytes <= bytes.size(); p += kWormRecordBytes) {
    const uint8_t kind = static_cast<uint8_t>(bytes[p]);
    const uint64_t id = load_le<uint64_t>(bytes.data() + p + 1);
    const uint64_t value = load_le<uint64_t>(bytes.data() + p + 9);
    if (kind == kWormSet) {
      log.table_[id] = value;
    } else if (kind == kWormClear) {
      // Stored as 0, which `value` also returns for an id that was never in the table, so both
      // read as unlocked.
      log.table_[id] = 0;
    } else {
      // Records have a fixed size, so one damaged record says nothing about those after it.
      fmt::print(stderr, "[talvo] {}: skipping a record of unknown kind {} at byte {}\n",
                 log.path_.string(), kind, p);
    }
  }
  log.file_ = std::move(*file);
  return log;
}

uint64_t WormLog::value(uint64_t id) const {
  auto it = table_.find(id);
  return it == table_.end() ? 0 : it->second;
}

// The lowest locked id, whatever order the table iterates in; nothing when no lock holds at
// `now_micros`.
std::optional<uint64_t> WormLog::first_locked(uint64_t now_micros) const {
  std::optional<uint64_t> first;
  for (const auto& [id, until] : table_) {
    (void)until;
    if (worm_is_locked(*this, id, now_micros) && (!first || id < *first)) first = id;
  }
  return first;
}

// The end is exclusive: with a value of 1000, an id is locked at 999 and free at 1000. A lock
// without end is tested first, so the clock plays no part in it.
bool worm_is_locked(const WormLog& log, uint64_t id, uint64_t now_micros) {
  const uint64_t until = log.value(id);
  if (until == kWormForever) return true;
  return until != 0 && now_micros < until;
}

// Takes no clock, so an end already in the past is still returned; ask `worm_is_locked` whether
// the lock holds.
std::optional<uint64_t> worm_locked_until(const WormLog& log, uint64_t id) {
  const uint64_t until = log.value(id);
  if (until == 0) return std::nullopt;
  return until;
}

uint64_t worm_now_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before 1970 counts as 0; cast directly, the negative count would become a huge
  // time and every timed lock would look expired.
  return micros < 0 ? 0 : static_cast<uint64_t>(micros);
}

// Stops at the first locked id in the order given. All ids are judged against the same
// `now_micros`, and a null log means there are no locks to check.
Result<void> worm_check(const WormLog* log, std::string_view collection,
                        std::span<const uint64_t> ids, uint64_t now_micros) {
  if (log == nullptr) return {};
  for (uint64_t id : ids) {
    if (worm_is_locked(*log, id, now_micros)) {
      return fail(EngineError::WormLocked{std::string(collection), id,
                                          worm_locked_until(*log, id).value_or(0), now_micros});
    }
  }
  return {};
}

}  // namespace talvo
