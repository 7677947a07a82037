// Failures are values: Result<T> holds either a value or an Error whose chain
// of contexts renders joined by ": " ("join: decrypt: bad tag").
#pragma once

#include <any>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace lv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // A tagged error lets callers tell kinds apart (for example "api" with an
  // ApiError payload) without parsing the text.
  static Error tagged(std::string kind, std::string message, std::any payload = {}) {
    Error e(std::move(message));
    e.kind_ = std::move(kind);
    e.payload_ = std::move(payload);
    return e;
  }

  // Adds an outer context: Error("bad tag").wrap("decrypt") renders "decrypt: bad tag".
  Error&& wrap(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    operation_.clear();
    return std::move(*this);
  }
  Error wrap(std::string context) const& {
    Error e = *this;
    return std::move(e).wrap(std::move(context));
  }
  // Adds the operation that failed as the outer context and records it, so
  // that a caller naming its operations itself can tell the error names it
  // already (operation() == "commit") without reading the text.
  Error&& in(std::string operation) && {
    chain_.insert(chain_.begin(), operation);
    operation_ = std::move(operation);
    return std::move(*this);
  }
  Error in(std::string operation) const& {
    Error e = *this;
    return std::move(e).in(std::move(operation));
  }

  std::string text() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += ": ";
      out += chain_[i];
    }
    return out;
  }
  // The innermost message, without the contexts added around it.
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& kind() const { return kind_; }
  // The operation the outermost context names, if in() added it.
  const std::string& operation() const { return operation_; }
  bool is(const std::string& kind) const { return kind_ == kind; }
  template <class P>
  const P* payload() const {
    return std::any_cast<P>(&payload_);
  }

 private:
  std::vector<std::string> chain_;
  std::string kind_;
  std::string operation_;
  std::any payload_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : value_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  // Adds a context to the error, if any.
  Result wrap(std::string context) && {
    if (!ok()) return std::move(error_).wrap(std::move(context));
    return std::move(*this);
  }

 private:
  std::optional<T> value_;
  Error error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }
  Result wrap(std::string context) && {
    if (failed_) return std::move(error_).wrap(std::move(context));
    return {};
  }

 private:
  bool failed_ = false;
  Error error_;
};

using Status = Result<void>;

inline Error err(std::string message) { return Error(std::move(message)); }

}  // namespace lv

// LV_TRY(expr): evaluates a Result; returns its error from the enclosing
// function, or yields the value. LV_TRY_CTX adds a context to the error.
// (GNU statement expressions; GCC and clang both accept them.)
#define LV_TRY(expr)                                          \
  ({                                                          \
    auto lv_try_r_ = (expr);                                  \
    if (!lv_try_r_.ok()) return std::move(lv_try_r_).error(); \
    std::move(lv_try_r_).value();                             \
  })
#define LV_TRY_CTX(ctx, expr)                                           \
  ({                                                                    \
    auto lv_try_r_ = (expr);                                            \
    if (!lv_try_r_.ok()) return std::move(lv_try_r_).error().wrap(ctx); \
    std::move(lv_try_r_).value();                                       \
  })
// LV_CHECK(expr): for a Result<void>.
#define LV_CHECK(expr)                                        \
  do {                                                        \
    auto lv_chk_r_ = (expr);                                  \
    if (!lv_chk_r_.ok()) return std::move(lv_chk_r_).error(); \
  } while (0)
#define LV_CHECK_CTX(ctx, expr)                                         \
  do {                                                                  \
    auto lv_chk_r_ = (expr);                                            \
    if (!lv_chk_r_.ok()) return std::move(lv_chk_r_).error().wrap(ctx); \
  } while (0)
// LV_TRY_IN / LV_CHECK_IN: as the _CTX forms, the context being the
// operation that failed (Error::in).
#define LV_TRY_IN(op, expr)                                          \
  ({                                                                 \
    auto lv_try_r_ = (expr);                                         \
    if (!lv_try_r_.ok()) return std::move(lv_try_r_).error().in(op); \
    std::move(lv_try_r_).value();                                    \
  })
#define LV_CHECK_IN(op, expr)                                        \
  do {                                                               \
    auto lv_chk_r_ = (expr);                                         \
    if (!lv_chk_r_.ok()) return std::move(lv_chk_r_).error().in(op); \
  } while (0)
