// The record payload codec: what a record file stores for a payload, and back.
//
// On the way in a payload is optionally compressed (one zstd frame at level 3, kept only when
// strictly shorter) and then optionally sealed (crypto.h); on the way out it is opened and then
// decompressed by the magic of its first four bytes (zstd frames, and LZ4 frames that this
// system reads but never writes). Reading never consults the compress flag, so records written
// with compression on stay readable after it is turned off.
//
// Concurrency: the codec has no shared mutable state. Compression and decompression contexts
// belong to the calling thread (made on its first use, reused afterwards); any number of threads
// may encode and decode at once.
#pragma once

#include <zstd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/crypto.h"

namespace talvo {

// The record file's codec settings; fixed once the file is open.
struct RecordSettings {
  bool compress = false;
  EncryptionKeyPtr key;  // null: payloads are stored in the clear
};

inline constexpr uint32_t kZstdMagic = 0xFD2FB528;
inline constexpr uint32_t kLz4FrameMagic = 0x184D2204;
// The most bytes one stored payload may decompress to (1 GiB).
inline constexpr size_t kMaxDecompressedBytes = size_t{1} << 30;
// Batches of at least this many payloads compress on the worker pool.
inline constexpr size_t kParallelEncodeMin = 256;

// The bytes to store for `payload`: compressed when the flag is on and that is strictly shorter,
// then sealed when a key is set. Fails only with `EngineError::Encryption`; a compression
// failure silently keeps the payload.
Result<std::string> record_encode(const RecordSettings& settings, std::string_view payload);

// True when `stored` begins with a zstd or LZ4 frame magic, so that reading it decompresses.
inline bool has_frame_magic(std::string_view stored) {
  if (stored.size() <= 3) return false;
  uint32_t magic;
  std::memcpy(&magic, stored.data(), 4);
  if constexpr (std::endian::native == std::endian::big) magic = std::byteswap(magic);
  return magic == kZstdMagic || magic == kLz4FrameMagic;
}

// The payload of stored bytes: opened with `key` when given, then `decompress_by_magic`.
// Fails with `EngineError::Decryption` (opening) or `EngineError::Io` (decompression).
Result<std::string> record_decode(const EncryptionKey* key, std::string_view stored);

// `bytes` decompressed when they begin with a zstd or LZ4 frame magic, else unchanged (so are
// inputs of 3 bytes or fewer). Output over 1 GiB, and any damaged frame, fail with
// `EngineError::Io`.
Result<std::string> decompress_by_magic(std::string_view bytes);

// The calling thread's zstd compression context. A thread that cannot make one stops the
// process, as after an exhausted memory allocation.
ZSTD_CCtx* zstd_compressor();

// The zstd frame of `payload` when strictly shorter, else a copy of it. Never fails, never seals.
std::string record_compress(std::string_view payload);

// `record_compress` of each payload, in order.
std::vector<std::string> record_compress_chunk(std::span<const std::string> payloads);

// `record_encode` of each payload in order, or the first error (later payloads are not encoded).
Result<std::vector<std::string>> record_encode_all(const RecordSettings& settings,
                                                   std::span<const std::string> payloads);

// The batch insert's encoding: with compression on, no key and at least 256 payloads, the
// payloads compress in consecutive chunks on the worker pool (one chunk per processor) and come
// back in payload order; every other batch is `record_encode_all` on the calling thread.
Result<std::vector<std::string>> record_encode_batch(const RecordSettings& settings,
                                                     std::span<const std::string> payloads);

}  // namespace talvo
