// People in calls on real homeservers: each holds its homeserver stream and
// runs the pump's 40 ms call pass on a thread of its own, under its own
// Client lock, while the test runs commands under the same lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "client/calls.h"
#include "client/sync.h"
#include "support/federated_people.h"
#include "support/stream_hold.h"

namespace lorvane::testing {

// Contacts the way people become them: y hands out an invite, x adds with
// it, y accepts (which makes their direct chat) and x joins that chat.
inline void make_contacts(Person& x, Person& y) {
  auto invite = dispatch_command(*y.client, "create_invite", nlohmann::json::object());
  ASSERT_TRUE(invite.ok()) << invite.error().text();
  auto added = dispatch_command(*x.client, "add", {{"code", *invite}});
  ASSERT_TRUE(added.ok()) << added.error().text();
  auto asked = poll(y);
  ASSERT_EQ(y.st().peers.at(x.id()).state, ContactState::pending_in) << describe(asked);
  auto accepted = dispatch_command(*y.client, "accept", {{"chat", "d:" + x.id()}});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  auto joined = poll(x);
  ASSERT_TRUE(find_chat(x.st().chats, "d:" + y.id())) << describe(joined);
}

class CallPerson {
 public:
  explicit CallPerson(Person p) : person_(std::move(p)) {}
  ~CallPerson() { stop(); }

  Person& person() { return person_; }
  const std::string& id() const { return person_.id(); }
  const std::string& handle() const { return person_.st().handle; }

  // Runs f on the client under its lock.
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mutex_);
    return f(*person_.client);
  }

  // Opens the stream and starts the pump.
  void start() {
    auto endpoint = with([](Client& c) { return stream_endpoint(*c.account_state); });
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().text();
    ASSERT_TRUE(stream_.open(endpoint->url, endpoint->token)) << "the stream didn't open";
    with([](Client& c) {
      c.stream_open = true;
      return 0;
    });
    running_ = true;
    pump_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (pump_.joinable()) pump_.join();
  }

  lv::Result<nlohmann::json> run(const char* name, const nlohmann::json& args = nlohmann::json::object()) {
    return with([&](Client& c) { return dispatch_command(c, name, args); });
  }
  nlohmann::json view() { return with([](Client& c) { return build_call_view(*c.account_state); }); }

  // Waits for the call event {chat, state} after the last one waited for.
  bool wait_for(const std::string& chat, const std::string& state,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mutex_);
        for (; seen_ < events_.size(); ++seen_) {
          const auto* c = std::get_if<EvCall>(&events_[seen_]);
          if (c && c->chat == chat && c->state == state) {
            ++seen_;
            return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool wait_until(const std::function<bool(Client&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (with([&](Client& c) { return done(c); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string last_line(const std::string& chat) {
    return with([&](Client& c) {
      const Chat* found = find_chat(c.account_state->chats, chat);
      return found && !found->messages.empty() ? found->messages.back().body : std::string();
    });
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const ClientEvent& e : events_)
      if (const auto* n = std::get_if<EvNote>(&e)) out.push_back(n->text);
    return out;
  }

 private:
  void run() {
    auto next_pass = std::chrono::steady_clock::now();
    while (running_) {
      std::vector<nlohmann::json> items = stream_.take_items(std::chrono::milliseconds(5));
      std::lock_guard lock(mutex_);
      if (!items.empty()) {
        auto applied = apply_stream_items(*person_.client->account_state, stream_items_to_json(items));
        if (applied.ok()) {
          for (ClientEvent& e : applied->events) events_.push_back(std::move(e));
          if (applied->ack) stream_.ack(*applied->ack);
        } else {
          events_.push_back(EvNote{"stream items: " + applied.error().text()});
        }
      }
      if (std::chrono::steady_clock::now() >= next_pass) {
        next_pass += std::chrono::milliseconds(40);
        if (has_call_work(*person_.client))
          for (ClientEvent& e : call_housekeeping(*person_.client)) events_.push_back(std::move(e));
      }
    }
  }

  Person person_;
  StreamHold stream_;
  std::mutex mutex_;
  std::vector<ClientEvent> events_;
  size_t seen_ = 0;
  std::atomic<bool> running_{false};
  std::thread pump_;
};

}  // namespace lorvane::testing
