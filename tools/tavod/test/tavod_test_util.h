// What the tests of the stand-in driver do as the agent side does: register a
// view and mount a VOB in it through the automatic root's control device;
// and a bare connection to one of its sockets.
#pragma once

#include <string>

#include "lib/tavo/tavo_wire.h"
#include "lib/tbs/tbs_status.h"
#include "lib/tbs/tbs_uuid.h"

namespace tavod_test {

// A descriptor of s, which must outlive it.
tavo_pname_desc_t desc(std::string& s);
// Sends a command on the automatic root's device; the block's status.
tbs_status_t command(tavo_mcb_t* block);
// MKVIEWTAG of a view whose storage directory is storage ("/stg/<tag>" when empty).
tbs_status_t register_view(const std::string& tag, const tbs_uuid_t& uuid, const std::string& storage = "");
// MOUNT of a VOB in the view with the cleartext cache directory cltxt.
tbs_status_t mount_vob(const std::string& view, const std::string& vob, const tbs_uuid_t& replica,
                       const std::string& cltxt = "");

// A socket of the type (SOCK_STREAM, SOCK_SEQPACKET) connected to the socket
// at path, with nothing sent; -1 with errno when it cannot be.
int connect_socket(const std::string& path, int type);

}  // namespace tavod_test
