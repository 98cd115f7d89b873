#include "storage/wal.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "util/bytes.h"
#include "util/pool.h"
#include "util/strings.h"

namespace talvo {

struct Wal::State {
  fs::Path path;
  EncryptionKeyPtr key;
  std::shared_ptr<GsnAllocator> allocator;  // guarded by append_mu
  std::mutex append_mu;
  fs::File file;                                 // guarded by append_mu
  WalHeaderState state = WalHeaderState::Empty;  // guarded by append_mu
  uint16_t version = kWalVersion;                // guarded by append_mu; of a Header file
  // The salt of a recycled (version 3) file; 0 for every other.
  uint32_t salt = 0;  // guarded by append_mu
  // Where the live file ends as written, and where its last durable batch ends: a failed flush
  // cuts the file back there. `generation` changes whenever the live file is replaced or emptied.
  uint64_t live_end = 0;     // guarded by append_mu
  uint64_t durable_end = 0;  // guarded by append_mu
  // The file's length: past `live_end` it holds zeros written ahead of the appends, or in a
  // recycled file a zero frame header and older frames, which the appends overwrite in place, so
  // that a flush has no new file length to record.
  uint64_t zeroed_end = 0;  // guarded by append_mu
  uint64_t generation = 0;  // guarded by append_mu
  // A rotated file kept under "<path>.spare" by `remove_rotated`, its name made durable: the next
  // rotation recycles it as the new live file instead of making one.
  bool spare_ready = false;  // guarded by append_mu
  // The latest generations that ended in a rotation, with the number their file took: a batch
  // taken back after its file was rotated is voided there.
  std::vector<std::pair<uint64_t, uint64_t>> rotated_generations;  // guarded by append_mu
  std::atomic<uint64_t> next_rotation{0};
  // After a rotation at the segment size failed: the live size at which an append tries again
  // (one segment further on), and whether the failure was reported. A disk that keeps failing
  // is then neither asked again at every append nor reported at each attempt.
  uint64_t rotation_retry_at = 0;  // guarded by append_mu
  bool rotation_failing = false;   // guarded by append_mu
  // Batches are numbered 1, 2, ... in file order as they are appended.
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> synced{0};
  // Folder flushes owed (a rotation renamed the live file and made a new one) and done. While
  // one is owed, no batch counts as durable: the names of its file could still vanish.
  std::atomic<uint64_t> dir_owed{0};
  std::atomic<uint64_t> dir_flushed{0};

  // The group flush: at most one flush in flight; the threads that need a batch durable while it
  // runs wait for it, and the first of them to wake flushes once for all that was written by
  // then. Taken before append_mu, never while holding it.
  std::mutex sync_mu;
  std::condition_variable flush_done;  // with sync_mu
  bool flushing = false;               // guarded by sync_mu
  // Batches (first, last] that a failed flush cut from the file, with its error: they never
  // become durable, even though later batches do.
  struct Cut {
    uint64_t after = 0, last = 0;
    EngineError error;
    // Why the cut itself may not hold (its length change or its flush failed): the batches may
    // then come back at a power loss.
    std::optional<EngineError> unsure;
  };
  std::vector<Cut> cuts;             // guarded by sync_mu
  std::atomic<bool> any_cut{false};  // set once `cuts` is not empty

  // The buffer batches are framed in, kept between appends (up to kKeptFrameBytes) so that a
  // stream of batches does not fault fresh pages in for each one.
  std::string frame_buf;  // guarded by append_mu

  Result<void> rotate_locked();
  // The spare recycled for a live file that is to hold about `expected` bytes: its header taken
  // and flushed, with its salt and length; nothing when there is none fit to take (it is then
  // removed).
  struct Spare {
    fs::File file;
    uint32_t salt = 0;
    uint64_t len = 0;
  };
  std::optional<Spare> take_spare(uint64_t expected);
  Result<size_t> remove_rotated_if(
      const std::function<bool(uint64_t number, const fs::Path& path)>& release, bool keep_spare);
  Result<void> truncate_locked();
  bool recycled() const {
    return state == WalHeaderState::Header && version >= kWalRecycledVersion;
  }
  // Where the frames begin (append_mu held).
  uint64_t start() const;
  // Writes `frames` where the live file's frames end (append_mu held), with a new stretch of
  // zeros behind them when they would pass the zeroed end; returns where they start.
  Result<uint64_t> append_frames(std::string_view frames);
  Result<void> flush_folder();
  // Returns once batch `w` is durable, leading a flush when none is in flight; fails when the
  // flush that was to cover it failed (the batch is then cut from the file).
  Result<void> sync_to(uint64_t w);
  // The cut that removed batch `w`, or nullptr (sync_mu held).
  const Cut* cut_of(uint64_t w) const;
  // One flush of everything written so far. On failure the file is cut back to its last durable
  // batch, and the batches cut are returned.
  Result<void> flush_all(Cut& cut);
  // `Wal::retract` once no flush can run (append_mu is taken here).
  Result<void> retract_locked(const WalBatchPlace& batch);
  // Before the first append to a file of an older version (append_mu held): its header takes this
  // version, flushed, so that no older build reads records it does not know as damage.
  Result<void> raise_version();
  // Keeps the whole live file in "<path>.corrupt" after a read of `size` bytes stopped early at
  // `stop_offset` (append_mu held); fails when the copy cannot be written.
  Result<void> keep_corrupt_copy(uint64_t size, uint64_t stop_offset);
};

namespace {

// Reads of the log go through a window this large, so a replay costs few system calls.
constexpr size_t kReadChunk = size_t{1} << 20;

void diagnostic(const std::string& line) {
  // One write per line keeps lines whole when several threads report at once.
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

std::string header_bytes() {
  std::string h(kWalMagic);
  append_le<uint16_t>(h, kWalVersion);
  append_le<uint16_t>(h, 0);
  return h;
}

// A recycled file's header with the zero frame header that ends its (no) frames.
constexpr uint64_t kRecycledHeadBytes = kWalRecycledHeaderBytes + kWalFrameHeaderBytes;

// The `kRecycledHeadBytes` that recycle a file under `salt`.
std::string recycled_header_bytes(uint32_t salt) {
  std::string h(kWalMagic);
  append_le<uint16_t>(h, kWalRecycledVersion);
  append_le<uint16_t>(h, 0);
  append_le<uint32_t>(h, salt);
  append_le<uint32_t>(h, 0);
  h.resize(kRecycledHeadBytes, '\0');
  return h;
}

uint64_t header_len(uint16_t version) {
  return version >= kWalRecycledVersion ? kWalRecycledHeaderBytes : kWalHeaderBytes;
}

// How a file's frames are checked: the salt their checksums are taken with, and whether a zero
// frame header ends them (a recycled file, where older frames may follow it) or only zeros up to
// the end of the file do.
struct FrameRules {
  uint32_t salt = 0;
  bool recycled = false;
};

bool zero_frame_header(std::string_view head) {
  return head.size() == kWalFrameHeaderBytes &&
         head.find_first_not_of('\0') == std::string_view::npos;
}

// Serves byte ranges of a file through one buffered window.
class WindowReader {
 public:
  WindowReader(const fs::File& f, uint64_t size) : f_(f), size_(size) {}

  // [off, off + len), which must lie inside the file's size; an error when the read fails.
  Result<std::string_view> get(uint64_t off, size_t len) {
    if (off >= win_off_ && off - win_off_ + len <= win_.size())
      return std::string_view(win_).substr(off - win_off_, len);
    size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(len, kReadChunk), size_ - off));
    win_.resize(want);
    auto r = f_.read_exact_at(off, std::as_writable_bytes(std::span(win_.data(), want)));
    if (!r && want > len) {
      // Only the range asked for has to be readable.
      win_.resize(len);
      r = f_.read_exact_at(off, std::as_writable_bytes(std::span(win_.data(), len)));
    }
    if (!r) {
      win_.clear();
      return fail(r.error());
    }
    win_off_ = off;
    return std::string_view(win_).substr(0, len);
  }

