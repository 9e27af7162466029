// Test double: collects everything the message layer prints, whatever the
// kind, for as long as it lives; the procedures it replaced come back after.
#pragma once

#include <mutex>
#include <string>

#include "lib/ks/msg/imsg.h"

namespace orvel_testing {

class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    std::string text();
    void clear();

private:
    static void append(void* user, const char* text);

    std::mutex mu_;
    std::string text_;
    imsg_output_proc_t saved_[IMSG_KIND_COUNT] = {};
    void* saved_user_ = nullptr;
};

}  // namespace orvel_testing
