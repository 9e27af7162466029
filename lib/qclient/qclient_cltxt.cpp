// The cleartext fetch command.
#include "lib/qclient/qclient_cltxt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/qclient/qclient_session.h"

namespace {

const char k_cltxt_class[] = "Get_ClearText";
const char k_data_part[] = "SyncElemData";

// Bytes written between two starts of their write-back.
constexpr int64_t k_write_back_step = 8 << 20;

}  // namespace

Get_ClearText::Get_ClearText(const std::string& request_path, const std::string& output_file)
    : QClient_Abstract_Cmd(std::string(), 1), output_file_(output_file) {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cltxt_class, "ctor");
    url_ = QClient_Session::get_session()->get_server_url() + request_path;
    trace.print(4, "URL is %s", url_.c_str());
}

Get_ClearText::~Get_ClearText() { close_file(); }

tbs_status_t Get_ClearText::marshal_request(QClient_Request_Args&) { return 0; }

void Get_ClearText::open_file() {
    close_file();
    written_ = written_back_ = 0;
    // An existing empty file (the cleartext cache's temporary file) is
    // written in place: truncating it, even to the size it has, has ext4
    // start writing the whole file out when it is closed, which holds the
    // fetch up for as long.
    struct stat st {};
    const bool in_place = stat(output_file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    const int fd = open(output_file_.c_str(), O_WRONLY | O_CLOEXEC | (in_place ? 0 : O_CREAT | O_TRUNC), 0666);
    if (fd < 0) {
        write_error_ = 1;
        return;
    }
    buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
    file_ = std::make_unique<std::ostream>(buf_.get());
}

void Get_ClearText::write_arrived() {
    KXAgent_Trace trace(KXA_TRACE_QCLIENT, k_cltxt_class, "write_arrived");
    trace.print(4, "Writing to file, content len remaining = %lld", static_cast<long long>(remaining_));
    int64_t copied = get_reader().write_content(remaining_, file_.get());
    if (!file_ || file_->fail()) write_error_ = 1;
    written_ += copied;
    start_write_back();
    remaining_ -= copied;
    trace.print(4, "Actual read = %lld, content len remaining = %lld", static_cast<long long>(copied),
                static_cast<long long>(remaining_));
    if (remaining_ <= 0) {
        trace.print(4, "File read done");
        writing_ = 0;
        close_file();
    }
}

void Get_ClearText::start_write_back() {
    if (!buf_ || write_error_ != 0 || written_ - written_back_ < k_write_back_step) return;
    // The sync that follows the fetch (the bytes before the name) then finds
    // little left to write. The write-back is started, not waited for: an
    // error the kernel meets in it stays for that sync to report, where a
    // wait here would report it once, here. A failure to start it is a
    // failed write, as the kernel may have let the pages go with no error
    // left for the sync; a file that is no regular file (ESPIPE) has
    // nothing to write back.
    if (sync_file_range(buf_->fd(), written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE) != 0 &&
        errno != ESPIPE) {
        write_error_ = 1;
        return;
    }
    written_back_ = written_;
}

void Get_ClearText::close_file() {
    if (!buf_) return;
    file_->flush();
    if (file_->fail()) write_error_ = 1;
    file_.reset();
    if (buf_->close() == nullptr) write_error_ = 1;
    buf_.reset();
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
            open_file();
            write_arrived();
            return 0;
        },
        false, k_data_part);
    if (writing_ != 0) return still_writing();
    if (is_transfer_complete()) close_file();
    return result;
}