 private:
  const fs::File& f_;
  uint64_t size_;
  std::string win_;
  uint64_t win_off_ = 0;
};

// Whether [offset, size) holds nothing but zero bytes. No frame starts with a zero header (a
// payload is never empty), so zeros where a frame would begin are the stretch written ahead of
// the appends, not a record.
bool zeros_from(WindowReader& in, uint64_t offset, uint64_t size) {
  // A frame's header is never zero: most calls end here.
  const size_t head = static_cast<size_t>(std::min<uint64_t>(size - offset, kWalFrameHeaderBytes));
  auto first = in.get(offset, head);
  if (!first || first->find_first_not_of('\0') != std::string_view::npos) return false;
  offset += head;
  while (offset < size) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(size - offset, kReadChunk));
    auto bytes = in.get(offset, len);
    if (!bytes) return false;
    if (bytes->find_first_not_of('\0') != std::string_view::npos) return false;
    offset += len;
  }
  return true;
}

// Where the frames of `file` end when only zeros follow them (the stretch written ahead of the
// appends), or in a recycled file where a zero frame header ends them; `size` otherwise, damage
// included: replay judges that.
uint64_t frames_end(const fs::File& file, uint64_t size, uint64_t start, FrameRules rules) {
  WindowReader in(file, size);
  uint64_t offset = start;
  while (offset < size) {
    if (!rules.recycled && zeros_from(in, offset, size)) return offset;
    if (size - offset < kWalFrameHeaderBytes) return size;
    auto head = in.get(offset, kWalFrameHeaderBytes);
    if (!head) return size;
    if (rules.recycled && zero_frame_header(*head)) return offset;
    const uint32_t len = load_le<uint32_t>(head->data() + 4);
    if (len > size - offset - kWalFrameHeaderBytes) return size;
    offset += kWalFrameHeaderBytes + len;
  }
  return size;
}

// Where and why a read of the log stopped before the end of the file.
struct Stop {
  bool early = false;
  uint64_t offset = 0;
  // Where the frame at `offset` ends (set for a record that does not open under the key).
  uint64_t frame_end = 0;
  // The reader's line for the stop.
  std::string line;
  // A checksummed record that does not open under the log's key (a wrong key, most likely): the
  // caller must not go on as if the log ended there.
  std::optional<EngineError> unsealable;
};

// Decodes the frames of `file` from `start` to `size`, or only the first `max_entries`. A stop
// before the end of the file leaves one line in `stop.line` saying where and why; the caller
// prints it once it knows the stop is damage and not a key that opens nothing.
std::vector<WalEntry> read_frames(const fs::File& file, uint64_t size, uint64_t start,
                                  FrameRules rules, const EncryptionKey* key, Stop& stop,
                                  size_t max_entries = SIZE_MAX) {
  std::vector<WalEntry> out;
  WindowReader in(file, size);
  uint64_t offset = start;
  auto stop_with = [&](std::string line) {
    stop.line = std::move(line);
    stop.early = true;
    stop.offset = offset;
    return std::move(out);
  };
  auto halt = [&](std::string_view what, const std::string& detail) {
    return stop_with(
        fmt::format("[wal] {} at offset {}: {}, stopping replay ({} entries recovered)", what,
                    offset, detail, out.size()));
  };
  while (offset < size && out.size() < max_entries) {
    // Zeros written ahead of the appends.
    if (!rules.recycled && zeros_from(in, offset, size)) return out;
    if (size - offset < kWalFrameHeaderBytes)
      return halt("truncated frame header",
                  fmt::format("{} of {} bytes", size - offset, kWalFrameHeaderBytes));
    auto head = in.get(offset, kWalFrameHeaderBytes);
    if (!head) return halt("unreadable frame header", head.error().display());
    // Where the last append to a recycled file ended; older frames may follow.
    if (rules.recycled && zero_frame_header(*head)) return out;
    uint32_t stored_crc = load_le<uint32_t>(head->data());
    uint32_t len = load_le<uint32_t>(head->data() + 4);
    uint64_t left = size - offset - kWalFrameHeaderBytes;
    if (len > left)
      return stop_with(fmt::format(
          "[wal] truncated payload at offset {} (need {} bytes, file has {}), stopping replay",
          offset, len, left));
    uint64_t frame_end = offset + kWalFrameHeaderBytes + len;
    auto payload = in.get(offset + kWalFrameHeaderBytes, len);
    if (!payload) return halt("unreadable payload", payload.error().display());
    uint32_t crc = crc32_ieee(*payload) ^ rules.salt;
    if (crc != stored_crc)
      return stop_with(fmt::format(
          "[wal] CRC mismatch at offset {}: stored={:#010x} computed={:#010x}, stopping replay ({} "
          "entries recovered)",
          offset, stored_crc, crc, out.size()));
    std::string_view p = *payload;
    auto too_short = [&](std::string_view record, size_t need) {
      return halt("short payload",
                  fmt::format("{} bytes, {} needs at least {}", p.size(), record, need));
    };
    if (p.size() < kWalPayloadMin) return too_short("a record", kWalPayloadMin);
    auto op_byte = static_cast<uint8_t>(p[0]);
    bool stamped = (op_byte & kWalStampedFlag) != 0;
    if (stamped && p.size() < kWalStampedPayloadMin)
      return too_short("a stamped record", kWalStampedPayloadMin);
    WalEntry e;
    switch (op_byte & ~kWalStampedFlag) {
      case 1:
        e.op.kind = WalOpKind::Insert;
        break;
      case 2:
        e.op.kind = WalOpKind::Update;
        break;
      case 3:
        e.op.kind = WalOpKind::Delete;
        break;
      case static_cast<uint8_t>(WalOpKind::Mark):
        e.op.kind = WalOpKind::Mark;
        break;
      default:
        return halt("unknown operation", fmt::format("byte {:#04x}", op_byte));
    }
    e.op.tx_id = load_le<uint64_t>(p.data() + 1);
    e.op.doc_id = load_le<uint64_t>(p.data() + 9);
    size_t body = kWalPayloadMin;
    if (stamped) {
      e.gsn = load_le<uint64_t>(p.data() + 17);
      e.wall_clock = load_le<uint64_t>(p.data() + 25);
      body = kWalStampedPayloadMin;
    }
    if (e.op.kind == WalOpKind::Mark) {
      if (p.size() - body != 8) {
        return halt("malformed commit mark", fmt::format("{} bytes", p.size()));
      }
      e.op.doc.assign(p.substr(body));
    } else if (e.op.kind != WalOpKind::Delete) {
      std::string_view bytes = p.substr(body);
      if (key != nullptr) {
        auto plain = crypto_open(*key, bytes);
        if (!plain) {
          stop.unsealable = plain.error();
          stop.frame_end = frame_end;
          return halt("record that does not open under the log's key", plain.error().display());
        }
        e.op.doc = std::move(*plain);
      } else {
        e.op.doc.assign(bytes);
      }
    }
    out.push_back(std::move(e));
    offset = frame_end;
  }
  return out;
}

