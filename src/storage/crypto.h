// Sealed data: AES-256-GCM encryption at rest with the database's one key.
//
// `EncryptionKey` holds the key prepared once for the cipher; it is immutable, never printed,
// and shared by reference count (`EncryptionKeyPtr`) between the engine, the record stores, the
// write-ahead logs and the blob store. Its key material is wiped when the last holder lets go.
//
// A sealed blob is: 12-byte random nonce ‖ ciphertext (as long as the plaintext) ‖ 16-byte tag,
// with no associated data, so it is exactly 28 bytes longer than its plaintext. Nothing in the
// blob marks it as sealed; whether bytes are sealed follows from whether a key is configured.
//
// Concurrency: any number of threads may seal and open with one shared key at once. Each thread
// works with its own cipher contexts (made on its first use of a key) and draws nonces from its
// own generator, so neither call takes a lock on the hot path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace talvo {

// Bytes in the clear → sealed form. A plain byte string; its container gives the length.
using SealedBlob = std::string;

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
// A sealed blob is this many bytes longer than its plaintext.
inline constexpr size_t kSealOverhead = kNonceBytes + kTagBytes;
// The largest plaintext that may be sealed (64 GiB).
inline constexpr uint64_t kMaxSealPlaintext = uint64_t{1} << 36;

// Sets the cryptography library up for the process without its clean-up at exit, which would
// run before the release of an engine kept in a static object (the close still seals and stamps
// files). Effective when it comes before any other use of the library; calls after the first do
// nothing.
void init_crypto_library();

class EncryptionKey;
using EncryptionKeyPtr = std::shared_ptr<const EncryptionKey>;

class EncryptionKey {
 public:
  // Makes a key from exactly 32 raw bytes. The caller should wipe its own copy afterwards.
  // Fails with `EngineError::Encryption` when the length is not 32 or the cipher cannot be
  // prepared.
  static Result<EncryptionKeyPtr> from_bytes(std::span<const std::byte> raw);
  static Result<EncryptionKeyPtr> from_bytes(std::string_view raw);
  // Reads the key file at `path` (through the file gate). Its length comes from the file's size
  // and its bytes are read only when that is 32, so a device or a huge file is never read
  // whole; the bytes read are wiped once the key is made. Fails with `EngineError::Encryption`:
  // "failed to read key file <path>: <reason>" when the file cannot be opened or read, or
  // "encryption key must be exactly 32 bytes, got <n>". No message holds key bytes.
  static Result<EncryptionKeyPtr> load(const std::filesystem::path& path);

  EncryptionKey(const EncryptionKey&) = delete;
  EncryptionKey& operator=(const EncryptionKey&) = delete;
  ~EncryptionKey();

  struct State;  // the prepared cipher state and the per-thread contexts (crypto.cc)

 private:
  struct Made {
    explicit Made() = default;
  };

 public:
  // Only `from_bytes` can supply `Made`.
  EncryptionKey(Made, std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;

  friend Result<SealedBlob> crypto_seal(const EncryptionKey& key, std::string_view plaintext);
  friend Result<std::string> crypto_open(const EncryptionKey& key, std::string_view sealed);
};

// Seals `plaintext` under `key` with a fresh random nonce. Fails with `EngineError::Encryption`
// ("encryption failed: ...") for a plaintext over 64 GiB or a failure of the cipher or the
// random generator.
Result<SealedBlob> crypto_seal(const EncryptionKey& key, std::string_view plaintext);

// Opens a sealed blob. Fails with `EngineError::Decryption`: "sealed data too short" under 12
// bytes, else "decryption failed: ..." for a blob too short to hold a tag, too long, damaged,
// sealed under another key or never sealed at all (one text for every cause). No plaintext is
// released on failure.
Result<std::string> crypto_open(const EncryptionKey& key, std::string_view sealed);

}  // namespace talvo
