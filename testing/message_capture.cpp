/*
 * Points the output procedure of every message kind at one static function, which appends to a
 * string under a lock, and puts the saved procedures back in the destructor.
 */
#include "testing/message_capture.h"

namespace orvel_testing {

MessageCapture::MessageCapture() {
    // Must come before the replacement below, or the object would save its own procedure.
    imsg_get_redirect_procs(IMSG_KIND_COUNT, saved_, &saved_user_);
    imsg_output_proc_t procs[IMSG_KIND_COUNT];
    for (auto& p : procs) p = &MessageCapture::append;
    imsg_set_redirect_procs(procs, IMSG_KIND_COUNT, this);
}

MessageCapture::~MessageCapture() { imsg_set_redirect_procs(saved_, IMSG_KIND_COUNT, saved_user_); }

std::string MessageCapture::text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
}

void MessageCapture::clear() {
    std::lock_guard<std::mutex> g(mu_);
    text_.clear();
}

void MessageCapture::append(void* user, const char* text) {
    auto* self = static_cast<MessageCapture*>(user);
    std::lock_guard<std::mutex> g(self->mu_);
    self->text_ += text;
}

}  // namespace orvel_testing
