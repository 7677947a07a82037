// The encrypted history backup on the homeserver, as far as the housekeeping
// after a sync drives it.
#pragma once

#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

// Uploads the queued history lines when they are due (forced, 1 MiB queued,
// or a day since the last upload). Does nothing while the backup is off, and
// switches it off when the account data names another device as its writer.
lv::Status flush_backup(AccountState& account, bool forced);

}  // namespace lorvane
