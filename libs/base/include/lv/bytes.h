// Byte buffers. Secret keeps key material and wipes it when freed.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Overwrites memory in a way the optimiser must keep.
void wipe(void* data, size_t size);

// An allocator that wipes every block before releasing it, so that vectors of
// secret bytes leave nothing behind when they grow or die.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using Secret = std::vector<uint8_t, WipingAllocator<uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

inline ByteView view(const Bytes& b) { return {b.data(), b.size()}; }
inline ByteView view(const Secret& b) { return {b.data(), b.size()}; }
inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Secret to_secret(ByteView v) { return Secret(v.begin(), v.end()); }
inline std::string to_string(ByteView v) { return std::string(v.begin(), v.end()); }

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Constant-time comparison for tags, keys and MACs.
bool equal_ct(ByteView a, ByteView b);

}  // namespace lv
