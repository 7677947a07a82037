// The TLS presentation language as RFC 9420 uses it: big-endian integers,
// variable-length vectors with a 1/2/4-byte length prefix, optional<T> with a
// presence byte, enums and select(). Decoding is strict: short input, trailing
// bytes, non-minimal lengths and unknown enum or select values are errors.
//
// A structure declares its wire fields once with MLS_FIELDS; encoding and
// decoding are both derived from that list, so they cannot drift apart.
// Selects are declared as Select<Tag, Case<value, Type>...>.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lv/bytes.h"
#include "lv/result.h"

namespace mls {

using lv::Bytes;
using lv::ByteView;
using lv::concat;
using lv::Secret;
using lv::to_bytes;
using lv::to_secret;

namespace tls {

// Largest length the 4-byte prefix can carry.
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 30) - 1;

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { be(v, 2); }
  void u32(uint32_t v) { be(v, 4); }
  void u64(uint64_t v) { be(v, 8); }
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void varint(uint64_t v);
  // Writes a length-prefixed block produced by body(*this).
  template <class F>
  void block(F&& body) {
    size_t start = out_.size();
    body(*this);
    finish_block(start);
  }

  void fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(message);
    }
  }
  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  Bytes take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void finish_block(size_t start);

  Bytes out_;
  bool failed_ = false;
  std::string error_;
};

// Reads from a view it does not own. The first failure sticks: later reads
// return zeros, and the caller checks ok() once at the end.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  uint8_t u8() { return static_cast<uint8_t>(be(1)); }
  uint16_t u16() { return static_cast<uint16_t>(be(2)); }
  uint32_t u32() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64() { return be(8); }
  ByteView take(size_t n);
  uint64_t varint();
  // The body of a length-prefixed block, as its own reader.
  Reader block() { return Reader(take(varint()), this); }

  void fail(std::string message);
  bool ok() const { return !failed(); }
  bool empty() const { return pos_ >= data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  const std::string& error() const { return root()->error_; }

  // A nested reader reports its failure to the outermost one.
  bool failed() const { return root()->failed_; }

 private:
  Reader(ByteView data, Reader* parent) : data_(data), parent_(parent) {}
  const Reader* root() const { return parent_ ? parent_->root() : this; }
  Reader* root() { return parent_ ? parent_->root() : this; }
  uint64_t be(int n);

  ByteView data_;
  size_t pos_ = 0;
  Reader* parent_ = nullptr;
  bool failed_ = false;
  std::string error_;
};

// ---- declaration helpers ----

#define MLS_FIELDS(...)                        \
  auto tie() { return std::tie(__VA_ARGS__); } \
  auto tie() const { return std::tie(__VA_ARGS__); }

// A case of a select: the tag value and the type that follows it.
template <auto V, class T>
struct Case {
  static constexpr auto value = V;
  using type = T;
};

// select (tag) { case V1: T1; case V2: T2; ... } with the tag in front.
template <class TagT, class... Cases>
struct Select {
  using Tag = TagT;
  using Variant = std::variant<typename Cases::type...>;
  using IsSelect = void;
  static constexpr Tag kTags[] = {static_cast<Tag>(Cases::value)...};

  Variant body;

  Select() = default;
  template <class T, class = std::enable_if_t<!std::is_base_of_v<Select, std::decay_t<T>>>>
  Select(T&& v) : body(std::forward<T>(v)) {}  // NOLINT: implicit by design

  Tag tag() const { return kTags[body.index()]; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(body);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&body);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&body);
  }
  template <class T>
  const T& get() const {
    return *std::get_if<T>(&body);
  }
  template <class T>
  T& get() {
    return *std::get_if<T>(&body);
  }

  friend bool operator==(const Select&, const Select&) = default;
};

// A strongly typed number (leaf index, node index, epoch) on the wire as Rep.
template <class TagT, class Rep>
struct Strong {
  using IsStrong = void;
  using rep = Rep;
  Rep value = 0;
  constexpr Strong() = default;
  constexpr explicit Strong(Rep v) : value(v) {}
  friend constexpr auto operator<=>(const Strong&, const Strong&) = default;
};

// ---- traits ----

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};

template <class T>
concept HasFields = requires(T& t) { t.tie(); };
template <class T>
concept IsSelect = requires { typename T::IsSelect; };
template <class T>
concept IsStrongNumber = requires { typename T::IsStrong; };
// Types with hand-written codecs provide tls_write / tls_read found by ADL.
template <class T>
concept HasCustomCodec = requires(Writer& w, const T& c, Reader& r, T& m) {
  tls_write(w, c);
  tls_read(r, m);
};

// Enums say which values they know through tls_known (found by ADL) and
// name themselves through tls_enum_name for error texts.
template <class E>
concept KnownEnum = std::is_enum_v<E> && requires(E e) {
  { tls_known(e) } -> std::same_as<bool>;
};

template <class T>
void write(Writer& w, const T& v);
template <class T>
void read(Reader& r, T& v);

