#include "tray.h"

#include "guarded.h"

namespace lorvane::shell {

std::string unread_text(uint64_t count) {
  if (count == 0) return "No unread messages";
  if (count == 1) return "1 unread message";
  return std::to_string(count) + " unread messages";
}

lv::Result<Json> tray_unread(TrayState& tray, const Json& args) {
  // Only a whole number of at least 0: JSON's -1, 2.5 or a text are refused
  // before anything changes.
  const Json* count = args.is_object() && args.contains("count") ? &args["count"] : nullptr;
  if (!count || !count->is_number_integer() ||
      (!count->is_number_unsigned() && count->get<int64_t>() < 0))
    return lv::err("invalid args `count` for command `tray_unread`");
  std::shared_ptr<TrayItem> item;
  {
    auto l = tray.unread_item.lock();
    if (l.poisoned()) return lv::err(kPoisoned);
    item = *l;
  }
  if (!item) return Json(nullptr);
  item->set_text(unread_text(count->get<uint64_t>()));
  return Json(nullptr);
}

}  // namespace lorvane::shell
