// Any body as the answer to a "send": the reader gives the first result, or
// for a walk at most one per delivery (none after a refusal), or an
// unconfirmed failure, never a crash; a refusal always names a code,
// and all_sent agrees with the results.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks how many deliveries the request carried (0 to 3)
  // and whether every result is walked.
  const size_t count = data[0] % 4;
  const bool walk = data[0] & 4;
  auto reply = lorvane::parse_json_bytes(lv::ByteView(data + 1, size - 1));
  if (!reply.ok()) return 0;
  auto results = lorvane::read_delivery_results(*reply, count, walk);
  if (!results.ok()) {
    if (!results.error().is(lorvane::kDeliveryUnconfirmed)) std::abort();
    return 0;
  }
  if (walk ? results->size() > count : results->size() != 1) std::abort();
  bool every = true;
  for (const lorvane::DeliveryResult& r : *results) {
    if (!every) std::abort();  // nothing is read after a refusal
    if (r.sent != r.code.empty()) std::abort();
    every = every && r.sent;
  }
  auto status = lorvane::all_sent(*results, "send rejected");
  if (status.ok() != every) std::abort();
  if (!status.ok() && !lorvane::delivery_refusal_code(status.error())) std::abort();
  return 0;
}
