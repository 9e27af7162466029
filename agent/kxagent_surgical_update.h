// The surgical update that refreshes one directory of a load scope after a
// client changed the name space under it.
#pragma once

#include <string>

#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

// Runs the surgical update of the directory at path (view-relative) in the
// load scope: its status; on failure its status message is appended to
// message. Waits while another update owns the view.
tbs_status_t kxa_run_surgical_update(const std::string& path, const tbs_oid_t& scope, std::string& message);
