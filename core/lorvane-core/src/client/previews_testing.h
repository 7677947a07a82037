// For tests only, which serve their pages on this machine: lets previews
// connect to loopback addresses. Private, link-local and every other refused
// kind of address stay refused. Nothing but a test ever includes this.
#pragma once

namespace lorvane {

void set_previews_admit_loopback(bool on);

}  // namespace lorvane
