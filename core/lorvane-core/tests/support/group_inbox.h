// Group traffic taken from an account's inbox by hand, one delivery at a
// time, so a test sees each Welcome, proposal and commit applied on its own
// (the inbox pass would also commit queued proposals and sync devices).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/mod.h"
#include "eventually.h"
#include "json.h"
#include "signed.h"

namespace lorvane::testing {

// The inbox's deliveries once one of MLS kind `kind` is there ("" for a
// commit or a Welcome), waiting up to a (scaled) minute; acknowledges what it returns.
inline std::vector<JsonValue> wait_group_deliveries(AccountState& a, std::string_view kind) {
  const auto until = lv_testing::Deadline(std::chrono::seconds(60)).at();
  for (;;) {
    JsonValue inbox = call_client_api(a.session, "GET", "inbox").value();
    std::vector<JsonValue> out;
    std::string last;
    bool found = false;
    for (const JsonValue& item : *json_get_array(inbox, "items").value()) {
      last = json_get_text(item, "cursor").value();
      const JsonValue* d = json_get(item, "delivery");
      if (!d) continue;
      std::string mls = json_get_text(*d, "mls").value_or("");
      found = found || (kind.empty() ? mls == "commit" || mls == "welcome" : mls == kind);
      out.push_back(clone_json_value(*d));
    }
    if (found || std::chrono::steady_clock::now() > until) {
      if (!last.empty()) {
        EXPECT_TRUE(call_client_api(a.session, "POST", "inbox/ack",
                                    build_one_member_object("upto", json_text(last)))
                        .ok());
      }
      EXPECT_TRUE(found) << a.handle << " got no " << (kind.empty() ? "commit" : kind);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Waits for group traffic (see wait_group_deliveries) and applies it in
// order: Welcomes join their chat, proposals are stored, commits of the
// current epoch go through apply_commit. Application messages are skipped.
inline void receive_group_traffic(AccountState& a, std::string_view kind,
                                  std::vector<ClientEvent>* updates = nullptr) {
  std::vector<ClientEvent> ignored;
  std::vector<ClientEvent>& out = updates ? *updates : ignored;
  const std::vector<JsonValue> deliveries = wait_group_deliveries(a, kind);
  for (const JsonValue& d : deliveries) {
    std::string mls = json_get_text(d, "mls").value_or("");
    lv::Bytes data = json_get_bytes(d, "data").value();
    if (mls == "welcome") {
      std::optional<std::string> inviter;
      auto group = handle_welcome(*a.mls_identity.storage, data, a.mls_identity,
                                  welcome_checks_for(a), inviter);
      ASSERT_TRUE(group.ok()) << group.error().text();
      auto ev = welcome_into_chat(a, *group, inviter == a.id, inviter.value_or(""));
      ASSERT_TRUE(ev.ok()) << ev.error().text();
      if (*ev) out.push_back(**ev);
    } else if (mls == "proposal") {
      auto r = process_mls_message(*a.mls_identity.storage, data, expected_proposal_error);
      ASSERT_TRUE(r.ok()) << r.error().text();
    } else if (mls == "commit") {
      lv::Bytes group = json_get_bytes(d, "group").value();
      Chat* chat = a.chats.change(group_chat_id(group));
      if (!chat || chat->left) continue;
      SignedEnvelope receipt = read_signed_envelope(*json_get(d, "receipt")).value();
      uint64_t t = json_get_uint(parse_json_bytes(receipt.b).value(), "ts").value();
      auto r = apply_commit(a, group, data, t, out);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }
}

}  // namespace lorvane::testing
