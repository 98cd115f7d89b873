#include "storage/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "util/fs.h"

namespace talvo {

namespace {

// The one text for every cipher failure: callers must not learn whether the key was wrong, the
// bytes damaged or the input oversized.
constexpr std::string_view kCipherFault = "AES-256-GCM operation failed";

// EVP takes int lengths; larger inputs go through in slices of this size.
constexpr size_t kSlice = size_t{1} << 30;

EngineError seal_failed() {
  return EngineError::Encryption{"encryption failed: " + std::string(kCipherFault)};
}
EngineError open_failed() {
  return EngineError::Decryption{"decryption failed: " + std::string(kCipherFault)};
}

const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
auto* u8(std::string& s, size_t at) { return reinterpret_cast<unsigned char*>(s.data() + at); }

}  // namespace

// Named, not file-local: `EncryptionKey::State` holds them, and a class of outside linkage with
// members of file-local types draws a warning once the file is compiled as part of a batch.
namespace crypto_detail {

struct CtxFree {
  // Freeing a context wipes its key schedule.
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct ThreadCtx {
  CtxPtr enc;
  CtxPtr dec;
};

}  // namespace crypto_detail

using crypto_detail::CtxPtr;
using crypto_detail::ThreadCtx;

struct EncryptionKey::State {
  // Contexts with the key already expanded; each thread copies them once, so no call after
  // the first pays for the key schedule.
  CtxPtr enc_template;
  CtxPtr dec_template;
  std::mutex copy_mu;  // taken only on a thread's first use of the key
  tbb::enumerable_thread_specific<ThreadCtx> per_thread;