namespace detail {

template <class U>
void write_uint(Writer& w, U v) {
  if constexpr (sizeof(U) == 1)
    w.u8(static_cast<uint8_t>(v));
  else if constexpr (sizeof(U) == 2)
    w.u16(static_cast<uint16_t>(v));
  else if constexpr (sizeof(U) == 4)
    w.u32(static_cast<uint32_t>(v));
  else
    w.u64(static_cast<uint64_t>(v));
}
template <class U>
U read_uint(Reader& r) {
  if constexpr (sizeof(U) == 1)
    return static_cast<U>(r.u8());
  else if constexpr (sizeof(U) == 2)
    return static_cast<U>(r.u16());
  else if constexpr (sizeof(U) == 4)
    return static_cast<U>(r.u32());
  else
    return static_cast<U>(r.u64());
}

template <class S, size_t I = 0>
void read_select(Reader& r, S& s, typename S::Tag tag) {
  if constexpr (I < std::variant_size_v<typename S::Variant>) {
    if (S::kTags[I] == tag) {
      read(r, s.body.template emplace<I>());
      return;
    }
    read_select<S, I + 1>(r, s, tag);
  } else {
    r.fail("unknown select value " + std::to_string(static_cast<uint64_t>(tag)));
  }
}

}  // namespace detail

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.u8(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    detail::write_uint<T>(w, v);
  } else if constexpr (std::is_enum_v<T>) {
    detail::write_uint<std::underlying_type_t<T>>(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (IsStrongNumber<T>) {
    detail::write_uint<typename T::rep>(w, v.value);
  } else if constexpr (is_byte_array<T>::value) {
    w.raw(ByteView(v.data(), v.size()));
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, uint8_t>) {
      w.varint(v.size());
      w.raw(ByteView(v.data(), v.size()));
    } else {
      w.block([&](Writer& b) {
        for (const auto& e : v) write(b, e);
      });
    }
  } else if constexpr (is_optional<T>::value) {
    w.u8(v ? 1 : 0);
    if (v) write(w, *v);
  } else if constexpr (IsSelect<T>) {
    write(w, v.tag());
    std::visit([&](const auto& alt) { write(w, alt); }, v.body);
  } else if constexpr (HasFields<T>) {
    std::apply([&](const auto&... f) { (write(w, f), ...); }, v.tie());
  } else if constexpr (HasCustomCodec<T>) {
    tls_write(w, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no TLS codec");
  }
}

template <class T>
void read(Reader& r, T& v) {
  if (r.failed()) return;
  if constexpr (std::is_same_v<T, bool>) {
    uint8_t b = r.u8();
    if (b > 1) r.fail("bad boolean");
    v = b == 1;
  } else if constexpr (std::is_integral_v<T>) {
    v = detail::read_uint<T>(r);
  } else if constexpr (std::is_enum_v<T>) {
    v = static_cast<T>(detail::read_uint<std::underlying_type_t<T>>(r));
    if constexpr (KnownEnum<T>) {
      if (!r.failed() && !tls_known(v))
        r.fail(std::string("unknown ") + tls_enum_name(v) + " value " +
               std::to_string(static_cast<uint64_t>(v)));
    }
  } else if constexpr (IsStrongNumber<T>) {
    v.value = detail::read_uint<typename T::rep>(r);
  } else if constexpr (is_byte_array<T>::value) {
    ByteView b = r.take(v.size());
    if (b.size() == v.size()) std::copy(b.begin(), b.end(), v.begin());
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    v.clear();
    Reader body = r.block();
    if constexpr (std::is_same_v<E, uint8_t>) {
      ByteView b = body.take(body.remaining());
      v.assign(b.begin(), b.end());
    } else {
      while (!body.empty() && !body.failed()) {
        size_t before = body.position();
        E e{};
        read(body, e);
        if (body.failed()) break;
        if (body.position() == before) {
          body.fail("empty vector element");
          break;
        }
        v.push_back(std::move(e));
      }
    }
  } else if constexpr (is_optional<T>::value) {
    uint8_t present = r.u8();
    if (r.failed()) return;
    if (present == 0) {
      v.reset();
    } else if (present == 1) {
      read(r, v.emplace());
    } else {
      r.fail("bad optional presence byte");
    }
  } else if constexpr (IsSelect<T>) {
    typename T::Tag tag{};
    read(r, tag);
    if (r.failed()) return;
    detail::read_select(r, v, tag);
  } else if constexpr (HasFields<T>) {
    std::apply([&](auto&... f) { (read(r, f), ...); }, v.tie());
  } else if constexpr (HasCustomCodec<T>) {
    tls_read(r, v);
  } else {
    static_assert(sizeof(T) == 0, "type has no TLS codec");
  }
}

}  // namespace tls

// The encoding of a value; fails only when a vector exceeds 2^30 - 1 bytes
// or a value is inconsistent (for example a commit without confirmation tag).
template <class T>
lv::Result<Bytes> encode(const T& value) {
  tls::Writer w;
  tls::write(w, value);
  if (!w.ok()) return lv::err("encode: " + w.error());
  return w.take();
}

// Decodes exactly one T from all of data; anything left over is an error.
template <class T>
lv::Result<T> decode(ByteView data) {
  tls::Reader r(data);
  T value{};
  tls::read(r, value);
  if (r.ok() && !r.empty()) r.fail("trailing bytes");
  if (!r.ok()) return lv::err("decode: " + r.error());
  return value;
}

}  // namespace mls