// Whether any entry carries a document: under a key, one whose seal opened.
bool carries_document(const std::vector<WalEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [](const WalEntry& e) { return wal_logs_document(e.op.kind); });
}

// Whether a sealed record from `from` on opens under `key`: the frames are read on, past every
// record that does not open, until one does or the log ends or is damaged.
bool sealed_record_opens_from(const fs::File& file, uint64_t size, uint64_t from, FrameRules rules,
                              const EncryptionKey* key) {
  while (true) {
    Stop stop;
    if (carries_document(read_frames(file, size, from, rules, key, stop))) return true;
    if (!stop.unsealable) return false;
    from = stop.frame_end;
  }
}

// Writes the frame of one operation at `dst`: the header (checksum, payload length) and the
// payload of `payload_len` bytes (operation byte, transaction id, document id, the stamp when
// there is one, the document bytes).
void write_frame(char* dst, size_t payload_len, const WalOpRef& op, const GsnStamp* stamp,
                 std::string_view doc, uint32_t salt) {
  char* p = dst + kWalFrameHeaderBytes;
  *p++ = static_cast<char>(static_cast<uint8_t>(op.kind) | (stamp ? kWalStampedFlag : 0));
  store_le<uint64_t>(p, op.tx_id);
  p += 8;
  store_le<uint64_t>(p, op.doc_id);
  p += 8;
  if (stamp) {
    store_le<uint64_t>(p, stamp->gsn);
    p += 8;
    store_le<uint64_t>(p, stamp->wall_clock);
    p += 8;
  }
  if (!doc.empty()) std::memcpy(p, doc.data(), doc.size());
  const uint32_t crc = crc32_ieee(dst + kWalFrameHeaderBytes, payload_len) ^ salt;
  store_le<uint32_t>(dst, crc);
  store_le<uint32_t>(dst + 4, static_cast<uint32_t>(payload_len));
}

// Rewrites the frames in [start, end) of `file` under the void transaction id (each with its new
// checksum) in one write, and flushes the file.
Result<void> void_frames(fs::File& file, uint64_t start, uint64_t end, uint32_t salt) {
  std::string bytes(static_cast<size_t>(end - start), '\0');
  if (auto r = file.read_exact_at(start, std::as_writable_bytes(std::span(bytes))); !r) return r;
  for (size_t p = 0; p < bytes.size();) {
    const size_t len =
        p + kWalFrameHeaderBytes <= bytes.size() ? load_le<uint32_t>(bytes.data() + p + 4) : 0;
    if (len < kWalPayloadMin || len > bytes.size() - p - kWalFrameHeaderBytes) {
      return fail(EngineError::io_invalid_data(
          fmt::format("write-ahead-log batch at offset {} does not hold whole records", start)));
    }
    char* payload = bytes.data() + p + kWalFrameHeaderBytes;
    store_le<uint64_t>(payload + 1, kWalVoidTxId);
    store_le<uint32_t>(bytes.data() + p, crc32_ieee(payload, len) ^ salt);
    p += kWalFrameHeaderBytes + len;
  }
  if (auto r = file.write_at(start, bytes); !r) return r;
  return file.sync_data();
}

// From this many bytes of frames, a sealed batch seals its frames on the work pool (a plain frame
// costs a copy and a checksum, less than waking the pool).
constexpr size_t kParallelSealingBytes = 64 * 1024;
// The largest framing buffer a log keeps for its next batch.
constexpr size_t kKeptFrameBytes = 1024 * 1024;
// Zeros written ahead of the appends: as much as the log holds, within these bounds.
constexpr uint64_t kMinZeroedTail = 64 * 1024;
constexpr uint64_t kMaxZeroedTail = 1024 * 1024;
// A batch of this many bytes that runs past the zeros extends the file without writing more.
constexpr uint64_t kNoZerosFromBytes = 128 * 1024;

}  // namespace

// ---- Free helpers -------------------------------------------------------------------------

namespace {

// What the first bytes of a log say: no bytes, no header (legacy) or a header, with its version.
struct LogHead {
  WalHeaderState state = WalHeaderState::Empty;
  uint16_t version = kWalVersion;
  uint32_t salt = 0;

