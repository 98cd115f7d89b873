/*
 * Draws random 64-bit stamps, lays them out as a 16-byte trailer and recognises that trailer at
 * the end of a file. Reading goes through file_stamp_of whether the caller holds the file in
 * memory or read_file_stamp has fetched just its end, so both accept the same trailers.
 */
#include "storage/file_stamp.h"

#include <openssl/rand.h>

#include <array>
#include <random>

#include "util/bytes.h"

namespace talvo {

uint64_t new_file_stamp() {
  uint64_t stamp = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&stamp), sizeof stamp) == 1) return stamp;
  // The system's generator through the standard library, should OpenSSL's fail.
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

std::string file_stamp_bytes(uint64_t stamp) {
  std::string out;
  out.reserve(kFileStampBytes);
  append_le<uint64_t>(out, stamp);
  // The checksum is taken while `out` holds only the 8 value bytes, so the value has to be
  // appended first.
  append_le<uint32_t>(out, crc32_ieee(out));
  out.append(kFileStampMagic);
  return out;
}

std::optional<uint64_t> file_stamp_of(std::string_view file) {
  if (file.size() < kFileStampBytes) return std::nullopt;
  const std::string_view tail = file.substr(file.size() - kFileStampBytes);
  if (tail.substr(12) != kFileStampMagic) return std::nullopt;
  if (load_le<uint32_t>(tail.data() + 8) != crc32_ieee(tail.substr(0, 8))) return std::nullopt;
  return load_le<uint64_t>(tail.data());
}

std::string_view without_file_stamp(std::string_view file) {
  if (!file_stamp_of(file)) return file;
  return file.substr(0, file.size() - kFileStampBytes);
}

Result<std::optional<uint64_t>> read_file_stamp(const fs::Path& path) {
  auto file = fs::open(path, fs::OpenMode::Read);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  // Too short for a stamp is a success without one; the test also keeps the offset below from
  // wrapping.
  if (*size < kFileStampBytes) return std::optional<uint64_t>();
  std::array<std::byte, kFileStampBytes> tail{};
  if (auto r = file->read_exact_at(*size - kFileStampBytes, tail); !r) return fail(r.error());
  return file_stamp_of(std::string_view(reinterpret_cast<const char*>(tail.data()), tail.size()));
}

}  // namespace talvo
