// The commands of the account's devices: the device list and removal,
// linking a new device (both sides), recovery and re-signing, the history
// backup, the account key's recovery copy, synced settings and nicknames, and
// moving to another homeserver. Each reads its arguments in the order the
// web interface relies on, then runs the operation.
#pragma once

#include <nlohmann/json.hpp>

#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

using DeviceCommand = lv::Result<nlohmann::json>(Client&, const nlohmann::json&);

// No account needed; they act on the profile folder.
DeviceCommand begin_link_row, pending_link_row, cancel_link_row, confirm_link_row, finish_link_row,
    recover_row;
// The approving side.
DeviceCommand start_approval_row, finish_approval_row;
DeviceCommand devices_row, remove_device_row;
DeviceCommand set_nickname_row, set_settings_row, protect_account_key_row;
DeviceCommand enable_backup_row, disable_backup_row, backup_now_row, restore_backup_row;
DeviceCommand move_to_row, resign_summary_row, resign_row;

}  // namespace lorvane