  // The calling thread's contexts, or nullptr when they cannot be made.
  ThreadCtx* local() {
    ThreadCtx& t = per_thread.local();
    if (!t.enc || !t.dec) {
      std::lock_guard lock(copy_mu);
      CtxPtr enc(EVP_CIPHER_CTX_new());
      CtxPtr dec(EVP_CIPHER_CTX_new());
      if (!enc || !dec || EVP_CIPHER_CTX_copy(enc.get(), enc_template.get()) != 1 ||
          EVP_CIPHER_CTX_copy(dec.get(), dec_template.get()) != 1) {
        return nullptr;
      }
      t.enc = std::move(enc);
      t.dec = std::move(dec);
    }
    return &t;
  }
};

EncryptionKey::EncryptionKey(Made, std::unique_ptr<State> state) : state_(std::move(state)) {}

// The raw key bytes are never kept; the contexts' own cleanup wipes their expanded keys.
EncryptionKey::~EncryptionKey() = default;

Result<EncryptionKeyPtr> EncryptionKey::from_bytes(std::span<const std::byte> raw) {
  if (raw.size() != kKeyBytes) {
    return fail(EngineError::Encryption{"encryption key must be exactly 32 bytes"});
  }
  auto state = std::make_unique<State>();
  state->enc_template.reset(EVP_CIPHER_CTX_new());
  state->dec_template.reset(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(raw.data());
  if (!state->enc_template || !state->dec_template ||
      EVP_EncryptInit_ex(state->enc_template.get(), EVP_aes_256_gcm(), nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(state->dec_template.get(), EVP_aes_256_gcm(), nullptr, k, nullptr) != 1) {
    return fail(seal_failed());
  }
  return std::make_shared<const EncryptionKey>(Made{}, std::move(state));
}

Result<EncryptionKeyPtr> EncryptionKey::from_bytes(std::string_view raw) {
  return from_bytes(std::as_bytes(std::span(raw.data(), raw.size())));
}

Result<EncryptionKeyPtr> EncryptionKey::load(const std::filesystem::path& path) {
  // The message names the file: the gate's error adds only what went wrong.
  auto read_failed = [&](const EngineError& e) {
    const auto* io = e.get_if<EngineError::Io>();
    return EngineError::Encryption{"failed to read key file " + path.string() + ": " +
                                   (io != nullptr ? io->error.detail() : e.display())};
  };
  auto file = fs::open(path, fs::OpenMode::Read);
  if (!file) return fail(read_failed(file.error()));
  auto size = file->size();
  if (!size) return fail(read_failed(size.error()));
  if (*size != kKeyBytes) {
    // One byte read surfaces what makes the path unreadable (a folder, say) before the length
    // is blamed.
    std::byte probe[1];
    if (auto r = file->read_at(0, probe); !r) return fail(read_failed(r.error()));
    return fail(EngineError::Encryption{"encryption key must be exactly 32 bytes, got " +
                                        std::to_string(*size)});
  }
  std::byte raw[kKeyBytes];
  auto read = file->read_exact_at(0, raw);
  if (!read) {
    OPENSSL_cleanse(raw, sizeof raw);
    return fail(read_failed(read.error()));
  }
  auto key = from_bytes(std::span<const std::byte>(raw, sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

void init_crypto_library() {
  // A failure here shows again, as an error, at the first call that needs the library.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

Result<SealedBlob> crypto_seal(const EncryptionKey& key, std::string_view plaintext) {
  if (plaintext.size() > kMaxSealPlaintext) return fail(seal_failed());
  ThreadCtx* t = key.state_->local();
  if (!t) return fail(seal_failed());
  EVP_CIPHER_CTX* ctx = t->enc.get();

  SealedBlob out(plaintext.size() + kSealOverhead, '\0');
  // The library's generator keeps one instance per thread, seeded from the operating system;
  // a nonce is never derived from a counter or any state of ours.
  if (RAND_bytes(u8(out, 0), kNonceBytes) != 1) return fail(seal_failed());
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, u8(out, 0)) != 1) {
    return fail(seal_failed());
  }
  size_t done = 0;
  while (done < plaintext.size()) {
    size_t n = std::min(kSlice, plaintext.size() - done);
    int wrote = 0;
    if (EVP_EncryptUpdate(ctx, u8(out, kNonceBytes + done), &wrote, u8(plaintext) + done,
                          static_cast<int>(n)) != 1) {
      return fail(seal_failed());
    }
    done += static_cast<size_t>(wrote);
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, u8(out, kNonceBytes + done), &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          u8(out, kNonceBytes + plaintext.size())) != 1) {
    return fail(seal_failed());
  }
  return out;
}

Result<std::string> crypto_open(const EncryptionKey& key, std::string_view sealed) {
  if (sealed.size() < kNonceBytes) {
    return fail(EngineError::Decryption{"sealed data too short"});
  }
  if (sealed.size() < kSealOverhead) return fail(open_failed());
  const size_t n = sealed.size() - kSealOverhead;
  if (n > kMaxSealPlaintext + kTagBytes) return fail(open_failed());
  ThreadCtx* t = key.state_->local();
  if (!t) return fail(open_failed());
  EVP_CIPHER_CTX* ctx = t->dec.get();

  unsigned char tag[kTagBytes];
  std::memcpy(tag, sealed.data() + kNonceBytes + n, kTagBytes);
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, u8(sealed)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1) {
    return fail(open_failed());
  }
  std::string out(n, '\0');
  const unsigned char* ct = u8(sealed) + kNonceBytes;
  size_t done = 0;
  bool ok = true;
  while (ok && done < n) {
    size_t len = std::min(kSlice, n - done);
    int wrote = 0;
    ok = EVP_DecryptUpdate(ctx, u8(out, done), &wrote, ct + done, static_cast<int>(len)) == 1;
    done += static_cast<size_t>(wrote);
  }
  int tail = 0;
  // The tag is checked (in constant time) by the final step; until it passes, the decrypted
  // bytes are not trusted and are wiped rather than returned.
  if (!ok || EVP_DecryptFinal_ex(ctx, u8(out, done), &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(open_failed());
  }
  return out;
}

}  // namespace talvo
