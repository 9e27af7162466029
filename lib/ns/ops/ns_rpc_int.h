// What the name-space operations of the driver's requests share.
#pragma once

#include "lib/ks/thread/imsg_seam.h"
#include "lib/ns/cache/ns_msg.h"

// The operations' own trace lines (kind 8) go out with "view" traced at
// level 5 and a verbosity of at least 5.
inline bool ns_rpc_traced() { return imsg_get_desired_verbosity() >= 5 && imsg_should_trace(NS_TRACE_VIEW, 5) != 0; }
