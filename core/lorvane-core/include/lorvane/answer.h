// A command's answer on its way to the page: a JSON value, or the JSON text
// of one already written. The large views (the chat list, the histories) are
// written straight into their text, which the shell frames as it is: building
// them as a value only to dump it again would cost more than the writing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "lv/result.h"

namespace lorvane::core {

class Answer {
 public:
  Answer(nlohmann::json value)  // NOLINT(google-explicit-constructor): every value is an answer
      : body_(std::in_place_index<0>, std::move(value)) {}
  // `text` is one whole JSON text in UTF-8.
  static Answer written(std::string text) {
    return Answer(std::in_place_index<1>, std::move(text));
  }

  bool is_written() const { return body_.index() == 1; }

  // The JSON text: a written one as it is, a value dumped (bytes that aren't
  // UTF-8 become U+FFFD: the page takes UTF-8 only).
  std::string text() && {
    if (auto* text = std::get_if<1>(&body_)) return std::move(*text);
    return std::get<0>(body_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // The answer as a value, a written text read back: for the callers that
  // look inside answers. The page's own path never needs it.
  nlohmann::json value() && {
    if (auto* text = std::get_if<1>(&body_)) return nlohmann::json::parse(*text);
    return std::move(std::get<0>(body_));
  }
  nlohmann::json value() const& { return Answer(*this).value(); }

 private:
  template <size_t I, class T>
  Answer(std::in_place_index_t<I> which, T&& body) : body_(which, std::forward<T>(body)) {}

  std::variant<nlohmann::json, std::string> body_;
};

// A command's outcome with its answer as a value (see Answer::value).
inline lv::Result<nlohmann::json> value_of(lv::Result<Answer> answer) {
  if (!answer) return std::move(answer).error();
  return std::move(*answer).value();
}

// A value's outcome as an answer's.
inline lv::Result<Answer> answer_of(lv::Result<nlohmann::json> value) {
  if (!value) return std::move(value).error();
  return Answer(std::move(*value));
}

}  // namespace lorvane::core