  uint64_t start() const { return state == WalHeaderState::Header ? header_len(version) : 0; }
  FrameRules rules() const {
    return {salt, state == WalHeaderState::Header && version >= kWalRecycledVersion};
  }
};

Result<LogHead> read_log_head(const fs::File& file, uint64_t size) {
  if (size == 0) return LogHead{};
  if (size < kWalHeaderBytes) return LogHead{WalHeaderState::Legacy};
  char h[kWalRecycledHeaderBytes];
  const size_t len = static_cast<size_t>(std::min<uint64_t>(size, kWalRecycledHeaderBytes));
  if (auto r = file.read_exact_at(0, std::as_writable_bytes(std::span(h, len))); !r) {
    return fail(r.error());
  }
  if (std::string_view(h, 4) != kWalMagic) return LogHead{WalHeaderState::Legacy};
  const uint16_t version = load_le<uint16_t>(h + 4);
  if (version != kWalRecycledVersion) return LogHead{WalHeaderState::Header, version};
  // A recycled header is written whole in one write, before any frame: a shorter file is
  // damage, read as a file without header, as a file shorter than any header is.
  if (len < kWalRecycledHeaderBytes) return LogHead{WalHeaderState::Legacy};
  return LogHead{WalHeaderState::Header, version, load_le<uint32_t>(h + 8)};
}

// A log opened read-only for its frames: the file, its size and where the frames begin.
struct LogBody {
  fs::File file;
  uint64_t size = 0;
  uint64_t start = 0;
  uint16_t version = 0;  // 0 without a header
  FrameRules rules;
};

bool readable_version(uint16_t version) {
  return version >= kWalOldestVersion && version <= kWalRecycledVersion;
}

// Opens the log at `path` for reading its frames; nothing when this build does not read its
// version.
Result<std::optional<LogBody>> open_log_body(const fs::Path& path) {
  auto file = fs::open(path, fs::OpenMode::ReadNoFollow);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  auto head = read_log_head(*file, *size);
  if (!head) return fail(head.error());
  if (!readable_version(head->version)) return std::nullopt;
  const bool header = head->state == WalHeaderState::Header;
  return LogBody{std::move(*file), *size, head->start(), header ? head->version : uint16_t{0},
                 head->rules()};
}

}  // namespace

Result<std::vector<std::string>> wal_stored_documents(const fs::Path& path, size_t max) {
  auto body = open_log_body(path);
  if (!body) return fail(body.error());
  if (!*body) return std::vector<std::string>{};
  auto& [file, size, start, version, rules] = **body;
  // Without a key the frames give their payloads as stored. A probe asks for a few documents:
  // reading a few frames past them (deletes carry none) spares decoding a long log whole.
  Stop stop;
  std::vector<std::string> out;
  const size_t frames = max > SIZE_MAX / 4 ? SIZE_MAX : max * 4;
  for (WalEntry& e : read_frames(file, size, start, rules, nullptr, stop, frames)) {
    if (out.size() >= max) break;
    if (wal_logs_document(e.op.kind)) out.push_back(std::move(e.op.doc));
  }
  return out;
}

Result<WalCommitTrace> wal_read_commit_trace(const fs::Path& path) {
  auto present = fs::exists(path);
  if (!present) return fail(present.error());
  if (!*present) return WalCommitTrace{};
  auto body = open_log_body(path);
  if (!body) return fail(body.error());
  if (!*body) return WalCommitTrace{};
  auto& [file, size, start, version, rules] = **body;
  WalCommitTrace out;
  out.version = version;
  // Per transaction: the first record since its last mark, or none.
  std::vector<std::pair<uint64_t, uint64_t>> open;
  Stop stop;
  for (const WalEntry& e : read_frames(file, size, start, rules, nullptr, stop)) {
    const uint64_t tx = e.op.tx_id;
    if (e.op.kind == WalOpKind::Mark) {
      out.marks.push_back({tx, e.op.doc_id, load_le<uint64_t>(e.op.doc.data()), e.gsn});
      // A revoking mark names a transaction that failed, whatever came before it.
      if (e.op.doc_id != kWalMarkRevoked) {
        std::erase_if(open, [tx](const auto& o) { return o.first == tx; });
      }
      continue;
    }
    if (tx == 0 || tx == kWalVoidTxId) continue;
    if (std::none_of(open.begin(), open.end(), [tx](const auto& o) { return o.first == tx; })) {
      open.emplace_back(tx, e.gsn);
    }
  }
  out.unmarked = std::move(open);
  return out;
}

Result<uint64_t> wal_frames_end(const fs::Path& path) {
  auto body = open_log_body(path);
  if (!body) return fail(body.error());
  if (!*body) return uint64_t{0};
  auto& [file, size, start, version, rules] = **body;
  if (size <= start) return size;
  return frames_end(file, size, start, rules);
}

Result<WalStampReach> wal_read_stamp_reach(const fs::Path& path) {
  auto body = open_log_body(path);
  if (!body) return fail(body.error());
  if (!*body) return WalStampReach{};
  auto& [file, size, start, version, rules] = **body;
  Stop stop;
  WalStampReach out{0, true};
  for (const WalEntry& e : read_frames(file, size, start, rules, nullptr, stop)) {
    out.last_gsn = std::max(out.last_gsn, e.gsn);
    if (e.gsn == 0) out.all_stamped = false;
  }
  if (stop.early) out.all_stamped = false;
  return out;
}

fs::Path wal_spare_path(const fs::Path& live) {
  fs::Path p = live;
  p += kWalSpareSuffix;
  return p;
}

fs::Path wal_rotated_path(const fs::Path& live, uint64_t n) {
  fs::Path p = live;
  p += "." + std::to_string(n);
  return p;
}

std::vector<WalRotatedFile> wal_list_rotated(const fs::Path& live) {
  std::vector<WalRotatedFile> out;
  // Most logs were never rotated: two existence checks spare reading the folder. A check that
  // fails counts as present, so the folder decides.
  auto e0 = fs::exists(wal_rotated_path(live, 0));
  auto e1 = fs::exists(wal_rotated_path(live, 1));
  if (e0.value_or(true) == false && e1.value_or(true) == false) return out;
  fs::Path dir = live.parent_path();
  auto names = fs::list(dir.empty() ? fs::Path(".") : dir);
  if (!names) return out;
  std::string prefix = live.filename().string() + ".";
  for (const auto& name : *names) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    auto n = parse_unsigned(std::string_view(name).substr(prefix.size()));
    if (!n) continue;
    out.push_back({*n, dir / name});
  }
  return out;
}

std::string wal_frame(std::string_view payload, uint32_t salt) {
  std::string f;
  f.reserve(kWalFrameHeaderBytes + payload.size());
  append_le<uint32_t>(f, crc32_ieee(payload) ^ salt);
  append_le<uint32_t>(f, static_cast<uint32_t>(payload.size()));
  f.append(payload);
  return f;
}

Result<void> wal_write_header(fs::File& file, WalHeaderState& state) {
  if (state != WalHeaderState::Empty) return {};
  if (auto r = file.write_at(0, header_bytes()); !r) return r;
  state = WalHeaderState::Header;
  return {};
}

// ---- Wal ----------------------------------------------------------------------------------

Wal::Wal(std::unique_ptr<State> s) : s_(std::move(s)) {}
Wal::Wal(Wal&&) noexcept = default;
Wal& Wal::operator=(Wal&&) noexcept = default;
Wal::~Wal() = default;

