// Feeds arbitrary bytes to the write-ahead-log reader as a log file. Whatever reads back must
// write again, under the same key, to a log that reads back the same entries; open must either
// refuse the file (only for a header of another version) or read it without faulting. A replay
// that stops anywhere before the end of the file must first keep the whole file as
// "<file>.corrupt" (the checkpoint after it would otherwise destroy the rest unseen), and one
// that reads to the end keeps nothing. Seeds: tests/fuzz/corpus/wal (logs the engine wrote,
// behind one byte choosing the key).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/wal.h"
#include "util/bytes.h"

namespace {

using namespace talvo;

// Flushes to stable storage only slow the fuzzer down; nothing here needs durability.
class NoSyncFs : public fs::FileSystem {
 public:
  Result<void> fsync(int, bool) override { return {}; }
  Result<void> sync_dir(const fs::Path&) override { return {}; }
};

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    fs::install(std::make_shared<NoSyncFs>());
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-wal-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

const EncryptionKeyPtr& fuzz_key() {
  static const EncryptionKeyPtr key = [] {
    auto k = EncryptionKey::from_bytes(std::string(32, '\x5a'));
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the key; the rest is the file.
  EncryptionKeyPtr key = (data[0] & 1) ? fuzz_key() : nullptr;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto& dir = work_dir();
  std::error_code ec;
  std::filesystem::remove(dir / "out.wal", ec);
  const auto input = dir / "in.wal";
  {
    auto f = fs::open(input, fs::OpenMode::Truncate);
    if (!f || !f->write_at(0, bytes)) std::abort();
  }

  // The key check's read-only probe reads the same bytes first: it must never fault, and without
  // a key it gives the documents the replay gives, up to its limits.
  auto probed = wal_stored_documents(input, 16);
  if (!probed || probed->size() > 16) std::abort();

  auto w = Wal::open(input, key);
  if (!w) {
    bool other_version = bytes.size() >= 8 && bytes.substr(0, 4) == "TLWA" &&
                         ((bytes[4] < 1 || bytes[4] > 3) || bytes[5] != 0);
    if (!other_version) std::abort();
    return 0;
  }
  auto copy = input;
  copy += ".corrupt";
  std::filesystem::remove(copy, ec);
  auto entries = w->read_entries();
  if (!entries) {
    // Only a sealed log may refuse: a frame whose checksum holds but which does not open under
    // the key fails the read, and the log must then be left as it was. When not one sealed
    // record opens the key is the problem and no copy is taken; otherwise it is damage and the
    // whole log is kept in its copy.
    if (!key) std::abort();
    auto now = fs::read_file(input);
    if (!now || *now != bytes) std::abort();
    const bool key_problem =
        entries.error().display().find("does not open the log") != std::string::npos;
    if (key_problem) {
      if (std::filesystem::exists(copy)) __builtin_trap();
    } else {
      auto kept = fs::read_file(copy);
      if (!kept || *kept != bytes) __builtin_trap();
    }
    return 0;
  }

  // The commit marks come back apart from the records; read without a key they are the same
  // frames (a keyed read that stopped earlier failed above).
  auto trace = wal_read_commit_trace(input);
  if (!trace) std::abort();
  const std::vector<WalMark>* marks = &trace->marks;
  // The frames read, in file order: each a mark or the next record.
  const uint64_t start = w->frames_start();
  const size_t frames = entries->size() + marks->size();
  std::vector<bool> is_mark;
  uint64_t stop = start;
  for (size_t i = 0; i < frames; ++i) {
    if (stop + kWalFrameHeaderBytes + 1 > bytes.size()) std::abort();
    is_mark.push_back((static_cast<uint8_t>(bytes[stop + kWalFrameHeaderBytes]) & 0x7f) ==
                      static_cast<uint8_t>(WalOpKind::Mark));
    stop += kWalFrameHeaderBytes + load_le<uint32_t>(bytes.data() + stop + 4);
  }
  if (stop > bytes.size()) std::abort();
  if (static_cast<size_t>(std::count(is_mark.begin(), is_mark.end(), true)) != marks->size())
    std::abort();

  if (!key) {
    // The probe looks among the first 64 frames for up to 16 documents.
    std::vector<std::string> docs;
    for (size_t i = 0, record = 0; i < frames && i < 64 && docs.size() < 16; ++i) {
      if (is_mark[i]) continue;
      const WalEntry& e = (*entries)[record++];
      if (wal_logs_document(e.op.kind)) docs.push_back(e.op.doc);
    }
    if (docs != *probed) __builtin_trap();
  }

  // Zeros after the last frame are the stretch written ahead of the appends: the log ends there.
  // In a recycled file a zero frame header ends it, whatever older frames follow.
  const bool recycled = w->version() == kWalRecycledVersion;
  const bool zero_tail =
      recycled ? bytes.size() - stop >= kWalFrameHeaderBytes &&
                     bytes.substr(stop, kWalFrameHeaderBytes).find_first_not_of('\0') ==
                         std::string_view::npos
               : bytes.substr(stop).find_first_not_of('\0') == std::string_view::npos;
  if (stop < bytes.size() && !zero_tail) {
    // Some byte was not replayed: the whole file is kept first.
    auto kept = fs::read_file(copy);
    if (!kept || *kept != bytes) __builtin_trap();
  } else if (std::filesystem::exists(copy)) {
    __builtin_trap();
  }

  // An opening that appends before it replays first cuts a damaged tail, keeping the file in the
  // copy: what the log reads afterwards is what it read before, and an append is read back.
  if (!key) {
    const auto cut = dir / "cut.wal";
    auto cut_copy = cut;
    cut_copy += ".corrupt";
    std::filesystem::remove(cut_copy, ec);
    {
      auto f = fs::open(cut, fs::OpenMode::Truncate);
      if (!f || !f->write_at(0, bytes)) std::abort();
    }
    auto c = Wal::open(cut, nullptr);
    if (!c) std::abort();
    auto was_cut = c->cut_damaged_tail();
    if (!was_cut) std::abort();
    if (*was_cut != std::filesystem::exists(cut_copy)) __builtin_trap();
    if (c->header_state() == WalHeaderState::Header) {
      auto second = c->cut_damaged_tail();
      if (!second || *second) __builtin_trap();
      if (!c->append_batch(std::vector<WalOp>{WalOp::mark(0, 0, 7)}, false)) std::abort();
      auto read = c->read_entries();
      if (!read || *read != *entries) __builtin_trap();
      auto t = wal_read_commit_trace(cut);
      if (!t || t->marks.size() != marks->size() + 1) __builtin_trap();
    }
  }

  auto out = Wal::open(dir / "out.wal", key);
  if (!out) std::abort();
  std::vector<WalOp> ops;
  for (const auto& e : *entries) ops.push_back(e.op);
  if (!out->append_batch(ops, false)) std::abort();
  auto again = out->replay();
  if (!again || *again != ops) std::abort();
  // Recycled, the file reads empty, then as what is written over it.
  if (!out->recycle()) std::abort();
  auto emptied = out->replay();
  if (!emptied || !emptied->empty()) __builtin_trap();
  if (!ops.empty()) {
    ops.pop_back();
    if (!out->append_batch(ops, false)) std::abort();
  }
  auto over = out->replay();
  if (!over || *over != ops) __builtin_trap();
  return 0;
}
