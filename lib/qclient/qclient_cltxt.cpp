// The cleartext fetch command.
#include "lib/qclient/qclient_cltxt.h"

#include <sys/stat.h>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/qclient/qclient_session.h"

namespace {

const char k_cltxt_class[] = "Get_ClearText";
const char k_data_part[] = "SyncElemData";

}  // namespace

Get_ClearText::Get_ClearText(const std::string& request_path, const std::string& output_file)
    : QClient_Abstract_Cmd(std::string(), 1), output_file_(output_file) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cltxt_class, "ctor");
    url_ = QClient_Session::get_session()->get_server_url() + request_path;
    trace.print(4, "URL is %s", url_.c_str());
}

Get_ClearText::~Get_ClearText() { close_file(); }

tbs_status_t Get_ClearText::marshal_request(QClient_Request_Args&) { return 0; }

void Get_ClearText::write_arrived() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cltxt_class, "write_arrived");
    trace.print(4, "Writing to file, content len remaining = %lld", static_cast<long long>(remaining_));
    int64_t copied = get_reader().write_content(remaining_, file_.get());
    if (!file_ || file_->fail()) write_error_ = 1;
    remaining_ -= copied;
    trace.print(4, "Actual read = %lld, content len remaining = %lld", static_cast<long long>(copied),
                static_cast<long long>(remaining_));
    if (remaining_ <= 0) {
        trace.print(4, "File read done");
        writing_ = 0;
        close_file();
    }
}

std::ios::openmode Get_ClearText::open_mode() const {
    // An existing empty file (the cleartext cache's temporary file) is
    // written in place: truncating it, even to the size it has, has ext4
    // start writing the whole file out when it is closed, which holds the
    // fetch up for as long.
    struct stat st {};
    if (stat(output_file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return std::ios::in | std::ios::out | std::ios::binary;
    return std::ios::out | std::ios::binary | std::ios::trunc;
}

void Get_ClearText::close_file() {
    if (!file_ || !file_->is_open()) return;
    file_->close();
    if (file_->fail()) write_error_ = 1;
}

tbs_status_t Get_ClearText::still_writing() {
    if (!is_transfer_complete()) return 0;
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cltxt_class, "still_writing");
    trace.print(4, "Response consumed but RPC not complete!");
    writing_ = 0;
    close_file();
    end_reply(QCLIENT_ST_INCOMPLETE);
    return QCLIENT_ST_INCOMPLETE;
}

tbs_status_t Get_ClearText::unmarshal_response() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cltxt_class, "unmarshal_response");
    // The body's next bytes are taken before the reader looks for a part:
    // the reader would skip them as the unread rest of the part.
    if (writing_ != 0) {
        write_arrived();
        if (writing_ != 0) return still_writing();
    }
    tbs_status_t result = reply_loop(
        [this, &trace](const std::string& part_id) -> tbs_status_t {
            if (part_id != k_data_part) return 0;
            trace.print(4, "Start writing to file");
            int64_t length = 0;
            if (!qclient_parse_content_length(get_part_header("Content-Length"), &length)) return QCLIENT_ST_BAD_LENGTH;
            writing_ = 1;
            remaining_ = length;
            trace.print(4, "Content length = %lld (output file = %s)", static_cast<long long>(length),
                        output_file_.c_str());
            file_ = std::make_unique<std::ofstream>(output_file_, open_mode());
            if (!file_->is_open()) write_error_ = 1;
            write_arrived();
            return 0;
        },
        false, k_data_part);
    if (writing_ != 0) return still_writing();
    if (is_transfer_complete()) close_file();
    return result;
}