Result<Wal> Wal::open(const fs::Path& path, EncryptionKeyPtr key) {
  auto s = std::make_unique<State>();
  s->path = path;
  s->key = std::move(key);
  if (fs::Path parent = path.parent_path(); !parent.empty()) {
    if (auto r = fs::create_dirs(parent); !r) return fail(r.error());
  }
  auto file = fs::open_or_create_durable(path);
  if (!file) return fail(file.error());
  s->file = std::move(*file);

  uint64_t next = 0;
  for (const auto& [n, p] : wal_list_rotated(path)) next = std::max(next, n + 1);
  s->next_rotation.store(next);

  auto size = s->file.size();
  if (!size) return fail(size.error());
  // Whatever the file holds at open is as durable as it will get.
  s->live_end = s->durable_end = s->zeroed_end = *size;
  auto head = read_log_head(s->file, *size);
  if (!head) return fail(head.error());
  if (!readable_version(head->version))
    return fail(EngineError::io_invalid_data(fmt::format(
        "unsupported WAL format version {} at {}; this binary understands versions {} to {}",
        head->version, path.string(), kWalOldestVersion, kWalRecycledVersion)));
  s->state = head->state;
  s->version = head->version;
  s->salt = head->salt;
  // Appends go on where the frames end, over the zeros written ahead of them, or over the older
  // frames of a recycled file.
  const uint64_t start = head->start();
  const FrameRules rules = head->rules();
  char last = 1;
  if (rules.recycled ||
      (*size > start &&
       s->file.read_exact_at(*size - 1, std::as_writable_bytes(std::span(&last, 1))) &&
       last == 0)) {
    s->live_end = s->durable_end = frames_end(s->file, *size, start, rules);
  }
  return Wal(std::move(s));
}

void Wal::set_allocator(std::shared_ptr<GsnAllocator> allocator) {
  std::lock_guard lk(s_->append_mu);
  s_->allocator = std::move(allocator);
}

WalOp WalOp::mark(uint64_t tx_id, uint64_t logs, uint64_t settled) {
  std::string body;
  append_le<uint64_t>(body, settled);
  return {WalOpKind::Mark, logs, tx_id, std::move(body)};
}

Result<uint64_t> Wal::append_batch(const std::vector<WalOp>& ops, bool sync,
                                   WalBatchPlace* placed) {
  std::vector<WalOpRef> refs;
  refs.reserve(ops.size());
  for (const WalOp& op : ops) refs.push_back({op.kind, op.doc_id, op.tx_id, op.doc});
  return append_batch(std::span<const WalOpRef>(refs), sync, placed);
}

Result<uint64_t> Wal::append_batch(std::span<const WalOpRef> ops, bool sync,
                                   WalBatchPlace* placed) {
  return append(ops, sync, placed, true);
}

Result<void> Wal::append_marks_keeping_version(const std::vector<WalOp>& marks) {
  std::vector<WalOpRef> refs;
  refs.reserve(marks.size());
  for (const WalOp& op : marks) {
    if (op.kind != WalOpKind::Mark) {
      return fail(EngineError::io_invalid_data("only commit marks keep a log's version"));
    }
    refs.push_back({op.kind, op.doc_id, op.tx_id, op.doc});
  }
  auto r = append(refs, true, nullptr, false);
  if (!r) return fail(r.error());
  return {};
}

Result<uint64_t> Wal::append(std::span<const WalOpRef> ops, bool sync, WalBatchPlace* placed,
                             bool raise) {
  if (ops.empty()) return uint64_t{0};
  State& s = *s_;
  std::unique_lock lk(s.append_mu);

  // Every frame's place in the buffer is known up front (a sealed document grows by the seal's
  // fixed overhead), so the frames are built independently, in parallel for large batches.
  const size_t n = ops.size();
  const bool stamped = s.allocator != nullptr;
  std::vector<size_t> at(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    size_t len = stamped ? kWalStampedPayloadMin : kWalPayloadMin;
    if (ops[i].kind == WalOpKind::Mark) {
      len += ops[i].doc.size();  // never sealed
    } else if (ops[i].kind != WalOpKind::Delete) {
      len += ops[i].doc.size() + (s.key ? kSealOverhead : 0);
    }
    if (len > std::numeric_limits<uint32_t>::max()) {
      // The length field is 32 bits; a longer payload would garble every frame after it.
      return fail(EngineError::io_invalid_data(
          fmt::format("write-ahead-log record of {} bytes exceeds the 4 GiB frame limit", len)));
    }
    at[i + 1] = at[i] + kWalFrameHeaderBytes + len;
  }
  std::vector<GsnStamp> stamps;
  if (stamped) {
    // Taken in log order, before anything is written: a failure abandons the whole batch.
    stamps.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      auto st = s.allocator->allocate();
      if (!st) return fail(st.error());
      stamps.push_back(*st);
    }
  }
  // A recycled file's frames end with a zero frame header, so that a read stops where they end
  // and not in the older frames behind them.
  const size_t tail = s.recycled() ? kWalFrameHeaderBytes : 0;
  std::string large;
  std::string& buf = at[n] + tail <= kKeptFrameBytes ? s.frame_buf : large;
  if (buf.size() < at[n] + tail) buf.resize(at[n] + tail);
  std::memset(buf.data() + at[n], 0, tail);
  const uint32_t salt = s.salt;
  auto frame = [&](size_t i) -> Result<void> {
    const WalOpRef& op = ops[i];
    std::string_view doc;
    SealedBlob sealed;
    if (op.kind == WalOpKind::Mark) {
      doc = op.doc;
    } else if (op.kind != WalOpKind::Delete) {
      doc = op.doc;
      if (s.key) {
        auto sb = crypto_seal(*s.key, op.doc);
        if (!sb) return fail(sb.error());
        sealed = std::move(*sb);
        doc = sealed;
      }
    }
    write_frame(buf.data() + at[i], at[i + 1] - at[i] - kWalFrameHeaderBytes, op,
                stamped ? &stamps[i] : nullptr, doc, salt);
    return {};
  };
  if (auto r = for_each_index(n, s.key && at[n] >= kParallelSealingBytes, frame); !r)
    return fail(r.error());

  uint64_t w = 0;
  {
    if (s.state == WalHeaderState::Empty) {
      if (auto r = wal_write_header(s.file, s.state); !r) return fail(r.error());
      s.version = kWalVersion;
      // A failed flush cuts back no further than the header, so the file stays a valid log.
      s.live_end = kWalHeaderBytes;
      s.durable_end = std::max<uint64_t>(s.durable_end, kWalHeaderBytes);
    } else if (raise && s.state == WalHeaderState::Header && s.version < kWalVersion) {
      if (auto r = s.raise_version(); !r) return fail(r.error());
    }
    auto pos = s.append_frames(std::string_view(buf.data(), at[n] + tail));
    if (!pos) return fail(pos.error());
    s.live_end = *pos + at[n];
    w = s.written.fetch_add(1) + 1;
    if (placed != nullptr) *placed = WalBatchPlace{w, s.generation, *pos, s.live_end};

    if (s.allocator && s.live_end >= std::max(s.allocator->segment_bytes(), s.rotation_retry_at)) {
      // The batch is logged and replay will apply it; failing the append now would invite a
      // duplicate retry, so a failed rotation is only reported, once until one succeeds, and
      // tried again when the file has grown by another segment.
      if (auto r = s.rotate_locked(); !r) {
        s.rotation_retry_at = s.live_end + s.allocator->segment_bytes();
        if (!s.rotation_failing) {
          s.rotation_failing = true;
          diagnostic(fmt::format(
              "[wal] rotation of {} failed after an append: {}; tried again once the log has "
              "grown by another segment",
              s.path.string(), r.error().display()));
        }
      }
    }
  }
  lk.unlock();
  // Flushed outside the append lock, so that the batches of other threads join this flush or
  // the next one instead of each waiting for its own.
  if (sync) {
    if (auto r = s.sync_to(w); !r) return fail(r.error());
  }
  return w;
}

