// Byte-order helpers and CRC-32 shared by every file format of the engine.
// Stored documents are big-endian; every other binary file is little-endian. Pure functions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace talvo {

template <class T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <class T>
inline T load_be(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

template <class T>
inline void store_le(void* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

template <class T>
inline void store_be(void* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

template <class T>
inline void append_le(std::string& out, T v) {
  char b[sizeof(T)];
  store_le(b, v);
  out.append(b, sizeof b);
}

template <class T>
inline void append_be(std::string& out, T v) {
  char b[sizeof(T)];
  store_be(b, v);
  out.append(b, sizeof b);
}

// CRC-32 with the IEEE polynomial (zlib's), optionally continuing from `crc`.
uint32_t crc32_ieee(const void* data, size_t len, uint32_t crc = 0);

inline uint32_t crc32_ieee(std::string_view s, uint32_t crc = 0) {
  return crc32_ieee(s.data(), s.size(), crc);
}

}  // namespace talvo
