/*
 * Holds a call's keys in one store and uses them to seal outgoing frames and open received ones.
 * An epoch's call key goes into a slot under the epoch's low four bits; the frame key is derived
 * from it when a frame first needs one, then cached in the store as the sender or a receiver.
 * set_epoch_key brings in a new epoch and clears the caches that became stale, and open_frame
 * removes slots whose time is up. The four-bit tag ties these steps together, as it is what a KID
 * carries of its epoch.
 */
#include "calls/keys.h"

#include <string>
#include <vector>

#include "lv/crypto.h"
#include "sframe/sframe.h"

namespace lorvane::calls {
namespace {

uint8_t epoch_tag(uint64_t v) { return static_cast<uint8_t>(v & 0xF); }

// A KID's low four bits are the epoch tag, so this drops the cached keys of all senders for one
// slot. It has to follow a slot's replacement or removal, or open_frame would keep using the old
// epoch's keys.
void drop_receivers_of_tag(CallKeyStore& store, uint8_t tag) {
  for (auto it = store.receivers.begin(); it != store.receivers.end();) {
    if (epoch_tag(it->first) == tag)
      it = store.receivers.erase(it);
    else
      ++it;
  }
}

}  // namespace

SframeKeyId sframe_key_id(uint32_t leaf, uint64_t epoch) {
  // Leaf 5 in epoch 18 gives (5 << 4) | 2 = 82, and so does epoch 34.
  return (static_cast<uint64_t>(leaf) << 4) | (epoch & 0xF);
}

CallKeyStore::CallKeyStore(uint64_t epoch, lv::ByteView key, uint32_t own_leaf)
    : current_epoch(epoch), own_index(own_leaf) {
  epochs[epoch_tag(epoch)] = EpochSlot{lv::to_secret(key), epoch, std::nullopt};
}

lv::Result<FrameKeys> derive_frame_keys(lv::ByteView base_key, SframeKeyId kid) {
  auto ks = LV_TRY(sframe::derive_key_salt(kCallCipherSuite, base_key, kid));
  return FrameKeys{std::move(ks.key), std::move(ks.salt)};
}

uint64_t first_send_counter() {
  uint8_t b[6];
  lv::random_fill(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

lv::Result<lv::Bytes> seal_frame(CallKeyStore& store, lv::ByteView opus_packet) {
  SframeKeyId kid = sframe_key_id(store.own_index, store.current_epoch);
  if (!store.sender || store.sender->kid != kid) {
    auto slot = store.epochs.find(epoch_tag(store.current_epoch));
    if (slot == store.epochs.end()) return lv::err("no key for this epoch");
    auto keys = derive_frame_keys(lv::view(slot->second.key), kid);
    if (!keys) return std::move(keys).error().wrap("sframe key");
    SendContext ctx;
    ctx.kid = kid;
    ctx.key = std::move(keys->key);
    ctx.salt = std::move(keys->salt);
    ctx.counter = first_send_counter();
    store.sender = std::move(ctx);
  } else if (store.sender->exhausted) {
    return sframe::counter_exhausted(store.sender->counter_limit).wrap("sframe");
  }
  SendContext& s = *store.sender;
  uint64_t ctr = s.counter;
  if (s.counter >= s.counter_limit)
    s.exhausted = true;  // this frame still goes out; the next one fails
  else
    ++s.counter;
  auto sealed =
      sframe::seal(s.cipher_suite, lv::view(s.key), lv::view(s.salt), kid, ctr, {}, opus_packet);
  if (!sealed) return std::move(sealed).error().wrap("sframe encrypt");
  return std::move(sealed).value();
}

void set_epoch_key(CallKeyStore& store, uint64_t epoch, lv::ByteView key, uint32_t leaf,
                   Instant now) {
  uint8_t tag = epoch_tag(epoch);
  auto same = store.epochs.find(tag);
  if (same != store.epochs.end() && same->second.epoch == epoch) return;
  // A slot already waiting to retire keeps its earlier deadline, so a run of new epochs doesn't
  // prolong it.
  for (auto& [t, slot] : store.epochs)
    if (!slot.retire_at) slot.retire_at = now + kEpochRetireDelay;
  store.epochs[tag] = EpochSlot{lv::to_secret(key), epoch, std::nullopt};
  drop_receivers_of_tag(store, tag);
  store.current_epoch = epoch;
  store.own_index = leaf;
  store.sender.reset();
}

lv::Result<lv::Bytes> open_frame(CallKeyStore& store, uint32_t expected_sender, lv::ByteView frame,
                                 Instant now) {
  if (!store.epochs.empty()) {
    // Tags are collected first because erasing inside the range-for would invalidate its iterator.
    std::vector<uint8_t> expired;
    for (const auto& [tag, slot] : store.epochs)
      if (slot.retire_at && *slot.retire_at <= now) expired.push_back(tag);
    for (uint8_t tag : expired) {
      store.epochs.erase(tag);
      drop_receivers_of_tag(store, tag);
    }
  }
  auto header = sframe::parse_header(frame);
  if (!header) return std::move(header).error().wrap("sframe header");
  uint64_t kid = header->kid;
  // Members share the epoch key, so another sender's frame could decrypt as well; this test ties
  // the frame to the expected leaf.
  if ((kid >> 4) != expected_sender) return lv::err("a frame with another sender's KID");
  auto rc = store.receivers.find(kid);
  if (rc == store.receivers.end()) {
    auto slot = store.epochs.find(epoch_tag(kid));
    if (slot == store.epochs.end()) return lv::err("no key for KID " + std::to_string(kid));
    auto keys = derive_frame_keys(lv::view(slot->second.key), kid);
    if (!keys) return std::move(keys).error().wrap("sframe key");
    rc = store.receivers.emplace(kid, ReceiveContext{std::move(keys->key), std::move(keys->salt)})
             .first;
  }
  auto pt = sframe::open(kCallCipherSuite, lv::view(rc->second.key), lv::view(rc->second.salt),
                         *header, {}, frame);
  if (!pt) return std::move(pt).error().wrap("sframe decrypt");
  return std::move(pt).value();
}

}  // namespace lorvane::calls