Result<void> Wal::sync(uint64_t batch) { return s_->sync_to(batch); }

Result<void> Wal::sync() { return s_->sync_to(s_->written.load()); }

const Wal::State::Cut* Wal::State::cut_of(uint64_t w) const {
  for (const auto& c : cuts)
    if (c.after < w && w <= c.last) return &c;
  return nullptr;
}

Result<void> Wal::State::sync_to(uint64_t w) {
  if (synced.load() >= w && !any_cut.load()) return {};
  std::unique_lock lk(sync_mu);
  while (true) {
    if (const Cut* c = cut_of(w)) return fail(c->error);
    if (synced.load() >= w) return {};
    if (!flushing) break;
    flush_done.wait(lk);
  }
  flushing = true;
  lk.unlock();
  Cut cut{0, 0, EngineError::io_errno(EIO), std::nullopt};
  auto r = flush_all(cut);
  lk.lock();
  flushing = false;
  if (cut.last > cut.after) {
    cuts.push_back(std::move(cut));
    any_cut = true;
  }
  flush_done.notify_all();
  if (const Cut* c = cut_of(w)) return fail(c->error);
  if (synced.load() >= w) return {};
  return r;
}

Result<void> Wal::State::flush_all(Cut& cut) {
  fs::File dup;
  uint64_t target = 0, end = 0, gen = 0;
  Result<void> r;
  {
    std::lock_guard al(append_mu);
    auto d = file.duplicate();
    if (d)
      dup = std::move(*d);
    else
      r = fail(d.error());
    target = written.load();
    end = live_end;
    gen = generation;
  }
  if (r) r = dup.sync_data();
  if (r) r = flush_folder();
  std::lock_guard al(append_mu);
  if (r) {
    raise_to(synced, target);
    if (gen == generation) durable_end = std::max(durable_end, end);
    return r;
  }
  // A rotation or a checkpoint may have made the batches durable meanwhile.
  if (synced.load() >= target) return {};
  // The callers are told their batches failed, so none may come back at replay (a retry would log
  // it twice): cut back to the last durable batch. Whatever was appended since goes too, so every
  // batch after the last durable one fails.
  std::optional<EngineError> unsure;
  if (gen == generation) {
    Result<void> held = file.set_len(durable_end);
    if (held) held = file.sync_data();
    if (!held) unsure = held.error();
    live_end = zeroed_end = durable_end;
  }
  cut = Cut{synced.load(), written.load(), r.error(), std::move(unsure)};
  return r;
}

Result<std::vector<WalEntry>> Wal::read_entries(Unsealable unsealable) {
  State& s = *s_;
  std::lock_guard lk(s.append_mu);
  auto size = s.file.size();
  if (!size) return fail(size.error());
  const uint64_t start = std::min<uint64_t>(*size, s.start());
  const FrameRules rules{s.salt, s.recycled()};
  Stop stop;
  auto entries = read_frames(s.file, *size, start, rules, s.key.get(), stop);
  if (stop.unsealable && unsealable == Unsealable::Fail && !carries_document(entries) &&
      !sealed_record_opens_from(s.file, *size, stop.frame_end, rules, s.key.get())) {
    // Not one sealed record opens: the key is not this log's, and the log is not damaged. It is
    // refused as it stands, with no copy taken.
    return fail(EngineError::Decryption{
        fmt::format("the encryption key does not open the log {}", s.path.string())});
  }
  if (stop.early) diagnostic(stop.line);
  // The checkpoint after the replay empties the log, so whatever was not replayed is kept in a
  // copy first. A torn last append cannot be told from damage, so every stop keeps one: the
  // bytes not replayed may be the only trace of writes the store never saw.
  if (stop.early) {
    if (auto r = s.keep_corrupt_copy(*size, stop.offset); !r) return fail(r.error());
  }
  if (stop.unsealable && unsealable == Unsealable::Fail) return fail(*stop.unsealable);
  std::erase_if(entries, [](const WalEntry& e) { return e.op.kind == WalOpKind::Mark; });
  return entries;
}

Result<void> Wal::State::keep_corrupt_copy(uint64_t size, uint64_t stop_offset) {
  fs::Path copy = path;
  copy += ".corrupt";
  auto data = file.read_all();
  Result<void> kept = data ? fs::write_file_durable(copy, *data) : Result<void>(fail(data.error()));
  if (!kept) {
    // Without the copy the caller must not go on to empty or cut the log.
    diagnostic(fmt::format(
        "[wal] {} bytes from offset {} on were not replayed; could not keep a copy of the log "
        "as {}: {}",
        size - stop_offset, stop_offset, copy.string(), kept.error().display()));
    return kept;
  }
  diagnostic(fmt::format(
      "[wal] {} bytes from offset {} on were not replayed; kept a copy of the log as {}",
      size - stop_offset, stop_offset, copy.string()));
  return {};
}

