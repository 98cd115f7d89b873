#include "storage/record_file.h"

#include <fmt/format.h>

#include <cstdio>

#include "storage/document.h"
#include "util/bytes.h"

namespace talvo {

namespace {

constexpr size_t kWalkBuffer = 256 * 1024;
// Below this size a record goes out in one write (header and payload copied together).
constexpr size_t kSingleWriteMax = 64 * 1024;

// Reads up to `len` bytes at `offset`, stopping early only at the end of the file.
Result<size_t> read_fill(const fs::File& f, uint64_t offset, char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    auto n = f.read_at(offset + done, std::as_writable_bytes(std::span(buf + done, len - done)));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Where the run of zero bytes that ends a file of `size` bytes starts (`size` when the last
// byte is not zero). Reads backwards in growing chunks: most files end in a non-zero byte.
Result<uint64_t> zero_tail_start(const fs::File& f, uint64_t size) {
  std::string buf;
  uint64_t end = size;
  size_t chunk = 4096;
  while (end > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, end));
    buf.resize(want);
    auto got = read_fill(f, end - want, buf.data(), want);
    if (!got) return fail(got.error());
    if (*got < want) return end;  // the file shrank under us: no zero tail to speak of
    for (size_t i = want; i > 0; --i)
      if (buf[i - 1] != '\0') return end - want + i;
    end -= want;
    chunk = std::min(chunk * 2, kWalkBuffer);
  }
  return uint64_t{0};
}

struct Walk {
  // The end of the last whole record: where a torn tail starts, or the damage.
  uint64_t end = 0;
  // Why the bytes at `end` cannot be a torn append (empty: they can, or there are none).
  std::string damage;
};

// Walks the records of a file of `size` bytes, skipping payloads without reading them. The bytes
// after the last whole record are a torn tail only when an interrupted append could have left
// them: a known flag and a length below the record limit that runs past the end (or a header
// cut short), or nothing but zeros (a power loss can leave the file longer than what reached
// it). Anything else is damage inside the file.
Result<Walk> walk_records(const fs::File& f, uint64_t size) {
  auto zeros = zero_tail_start(f, size);
  if (!zeros) return fail(zeros.error());
  Walk w;
  uint64_t& v = w.end;
  std::string buf(static_cast<size_t>(std::min<uint64_t>(kWalkBuffer, size)), '\0');
  uint64_t buf_off = 0;
  size_t buf_len = 0;
  while (v < size && v < *zeros) {
    const size_t have = static_cast<size_t>(std::min<uint64_t>(kRecordHeaderBytes, size - v));
    if (v < buf_off || v + have > buf_off + buf_len) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - v));
      auto got = read_fill(f, v, buf.data(), want);
      if (!got) return fail(got.error());
      buf_off = v;
      buf_len = *got;
      if (buf_len < have) break;  // the file shrank under us
    }
    const char* h = buf.data() + (v - buf_off);
    const auto flag = static_cast<uint8_t>(h[0]);
    if (flag > kRecordLastFlag) {
      w.damage = fmt::format("unknown record flag {:#04x}", flag);
      break;
    }
    if (have < kRecordHeaderBytes) break;  // a header cut short
    const uint64_t n = load_le<uint32_t>(h + 1);
    if (n >= kRecordPayloadLimit) {
      w.damage = fmt::format("record length {} exceeds the 16 MiB limit", n);
      break;
    }
    if (v + kRecordHeaderBytes + n > size) break;  // a payload cut short
    v += kRecordHeaderBytes + n;
  }
  return w;
}

}  // namespace

