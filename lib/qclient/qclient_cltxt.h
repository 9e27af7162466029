// The cleartext fetch: the contents of one file version, a GET of the
// server URL followed by the request path ("/cltxt/<replica uuid>/<version
// oid>/<text mode>"), streamed into a local file while the reply arrives.
// The version's bytes are never held whole in memory, whatever their size.
// Their write-back starts while they arrive, and a large version is synced
// as it arrives too, on a thread beside the writer (one per fetch, started
// at its first 16 MiB, ended before the file is closed), so that the sync
// the caller makes before it names the file finds little left to do.
#pragma once

#include <ext/stdio_filebuf.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "lib/qclient/qclient_cmd.h"

class Get_ClearText : public QClient_Abstract_Cmd {
public:
    // Takes the session's server URL now; nothing is sent before run.
    Get_ClearText(const std::string& request_path, const std::string& output_file);
    ~Get_ClearText() override;

    tbs_status_t marshal_request(QClient_Request_Args& args) override;
    // The "SyncElemData" part is written to the output file (created, or
    // truncated unless it is empty) as its bytes arrive, their write-back to
    // disk started every 8 MiB and, in a regular file, a sync beside the
    // writer asked for every 16 MiB (a failure to start the one or of the
    // other is a write error, unless the system does not offer it for the
    // file: then it is left out), and the file closed after the last one, no
    // sync under way; every other part is read whole. QCLIENT_ST_BAD_LENGTH
    // when its "Content-Length" is no number; QCLIENT_ST_INCOMPLETE when the
    // transfer ended before the whole body came (the file is left short, for
    // the caller to remove).
    tbs_status_t unmarshal_response() override;

    // Set when the file could not be opened or a write or sync failed: the
    // caller treats the fetch as failed even though the call succeeded.
    int32_t get_write_error() const { return write_error_; }

private:
    class Syncer;

    // Opens the output file: created or truncated, except that an existing
    // empty file is written as it is.
    void open_file();
    // Writes what has arrived of the body, at most what remains of it.
    void write_arrived();
    // Starts the write-back of what was written since it was last started,
    // once that is a step or more.
    void start_write_back();
    // Asks the syncer for a sync of what was written once that is a step or
    // more past the last ask, starting it the first time; takes a failed
    // sync as a write error.
    void sync_behind();
    // Ends the syncer, then closes the file once; a failed sync or close is a
    // write error.
    void close_file();
    // While the body is still coming: 0, or QCLIENT_ST_INCOMPLETE once the
    // transfer is over.
    tbs_status_t still_writing();

    std::string output_file_;
    int32_t writing_ = 0;
    // The file's buffer owns its descriptor.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
    std::unique_ptr<std::ostream> file_;
    // 64-bit: a version of 2 GiB or more is an ordinary version.
    int64_t remaining_ = 0;
    // Bytes written, and up to where their write-back was started; whether
    // the system offers that for the file, as far as is known.
    int64_t written_ = 0;
    int64_t written_back_ = 0;
    bool write_back_ = true;
    // Whether syncs beside the writer apply (the output is a regular file,
    // the syncer, once needed, could be made, and the file has syncs), and
    // what was written when one was last asked for.
    bool sync_beside_ = false;
    int64_t synced_ = 0;
    // Joined and deleted before the file is closed.
    std::unique_ptr<Syncer> syncer_;
    int32_t write_error_ = 0;
};