Result<bool> Wal::cut_damaged_tail() {
  State& s = *s_;
  std::lock_guard lk(s.append_mu);
  if (s.state != WalHeaderState::Header) return false;
  auto size = s.file.size();
  if (!size) return fail(size.error());
  // The checksums alone tell damage: sealed bodies are not opened here.
  Stop stop;
  (void)read_frames(s.file, *size, std::min<uint64_t>(*size, s.start()),
                    FrameRules{s.salt, s.recycled()}, nullptr, stop);
  if (!stop.early) return false;
  diagnostic(stop.line);
  if (auto r = s.keep_corrupt_copy(*size, stop.offset); !r) return fail(r.error());
  if (auto r = s.file.set_len(stop.offset); !r) return fail(r.error());
  if (auto r = s.file.sync(); !r) return fail(r.error());
  s.live_end = s.durable_end = s.zeroed_end = stop.offset;
  ++s.generation;
  return true;
}

Result<void> Wal::State::raise_version() {
  std::string v;
  append_le<uint16_t>(v, kWalVersion);
  if (auto r = file.write_at(4, v); !r) return r;
  if (auto r = file.sync_data(); !r) return r;
  version = kWalVersion;
  return {};
}

Result<std::vector<WalOp>> Wal::replay() {
  auto entries = read_entries();
  if (!entries) return fail(entries.error());
  std::vector<WalOp> ops;
  ops.reserve(entries->size());
  for (auto& e : *entries) ops.push_back(std::move(e.op));
  return ops;
}

Result<uint64_t> Wal::State::append_frames(std::string_view frames) {
  const uint64_t at = live_end;
  // Zeros ahead spare a small batch's flush the file's new length, but the batch that writes
  // them flushes them too, and each byte reaches the disk twice: once as a zero, once as a frame.
  // A large batch's flush costs less when it only extends the file.
  const uint64_t ahead = frames.size() >= kNoZerosFromBytes
                             ? 0
                             : std::clamp(at + frames.size(), kMinZeroedTail, kMaxZeroedTail);
  // A partial frame would end every later replay at this point: a failed write is cut back.
  if (auto r = fs::write_with_zeros_ahead(file, at, frames, ahead, zeroed_end); !r) {
    return fail(r.error());
  }
  return at;
}

Result<void> Wal::State::rotate_locked() {
  // The rotated file keeps its frames only.
  if (zeroed_end > live_end) {
    if (auto r = file.set_len(live_end); !r) return r;
    zeroed_end = live_end;
  }
  if (auto r = file.sync(); !r) return r;
  // The number is taken only by a rename that happened: a failed one leaves no gap.
  const uint64_t n = next_rotation.load();
  // The spare is recycled before any name changes: whatever a power loss keeps of the renames,
  // the file under either name reads as a log.
  std::optional<Spare> spare = take_spare(live_end);
  if (auto r = fs::rename(path, wal_rotated_path(path, n)); !r) return r;
  next_rotation.store(n + 1);
  rotation_retry_at = 0;
  rotation_failing = false;
  if (spare && fs::rename(wal_spare_path(path), path)) {
    file = std::move(spare->file);
    state = WalHeaderState::Header;
    version = kWalRecycledVersion;
    salt = spare->salt;
    live_end = durable_end = kWalRecycledHeaderBytes;
    zeroed_end = spare->len;
  } else {
    auto fresh = fs::open(path, fs::OpenMode::ReadWriteCreate);
    if (!fresh) return fail(fresh.error());
    file = std::move(*fresh);
    state = WalHeaderState::Empty;
    version = kWalVersion;
    salt = 0;
    live_end = durable_end = zeroed_end = 0;
  }
  // Only batches still being written can be taken back: a few generations are enough.
  constexpr size_t kKeptGenerations = 16;
  if (rotated_generations.size() == kKeptGenerations) {
    rotated_generations.erase(rotated_generations.begin());
  }
  rotated_generations.emplace_back(generation, n);
  ++generation;
  // Everything written so far went out with the flush above, under the old name: a power loss
  // before the folder flush undoes the rename and keeps those batches in the live file.
  raise_to(synced, written.load());
  // The rename and the new live file become durable together. Until that flush succeeds,
  // batches appended to the new file are not durable; every later flush tries it again.
  dir_owed.fetch_add(1);
  return flush_folder();
}

std::optional<Wal::State::Spare> Wal::State::take_spare(uint64_t expected) {
  if (!spare_ready) return std::nullopt;
  spare_ready = false;
  const fs::Path spare_path = wal_spare_path(path);
  auto drop = [&] {
    (void)fs::remove(spare_path);
    return std::nullopt;
  };
  auto f = fs::open(spare_path, fs::OpenMode::ReadWrite);
  if (!f) return drop();
  auto size = f->size();
  if (!size) return drop();
  // One much longer than the log it is to hold would keep that length on disk.
  if (*size < kRecycledHeadBytes || *size > 2 * expected + kMaxZeroedTail) return drop();
  auto head = read_log_head(*f, *size);
  if (!head) return drop();
  const uint32_t next_salt = head->rules().recycled ? head->salt + 1 : 1;
  if (next_salt == 0) return drop();
  if (!f->write_at(0, recycled_header_bytes(next_salt)) || !f->sync_data()) return drop();
  return Spare{std::move(*f), next_salt, *size};
}

Result<void> Wal::State::flush_folder() {
  uint64_t owed = dir_owed.load();
  if (dir_flushed.load() >= owed) return {};
  if (auto r = fs::sync_parent(path); !r) return r;
  raise_to(dir_flushed, owed);
  return {};
}

Result<void> Wal::retract(const WalBatchPlace& batch) {
  State& s = *s_;
  if (batch.number == 0) return {};
  {
    // Taking the flush slot: no flush may note the file's end or cut it back meanwhile.
    std::unique_lock lk(s.sync_mu);
    while (s.flushing) s.flush_done.wait(lk);
    if (const State::Cut* c = s.cut_of(batch.number)) {
      // Cut back already; but a cut that could not be flushed may not survive a power loss.
      if (c->unsure) return fail(*c->unsure);
      return {};
    }
    s.flushing = true;
  }
  Result<void> r = s.retract_locked(batch);
  {
    std::lock_guard lk(s.sync_mu);
    s.flushing = false;
  }
  s.flush_done.notify_all();
  return r;
}

Result<void> Wal::State::retract_locked(const WalBatchPlace& batch) {
  std::lock_guard al(append_mu);
  if (batch.generation != generation) {
    for (const auto& [g, n] : rotated_generations) {
      if (g != batch.generation) continue;
      const fs::Path rotated = wal_rotated_path(path, n);
      auto f = fs::open(rotated, fs::OpenMode::ReadWrite);
      if (!f) {
        const auto* io = f.error().get_if<EngineError::Io>();
        if (io != nullptr && io->error.os_code() == ENOENT) return {};  // removed since
        return fail(f.error());
      }
      auto size = f->size();
      if (!size) return fail(size.error());
      auto head = read_log_head(*f, *size);
      if (!head) return fail(head.error());
      return void_frames(*f, batch.start, batch.end, head->salt);
    }
    return {};  // emptied by a checkpoint
  }
  if (live_end < batch.end) return {};  // cut already
  if (live_end == batch.end) {
    if (auto r = file.set_len(batch.start); !r) return r;
    live_end = zeroed_end = batch.start;
    durable_end = std::min(durable_end, batch.start);
    return file.sync_data();
  }
  return void_frames(file, batch.start, batch.end, salt);
}

