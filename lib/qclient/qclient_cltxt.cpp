// The cleartext fetch command.
#include "lib/qclient/qclient_cltxt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "lib/agentcore/kxagent_trace.h"
#include "lib/ks/thread/tvthread.h"
#include "lib/qclient/qclient_cltxt_test_slots.h"
#include "lib/qclient/qclient_session.h"

namespace {

const char k_cltxt_class[] = "Get_ClearText";
const char k_data_part[] = "SyncElemData";

// Bytes written between two starts of their write-back.
constexpr int64_t k_write_back_step = 8 << 20;

// Bytes written between two syncs beside the writer.
constexpr int64_t k_cltxt_sync_step = 16 << 20;

// The step, or the one a test set in its slot.
int64_t cltxt_step(int64_t step, const std::atomic<int64_t>& slot) {
    const int64_t set = slot.load(std::memory_order_relaxed);
    return set > 0 ? set : step;
}

// Whether sync_file_range failed with error having started nothing because
// the system does not offer it here: the kernel has no such call (ENOSYS), a
// sandbox's filter refused it (EPERM, EOPNOTSUPP: the kernel gives neither),
// it takes no such arguments (EINVAL: the fetch gives valid ones), or the
// file has no write-back (ESPIPE). Any other error (EIO, ENOSPC, EDQUOT,
// ENOMEM...) may come with pages that the kernel let go, with no error left
// for a later sync to report.
bool write_back_not_offered(int error) {
    return error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == EINVAL || error == ESPIPE;
}

// Whether fdatasync failed with error because the file has no sync here: its
// file system has none (EINVAL, EROFS) or the call is not offered (ENOSYS).
// A file system that has one may fail it with any error, EPERM included (a
// FUSE file system passes on its own).
bool sync_not_offered(int error) { return error == ENOSYS || error == EINVAL || error == EROFS; }

}  // namespace

constinit std::atomic<int64_t> qclient_cltxt_test_slots::sync_step{0};
constinit std::atomic<int64_t> qclient_cltxt_test_slots::write_back_step{0};

// The thread that syncs the output file while the fetch writes on. The sync
// after the fetch pays for the device's cache flush of every byte written
// since the last one, even when the write-back has put them all on the
// device: a sync here, every step, has that flush happen while the rest
// arrives. A sync's error is reported to this description alone (the sync
// after the fetch opens the file anew and would not see it), so it fails the
// fetch; where the file has no sync, the syncs beside the writer end and the
// sync after the fetch is the only one (and fails the same way where the
// file system has none).
class Get_ClearText::Syncer {
public:
    // Starts the thread on fd, which must stay open until stop returns; null
    // when no thread could be made (the sync after the fetch then does it all).
    static std::unique_ptr<Syncer> start(int fd) {
        std::unique_ptr<Syncer> syncer(new Syncer(fd));
        if (tvthread_create(&syncer->thread_, nullptr, &Syncer::run, syncer.get()) != 0) return nullptr;
        syncer->running_ = true;
        return syncer;
    }
    ~Syncer() { stop(); }

    // Asks for a sync of what was written: one asked while another is under
    // way runs after it, and asks made meanwhile are one.
    void ask() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            asked_ = true;
        }
        wake_.notify_one();
    }
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // The first sync found that the file has none here: the thread ended.
    bool not_offered() const { return not_offered_.load(std::memory_order_acquire); }
    // Waits for the sync under way, drops one only asked for (the sync after
    // the fetch covers it) and ends the thread: true when no sync failed.
    bool stop() {
        if (!running_) return !failed();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        tvthread_join(thread_, nullptr);
        running_ = false;
        return !failed();
    }

private:
    explicit Syncer(int fd) : fd_(fd) {}

    static void* run(void* arg) {
        auto* self = static_cast<Syncer*>(arg);
        std::unique_lock<std::mutex> hold(self->mutex_);
        for (;;) {
            self->wake_.wait(hold, [self] { return self->asked_ || self->stopping_; });
            if (self->stopping_) return nullptr;
            self->asked_ = false;
            hold.unlock();
            const bool synced = fdatasync(self->fd_) == 0;
            const int error = errno;
            hold.lock();
            if (!synced) {
                // Once a sync worked the file has them: a failure is its own.
                const bool none = !self->synced_once_ && sync_not_offered(error);
                (none ? self->not_offered_ : self->failed_).store(true, std::memory_order_release);
                return nullptr;
            }
            self->synced_once_ = true;
        }
    }

    const int fd_;
    tvthread_t thread_{};
    bool running_ = false;  // the thread was made and is not joined yet
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;
    bool stopping_ = false;
    bool synced_once_ = false;  // the thread's own
    std::atomic<bool> failed_{false};
    std::atomic<bool> not_offered_{false};
};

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
    written_ = written_back_ = synced_ = 0;
    write_back_ = true;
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
    // A pipe or a device has nothing to sync.
    sync_beside_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
    sync_behind();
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
    if (!buf_ || !write_back_ || write_error_ != 0 ||
        written_ - written_back_ < cltxt_step(k_write_back_step, qclient_cltxt_test_slots::write_back_step))
        return;
    // The sync that follows the fetch (the bytes before the name) then finds
    // little left to write. The write-back is started, not waited for: an
    // error the kernel meets in it stays for a sync to report (the syncer's
    // or that one), where a wait here would report it once, here. A failure
    // to start it is a failed write, as the kernel may have let the pages go
    // with no error left for the sync, unless the system does not offer it
    // for the file: then none is started again, and the sync that follows
    // the fetch writes every byte. Once one was started, every failure is a
    // failed write.
    if (sync_file_range(buf_->fd(), written_back_, written_ - written_back_, SYNC_FILE_RANGE_WRITE) != 0) {
        if (written_back_ == 0 && write_back_not_offered(errno)) {
            write_back_ = false;
        } else {
            write_error_ = 1;
        }
        return;
    }
    written_back_ = written_;
}

void Get_ClearText::sync_behind() {
    if (syncer_ && syncer_->failed()) write_error_ = 1;
    if (syncer_ && syncer_->not_offered()) sync_beside_ = false;
    if (!sync_beside_ || write_error_ != 0 ||
        written_ - synced_ < cltxt_step(k_cltxt_sync_step, qclient_cltxt_test_slots::sync_step))
        return;
    synced_ = written_;
    // Started by the first step only: the many small fetches of an update
    // start no thread.
    if (!syncer_) syncer_ = Syncer::start(buf_->fd());
    if (!syncer_) {
        sync_beside_ = false;
        return;
    }
    syncer_->ask();
}

void Get_ClearText::close_file() {
    if (!buf_) return;
    // Joined before the descriptor it syncs is closed.
    if (syncer_ && !syncer_->stop()) write_error_ = 1;
    syncer_.reset();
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
