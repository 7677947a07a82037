// A tiny HTTP/1.1 server on 127.0.0.1 for the session tests: one request per
// connection, answered by a handler, so a test can play a homeserver that
// answers what a well-behaved one never would (skewed clocks, foreign ids,
// rewritten chains).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "support/raw_http_server.h"

namespace lorvane::testing {

struct FakeRequest : RawRequest {
  // The path below the client API base ("auth/challenge"), or "" elsewhere.
  std::string op() const {
    constexpr std::string_view base = "/api/v1/";
    return path.rfind(base, 0) == 0 ? path.substr(base.size()) : std::string();
  }
  JsonValue json() const {
    auto v = parse_json_bytes(body);
    return v.ok() ? std::move(*v) : JsonValue();
  }
};

struct FakeReply {
  int status = 200;
  std::string body = "{}";
};

inline FakeReply json_reply(const JsonValue& v, int status = 200) {
  auto text = write_json_text(v);
  return {status, text.ok() ? *text : std::string("{}")};
}
inline FakeReply api_error_reply(int status, std::string_view code, std::string_view msg = "no") {
  return json_reply(json_object({{"error", json_text(code)}, {"msg", json_text(msg)}}), status);
}

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // The handler sees every request but the server document, which names
  // `name` and this server's client API base (unless `document` is given).
  explicit FakeServer(Handler handler, std::string name = "fake.test")
      : handler_(std::move(handler)),
        name_(std::move(name)),
        raw_([this](const RawRequest& r) { return answer(r); }) {}
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const { return raw_.url(); }
  // Replaces the server document's extra members (beyond "apis").
  void set_document(JsonValue members) {
    std::lock_guard<std::mutex> l(mu_);
    document_ = std::move(members);
  }
  std::vector<FakeRequest> requests() {
    std::vector<FakeRequest> out;
    for (auto& r : raw_.requests())
      if (r.path != kDocumentPath) out.push_back(FakeRequest{std::move(r)});
    return out;
  }
  std::vector<FakeRequest> requests_to(std::string_view op) {
    std::vector<FakeRequest> out;
    for (auto& r : requests())
      if (r.op() == op) out.push_back(r);
    return out;
  }

 private:
  FakeReply document() {
    JsonValue doc = JsonValue::map();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (document_.is_map()) {
        for (const auto& m : document_.as_map()) doc.push_member(m.key, clone_json_value(m.value));
      } else {
        doc.push_member("name", json_text(name_));
        doc.push_member("handles", json_text(name_));
      }
    }
    JsonValue api =
        json_object({{"v", JsonValue::integer(1)}, {"client", json_text(url() + "/api/v1/")}});
    doc.push_member("apis", JsonValue::array({std::move(api)}));
    return json_reply(doc);
  }

  std::string answer(const RawRequest& r) {
    FakeReply reply = r.path == kDocumentPath ? document() : handler_(FakeRequest{r});
    return http_reply(reply.status, reply.body, "Content-Type: application/gostavel+json\r\n");
  }

  static constexpr std::string_view kDocumentPath = "/.well-known/gostavel/server";

  Handler handler_;
  std::string name_;
  std::mutex mu_;
  JsonValue document_;
  RawServer raw_;  // last: its thread calls answer() until it is gone
};

}  // namespace lorvane::testing