DataFile::DataFile(Opened, fs::Path path, RecordSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

Result<std::unique_ptr<DataFile>> DataFile::open(const fs::Path& path, EncryptionKeyPtr key,
                                                 bool compress,
                                                 const std::function<Result<void>()>& before_cut,
                                                 std::optional<uint64_t> whole_up_to,
                                                 const DurableEnd& durable_end) {
  if (path.has_parent_path()) {
    if (auto r = fs::create_dirs(path.parent_path()); !r) return fail(r.error());
  }
  auto file = fs::open_or_create_durable(path);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  const uint64_t len = *size;
  Walk walked;
  // How far the file is known to have been flushed, when it is known and the file is longer.
  std::optional<uint64_t> flushed;
  if (whole_up_to && *whole_up_to == len) {
    walked.end = len;
  } else {
    if (durable_end) {
      flushed = durable_end(*file, len);
      if (flushed && *flushed == len) flushed.reset();
    }
    // Past the flushed length nothing is taken as it stands: a power loss may have left any
    // page of it, or none, and whatever it holds belongs to writes a log still holds.
    auto w = walk_records(*file, flushed ? *flushed : len);
    if (!w) return fail(w.error());
    walked = std::move(*w);
  }
  const uint64_t v = walked.end;

  if (!walked.damage.empty()) {
    // Cutting here would throw away every record behind the damage: keep the file as it is.
    fmt::print(stderr,
               "[talvo] {}: damaged record at byte {} ({}, file is {} bytes); not truncating\n",
               path.string(), v, walked.damage, len);
    return fail(EngineError::io_invalid_data(
        fmt::format("record file {} is damaged at byte {}: {}", path.string(), v, walked.damage)));
  }
  // Every record past the flushed length belongs to a write a log still holds, which its replay
  // writes again: those bytes are left out now and cut off by `cut_unflushed`, once the caller
  // knows its open goes on.
  const bool never_flushed = flushed && v == *flushed;
  if (!never_flushed && v < len) {
    // Nothing is cut unseen: the tail goes to "<file>.torn" first, replacing an older copy.
    std::string tail(static_cast<size_t>(len - v), '\0');
    if (auto r = file->read_exact_at(v, std::as_writable_bytes(std::span(tail))); !r)
      return fail(r.error());
    fs::Path torn = path;
    torn += ".torn";
    if (auto r = fs::write_file_durable(torn, tail); !r) return fail(r.error());
    if (before_cut) {
      if (auto r = before_cut(); !r) return fail(r.error());
    }
    fmt::print(stderr,
               "[talvo] {}: truncating torn tail at byte {} (file was {} bytes)\n"
               "[talvo] {}: kept the {} cut bytes as {}\n",
               path.string(), v, len, path.string(), len - v, torn.string());
    if (auto r = file->set_len(v); !r) return fail(r.error());
    if (auto r = file->sync(); !r) return fail(r.error());
  }

  auto map_file = fs::open(path, fs::OpenMode::Read);
  if (!map_file) return fail(map_file.error());

  auto df = std::make_unique<DataFile>(Opened{}, path, RecordSettings{compress, std::move(key)});
  df->part_.file = std::move(*file);
  df->part_.end = v;
  df->map_file_ = std::move(*map_file);
  df->cut_at_open_ = never_flushed ? 0 : len - v;
  if (never_flushed) df->unflushed_at_open_ = len - v;
  if (v > 0) {
    // Without a map every read goes through the file; slower, but still correct.
    if (auto m = fs::MappedFile::map(df->map_file_, static_cast<size_t>(v))) {
      df->map_ = std::move(*m);
      df->mapped_len_ = df->map_.size();
    }
  }
  return df;
}

Result<void> DataFile::cut_unflushed() {
  std::lock_guard lock(file_mu_);
  if (unflushed_at_open_ == 0) return {};
  fmt::print(stderr,
             "[talvo] {}: cutting the {} bytes after byte {}, which were never flushed; the "
             "write-ahead log holds their writes\n",
             path_.string(), unflushed_at_open_, part_.end);
  // No flush: until the next one records a new length, an open cuts them again.
  if (auto r = part_.file.set_len(part_.end); !r) return r;
  unflushed_at_open_ = 0;
  return {};
}

uint64_t DataFile::len() const {
  std::lock_guard lock(file_mu_);
  return part_.end;
}

uint64_t DataFile::mapped_len() const {
  std::shared_lock lock(map_mu_);
  return mapped_len_;
}

Result<uint64_t> DataFile::sync_and_remap() {
  uint64_t covered = 0;
  {
    std::lock_guard lock(file_mu_);
    covered = part_.end;
    if (auto r = part_.file.sync(); !r) return fail(r.error());
  }
  remap();
  return covered;
}

void DataFile::remap() {
  const uint64_t end = len();
  {
    std::shared_lock lock(map_mu_);
    if (end <= mapped_len_) return;
  }
  auto size = map_file_.size();
  if (!size) return;
  auto m = fs::MappedFile::map(map_file_, static_cast<size_t>(*size));
  if (!m) return;
  std::unique_lock lock(map_mu_);
  map_ = std::move(*m);  // unmaps the old view; no reader holds it now
  mapped_len_ = map_.size();
}

Result<RecordLocation> record_append(DataFile::FilePart& part, std::string_view stored,
                                     uint8_t flag) {
  if (stored.size() >= kRecordPayloadLimit || part.end >= kRecordOffsetLimit) {
    return fail(EngineError::io_invalid_data(std::string(kRecordLimitMessage)));
  }
  char header[kRecordHeaderBytes];
  header[0] = static_cast<char>(flag);
  store_le<uint32_t>(header + 1, static_cast<uint32_t>(stored.size()));
  Result<void> wrote;
  if (stored.size() <= kSingleWriteMax) {
    thread_local std::string scratch;
    scratch.assign(header, kRecordHeaderBytes);
    scratch.append(stored);
    wrote = part.file.write_at(part.end, scratch);
  } else {
    wrote = part.file.write_at(part.end, std::string_view(header, kRecordHeaderBytes));
    if (wrote) wrote = part.file.write_at(part.end + kRecordHeaderBytes, stored);
  }
  if (!wrote) {
    // Leave nothing of the failed record behind, so the next append starts clean at `end`.
    (void)part.file.set_len(part.end);
    return fail(wrote.error());
  }
  RecordLocation loc = pack_location(part.end, stored.size());
  part.end += kRecordHeaderBytes + stored.size();
  return loc;
}

Result<RecordLocation> record_write(DataFile& f, std::string_view payload) {
  const RecordSettings& s = f.settings();
  if (!s.compress && !s.key) {  // nothing to encode: no copy
    auto guard = f.lock_file();
    return record_append(*guard, payload, kRecordLive);
  }
  auto stored = record_encode(s, payload);
  if (!stored) return fail(stored.error());
  auto guard = f.lock_file();
  return record_append(*guard, *stored, kRecordLive);
}

Result<std::string> record_read(const DataFile& f, RecordLocation loc) {
  const uint64_t start = location_offset(loc) + kRecordHeaderBytes;
  const uint64_t len = location_length(loc);
  {
    std::shared_lock lock(f.map_mu_);
    if (!f.map_.empty() && f.mapped_len_ >= start + len) {
      return record_decode(f.settings_.key.get(), f.map_.view().substr(start, len));
    }
  }
  return record_read_file(f, loc);
}

Result<std::string> record_read_file(const DataFile& f, RecordLocation loc) {
  const uint64_t start = location_offset(loc) + kRecordHeaderBytes;
  std::string stored(location_length(loc), '\0');
  {
    std::lock_guard lock(f.file_mu_);
    auto r = f.part_.file.read_exact_at(start, std::as_writable_bytes(std::span(stored)));
    if (!r) return fail(r.error());
  }
  return record_decode(f.settings_.key.get(), stored);
}

Result<void> record_tombstone(DataFile& f, RecordLocation loc) {
  return record_set_flag(f, loc, kRecordDeleted);
}

Result<void> record_set_flag(DataFile& f, RecordLocation loc, uint8_t flag) {
  const uint64_t offset = location_offset(loc);
  std::lock_guard lock(f.file_mu_);
  // A stray location must not write past the last record: the byte would land where the next
  // append (or the next open's walk) expects something else.
  if (offset + kRecordHeaderBytes + location_length(loc) > f.part_.end) {
    return fail(EngineError::io_invalid_data(
        fmt::format("record location {} lies beyond the end of the record file", loc)));
  }
  const char byte = static_cast<char>(flag);
  return f.part_.file.write_at(offset, std::string_view(&byte, 1));
}

}  // namespace talvo
