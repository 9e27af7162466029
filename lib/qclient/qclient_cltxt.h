// The cleartext fetch: the contents of one file version, a GET of the
// server URL followed by the request path ("/cltxt/<replica uuid>/<version
// oid>/<text mode>"), streamed into a local file while the reply arrives.
// The version's bytes are never held whole in memory, whatever their size.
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
    // disk started every few MiB (a failure to start it is a write error),
    // and the file closed after the last one; every other part is read whole. QCLIENT_ST_BAD_LENGTH when its "Content-Length"
    // is no number; QCLIENT_ST_INCOMPLETE when the transfer ended before the whole body
    // came (the file is left short, for the caller to remove).
    tbs_status_t unmarshal_response() override;

    // Set when the file could not be opened or a write failed: the caller
    // treats the fetch as failed even though the call succeeded.
    int32_t get_write_error() const { return write_error_; }

private:
    // Opens the output file: created or truncated, except that an existing
    // empty file is written as it is.
    void open_file();
    // Writes what has arrived of the body, at most what remains of it.
    void write_arrived();
    // Starts the write-back of what was written since it was last started,
    // once that is a step or more.
    void start_write_back();
    // Closes the file once; a failed close is a write error.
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
    // Bytes written, and up to where their write-back was started.
    int64_t written_ = 0;
    int64_t written_back_ = 0;
    int32_t write_error_ = 0;
};