Result<void> Wal::rotate() {
  std::lock_guard lk(s_->append_mu);
  return s_->rotate_locked();
}

uint64_t Wal::live_bytes() const {
  std::lock_guard lk(s_->append_mu);
  return s_->live_end;
}

Result<void> Wal::truncate() {
  std::lock_guard lk(s_->append_mu);
  return s_->truncate_locked();
}

Result<void> Wal::State::truncate_locked() {
  if (auto r = file.set_len(0); !r) return r;
  // The file is empty now whatever the flush does: the next append must start with a header.
  state = WalHeaderState::Empty;
  version = kWalVersion;
  salt = 0;
  live_end = durable_end = zeroed_end = 0;
  ++generation;
  if (auto r = file.sync(); !r) return r;
  raise_to(synced, written.load());
  return {};
}

Result<void> Wal::recycle() {
  State& s = *s_;
  std::lock_guard lk(s.append_mu);
  // Every frame in the file was written under a salt up to the current one (an emptied file
  // starts again from none), so the next one is above them all.
  const uint32_t salt = s.recycled() ? s.salt + 1 : 1;
  // A file that a burst of writes made more than twice as long as this checkpoint's log (and the
  // zeros ahead of it) gives its length back instead: recycled, it would keep the burst's length
  // on disk until closed.
  if (salt != 0 && s.zeroed_end >= kRecycledHeadBytes &&
      s.zeroed_end <= 2 * s.live_end + kMaxZeroedTail) {
    // One write within the first sector: the file reads either as before (its frames were all
    // made durable by the checkpoint) or as recycled and empty.
    Result<void> r = s.file.write_at(0, recycled_header_bytes(salt));
    if (r) r = s.file.sync_data();
    if (r) {
      s.state = WalHeaderState::Header;
      s.version = kWalRecycledVersion;
      s.salt = salt;
      s.live_end = s.durable_end = kWalRecycledHeaderBytes;
      ++s.generation;
      raise_to(s.synced, s.written.load());
      return {};
    }
    // Whatever the failed write left is cut away with the rest.
  }
  return s.truncate_locked();
}

uint64_t Wal::State::start() const {
  return state == WalHeaderState::Header ? header_len(version) : 0;
}

uint64_t Wal::frames_start() const {
  std::lock_guard lk(s_->append_mu);
  return s_->start();
}

Result<void> Wal::remove_rotated(bool keep_spare) {
  auto r = s_->remove_rotated_if([](uint64_t, const fs::Path&) { return true; }, keep_spare);
  if (!r) return fail(r.error());
  return {};
}

Result<size_t> Wal::remove_rotated_if(
    const std::function<bool(uint64_t number, const fs::Path& path)>& release) {
  return s_->remove_rotated_if(release, false);
}

Result<size_t> Wal::State::remove_rotated_if(
    const std::function<bool(uint64_t number, const fs::Path& path)>& release, bool keep_spare) {
  State& s = *this;
  std::vector<WalRotatedFile> picked_files;
  {
    std::lock_guard lk(s.append_mu);
    for (auto& f : wal_list_rotated(s.path)) {
      if (release(f.first, f.second)) picked_files.push_back(std::move(f));
    }
  }
  // Freeing a rotated file's blocks takes a while, and appends go on meanwhile: only this log's
  // checkpoints and archive passes, one at a time, name rotated files for removal, and a retract
  // that finds its rotated file gone has nothing left to take back.
  size_t picked = 0;
  // The last rotated file is kept as the spare the next rotation recycles, so that the live
  // file's appends write over blocks already written and its flushes change no file length.
  // Number 0 too: it is made again, empty, below.
  uint64_t spare_number = 0;
  for (const auto& f : picked_files) spare_number = std::max(spare_number, f.first);
  bool kept = false;
  if (!keep_spare) {
    {
      std::lock_guard lk(s.append_mu);
      s.spare_ready = false;
    }
    const fs::Path spare = wal_spare_path(s.path);
    auto present = fs::exists(spare);
    if (!present) return fail(present.error());
    if (*present) {
      if (auto r = fs::remove(spare); !r) return fail(r.error());
      ++picked;
    }
  }
  for (const auto& [n, p] : picked_files) {
    ++picked;
    if (keep_spare && !kept && n == spare_number && fs::rename(p, wal_spare_path(s.path))) {
      kept = true;
      continue;
    }
    if (n >= 1) {
      if (auto r = fs::remove(p); !r) return fail(r.error());
      continue;
    }
    auto h = fs::open(p, fs::OpenMode::ReadWrite);
    if (!h) return fail(h.error());
    if (auto r = h->set_len(0); !r) return fail(r.error());
    // Records that came back after a power loss would be replayed over newer ones.
    if (auto r = h->sync(); !r) return fail(r.error());
  }
  if (picked == 0) return picked;
  fs::Path zero = wal_rotated_path(s.path, 0);
  auto present = fs::exists(zero);
  if (!present) return fail(present.error());
  if (!*present) {
    auto h = fs::open(zero, fs::OpenMode::ReadWriteCreate);
    if (!h) return fail(h.error());
  }
  // The removals and number 0 become durable with one flush of the folder.
  if (auto r = fs::sync_parent(s.path); !r) return fail(r.error());
  if (kept) {
    std::lock_guard lk(s.append_mu);
    s.spare_ready = true;
  }
  return picked;
}

const fs::Path& Wal::path() const { return s_->path; }

WalHeaderState Wal::header_state() const {
  std::lock_guard lk(s_->append_mu);
  return s_->state;
}

uint16_t Wal::version() const {
  std::lock_guard lk(s_->append_mu);
  switch (s_->state) {
    case WalHeaderState::Empty:
      return kWalVersion;
    case WalHeaderState::Legacy:
      return 0;
    case WalHeaderState::Header:
      break;
  }
  return s_->version;
}

uint64_t Wal::written() const { return s_->written.load(); }
uint64_t Wal::synced() const { return s_->synced.load(); }
uint64_t Wal::next_rotation() const { return s_->next_rotation.load(); }

}  // namespace talvo
