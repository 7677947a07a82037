// Engine commands as short texts, for tests that read back what a client
// told its call engine.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "calls/engine.h"
#include "client/mod.h"
#include "lv/codec.h"

namespace lorvane::testing {

// A short text for one engine command.
inline std::string describe_command(const calls::EngineCommand& c) {
  // Three bytes give six hex digits: a device starting a1 b2 c3 reads "a1b2c3". Devices that share
  // those bytes read the same.
  auto dev = [](const calls::DeviceId& d) { return lv::hex_encode(lv::ByteView(d.data(), 3)); };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches are picked at compile time for each command type. A type without a branch
        // falls to the last else and reads "Stop", so a new command needs its own. SetKeys shows
        // epoch and leaf but not the key, so a test that compares keys must keep them apart from
        // the text.
        if constexpr (std::is_same_v<T, calls::AddPeer>)
          return "AddPeer " + dev(v.peer) + " leaf " + std::to_string(v.leaf) +
                 (v.offer ? " offer" : "");
        else if constexpr (std::is_same_v<T, calls::RemoteDescription>)
          return "RemoteDescription " + dev(v.peer);
        else if constexpr (std::is_same_v<T, calls::RemoteCandidate>)
          return "RemoteCandidate " + dev(v.peer);
        else if constexpr (std::is_same_v<T, calls::RemovePeer>)
          return "RemovePeer " + dev(v.peer);
        else if constexpr (std::is_same_v<T, calls::StreamReopened>)
          return "StreamReopened";
        else if constexpr (std::is_same_v<T, calls::SetKeys>)
          return "SetKeys " + std::to_string(v.epoch) + " leaf " + std::to_string(v.leaf);
        else if constexpr (std::is_same_v<T, calls::SetPeerIndex>)
          return "SetPeerIndex " + dev(v.peer) + " leaf " + std::to_string(v.leaf);
        else if constexpr (std::is_same_v<T, calls::SetMuted>)
          return std::string("SetMuted ") + (v.muted ? "on" : "off");
        else
          return "Stop";
      },
      c);
}

// Cuts a key to the same three bytes as describe_command does, so a test can build the line it
// expects, such as "RemovePeer " + dev_label(k).
inline std::string dev_label(const Key32& k) { return lv::hex_encode(lv::ByteView(k.data(), 3)); }

}  // namespace lorvane::testing
