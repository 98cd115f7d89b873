/*
 * Turns record payloads into their stored form and back: optional zstd compression, then optional
 * encryption, undone in reverse order on reading. No compression flag is added here, so decoding
 * picks zstd, LZ4 or plain bytes from the first four bytes. Both decoders limit their output to
 * kMaxDecompressedBytes. Zstd contexts are kept per thread, which lets a batch be compressed on
 * several pool threads without sharing one.
 */
#include "storage/record_codec.h"

#include <lz4.h>
#include <lz4frame.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/bytes.h"
#include "util/pool.h"

namespace talvo {

namespace {

constexpr int kZstdLevel = 3;
// LZ4's legacy stream format: frames after the first may use it.
constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
constexpr size_t kLz4LegacyBlock = size_t{8} << 20;

[[noreturn]] void die(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct Lz4DCtxFree {
  void operator()(LZ4F_dctx* c) const { LZ4F_freeDecompressionContext(c); }
};

// The context is created on a thread's first call and freed when that thread ends. Callers borrow
// the pointer: they must neither free it nor pass it to another thread.
ZSTD_DCtx* zstd_decompressor() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx = [] {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> c(ZSTD_createDCtx());
    if (!c) die("failed to create zstd decompressor");
    return c;
  }();
  return ctx.get();
}

// Decodes in a single attempt, so output that does not fit the buffer comes back as zstd's error.
// Without a declared size the buffer is 16 times the input but at least 64 KiB: 1,000 bytes get
// 65,536 and 10,000 bytes get 160,000.
Result<std::string> zstd_decode(std::string_view in) {
  unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  size_t cap;
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) {
    cap = std::max<size_t>(in.size() > SIZE_MAX / 16 ? SIZE_MAX : 16 * in.size(), 65536);
  } else {
    cap = declared > kMaxDecompressedBytes ? kMaxDecompressedBytes : static_cast<size_t>(declared);
  }
  cap = std::min(cap, kMaxDecompressedBytes);
  std::string out;
  size_t rc = 0;
  // The buffer is not zero-filled first: a damaged header that declares a large size costs
  // address space, not memory.
  out.resize_and_overwrite(cap, [&](char* p, size_t n) {
    rc = ZSTD_decompressDCtx(zstd_decompressor(), p, n, in.data(), in.size());
    // An error leaves the string empty, as an empty payload would; `rc` lives outside the lambda
    // so the two can be told apart.
    return ZSTD_isError(rc) ? 0 : rc;
  });
  if (ZSTD_isError(rc)) return fail(EngineError::io_other(ZSTD_getErrorName(rc)));
  // Gives back a buffer that was guessed far too large: 1,000 bytes decoded into 65,536 exceed the
  // allowance of 6,096 and are shrunk. Smaller slack is kept to avoid a reallocation.
  if (out.capacity() > 2 * out.size() + 4096) out.shrink_to_fit();
  return out;
}

EngineError lz4_too_large() {
  return EngineError::io_invalid_data("LZ4 frame decompresses to more than 1 GiB");
}

// Grows `out` so that at least one more byte fits, within the 1 GiB cap.
bool grow(std::string& out) {
  if (out.size() >= kMaxDecompressedBytes) return false;
  // The floor of 64 lets an empty string grow, since doubling zero would stay at zero.
  size_t next = std::max<size_t>(out.size() * 2, 64);
  out.resize(std::min(next, kMaxDecompressedBytes));
  return true;
}

// Decodes one legacy-format LZ4 stream starting at `pos` (just past its magic): blocks of a
// 4-byte compressed size and data, until the input ends or a size field reads as the next
// frame's magic. Returns the position after the stream.
Result<size_t> lz4_legacy(std::string_view in, size_t pos, std::string& out, size_t& produced) {
  while (pos + 4 <= in.size()) {
    uint32_t csize = load_le<uint32_t>(in.data() + pos);
    // The bound for an 8 MiB block is 8,421,520, while a magic such as 0x184C2102 is above 400
    // million, so a larger value cannot be a block size. `pos` stays on it for the caller to read.
    if (csize > static_cast<uint32_t>(LZ4_compressBound(kLz4LegacyBlock))) break;  // next frame
    pos += 4;
    if (csize > in.size() - pos) return fail(EngineError::io_invalid_data("truncated LZ4 legacy block"));
    // `produced` never exceeds the cap, so the subtraction cannot wrap. Near the cap the room is
    // less than a full block, and a decoding failure is then reported as too much output rather
    // than as damage.
    size_t room = std::min(kLz4LegacyBlock, kMaxDecompressedBytes - produced);
    if (out.size() < produced + room) out.resize(produced + room);
    int n = LZ4_decompress_safe(in.data() + pos, out.data() + produced, static_cast<int>(csize),
                                static_cast<int>(room));
    if (n < 0) {
      if (room < kLz4LegacyBlock) return fail(lz4_too_large());
      return fail(EngineError::io_invalid_data("damaged LZ4 legacy block"));
    }
    produced += static_cast<size_t>(n);
    pos += csize;
  }
  // One to three bytes left over can hold neither a block size nor a magic.
  if (pos < in.size() && in.size() - pos < 4) {
    return fail(EngineError::io_invalid_data("truncated LZ4 legacy block"));
  }
  return pos;
}

// Decodes a series of frames into one string. `out` is kept longer than the data, `produced` marks
// where the data ends, and the excess is cut off at the end.
Result<std::string> lz4_decode(std::string_view in) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return fail(EngineError::io_other("failed to create LZ4 decompressor"));
  }
  std::unique_ptr<LZ4F_dctx, Lz4DCtxFree> ctx(raw);
  std::string out(std::min(in.size() > SIZE_MAX / 4 ? SIZE_MAX : 4 * in.size(),
                           kMaxDecompressedBytes),
                  '\0');
  size_t produced = 0;
  size_t pos = 0;
  while (true) {
    if (produced == out.size() && !grow(out)) return fail(lz4_too_large());
    size_t dst_n = out.size() - produced;
    size_t src_n = in.size() - pos;
    // `dst_n` and `src_n` go in as the room and input available and come back as the bytes written
    // and consumed.
    size_t rc = LZ4F_decompress(ctx.get(), out.data() + produced, &dst_n, in.data() + pos, &src_n,
                                nullptr);
    if (LZ4F_isError(rc)) return fail(EngineError::io_invalid_data(LZ4F_getErrorName(rc)));
    pos += src_n;
    produced += dst_n;
    if (rc == 0) {  // a frame ended
      while (in.size() - pos >= 4 && load_le<uint32_t>(in.data() + pos) == kLz4LegacyMagic) {
        auto next = lz4_legacy(in, pos + 4, out, produced);
        if (!next) return fail(next.error());
        pos = *next;
      }
      // Input that remains must start another frame; the same context can take it once
      // LZ4F_decompress has returned 0.
      if (pos == in.size()) break;
      continue;
    }
    // No progress with room to write: the decoder wants input that is not there.
    if (src_n == 0 && dst_n == 0 && produced < out.size()) {
      return fail(EngineError::io_invalid_data("truncated LZ4 frame"));
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace

ZSTD_CCtx* zstd_compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx = [] {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> c(ZSTD_createCCtx());
    if (!c) die("failed to create zstd compressor");
    return c;
  }();
  return ctx.get();
}

std::string record_compress(std::string_view payload) {
  std::string out;
  size_t rc = 0;
  // One-shot compression writes one frame that declares its content size, without a checksum.
  out.resize_and_overwrite(ZSTD_compressBound(payload.size()), [&](char* p, size_t n) {
    rc = ZSTD_compressCCtx(zstd_compressor(), p, n, payload.data(), payload.size(), kZstdLevel);
    return ZSTD_isError(rc) ? 0 : rc;
  });
  // A payload that compression fails on or does not make smaller is stored as it is; equal size
  // counts as no gain.
  if (ZSTD_isError(rc) || rc >= payload.size()) return std::string(payload);
  return out;
}

std::vector<std::string> record_compress_chunk(std::span<const std::string> payloads) {
  std::vector<std::string> out;
  out.reserve(payloads.size());
  for (const auto& p : payloads) out.push_back(record_compress(p));
  return out;
}

Result<std::string> record_encode(const RecordSettings& settings, std::string_view payload) {
  if (!settings.key) {
    return settings.compress ? record_compress(payload) : std::string(payload);
  }
  if (!settings.compress) return crypto_seal(*settings.key, payload);
  // Compression has to come before sealing, because encrypted bytes hardly compress.
  return crypto_seal(*settings.key, record_compress(payload));
}

Result<std::string> record_decode(const EncryptionKey* key, std::string_view stored) {
  if (!key) return decompress_by_magic(stored);
  auto plain = crypto_open(*key, stored);
  if (!plain) return fail(plain.error());
  // Fewer than four bytes cannot hold a magic, and loading one would read past the end.
  if (plain->size() <= 3) return plain;
  uint32_t magic = load_le<uint32_t>(plain->data());
  if (magic != kZstdMagic && magic != kLz4FrameMagic) return plain;  // no second copy
  return decompress_by_magic(*plain);
}

Result<std::string> decompress_by_magic(std::string_view bytes) {
  if (bytes.size() <= 3) return std::string(bytes);
  uint32_t magic = load_le<uint32_t>(bytes.data());
  if (magic == kLz4FrameMagic) return lz4_decode(bytes);
  if (magic == kZstdMagic) return zstd_decode(bytes);
  return std::string(bytes);
}

Result<std::vector<std::string>> record_encode_all(const RecordSettings& settings,
                                                   std::span<const std::string> payloads) {
  std::vector<std::string> out;
  out.reserve(payloads.size());
  for (const auto& p : payloads) {
    // The first failure ends the batch and drops the records already encoded.
    auto e = record_encode(settings, p);
    if (!e) return fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<std::string>> record_encode_batch(const RecordSettings& settings,
                                                     std::span<const std::string> payloads) {
  const size_t n = payloads.size();
  // The parallel path below calls only record_compress, so it is right just for settings that
  // compress without a key.
  if (n < kParallelEncodeMin || !settings.compress || settings.key) {
    return record_encode_all(settings, payloads);
  }
  // Both divisions round up, so no payload is left out: 100 payloads on 8 processors give chunks
  // of 13, eight of them, the last holding 9.
  const size_t chunk = (n + processor_count() - 1) / processor_count();
  const size_t chunks = (n + chunk - 1) / chunk;
  // Sized in advance so that each chunk fills its own range without a lock and results keep the
  // order of the payloads. The payloads are only read, so the fallback can start again from the
  // beginning.
  std::vector<std::string> out(n);
  try {
    run_on_pool([&] {
      tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        size_t begin = c * chunk;
        size_t len = std::min(chunk, n - begin);
        auto part = record_compress_chunk(payloads.subspan(begin, len));
        std::move(part.begin(), part.end(), out.begin() + static_cast<ptrdiff_t>(begin));
      });
    });
  } catch (const std::exception&) {
    // The pool could not take the work (out of memory or threads): encode here instead.
    return record_encode_all(settings, payloads);
  }
  return out;
}

}  // namespace talvo
