// The hidden-window stand-in: classes and windows, the pump on the owning
// thread, messages posted and sent from other threads, WM_QUIT, and the
// end-of-session announcement.
#include "platform/hidden_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Filled by record_proc without a lock. The tests read them after the pump has ended, and SetUp
// empties them before each test.
std::vector<unsigned> g_seen;
std::vector<WPARAM> g_wparams;

// Records each message first, then answers. WM_USER + 1 returns twice its wparam, so a sender can
// tell a real answer from a default 0, and WM_ENDSESSION posts quit code 7, which ends the pump of
// the thread running it.
LRESULT record_proc(HWND window, unsigned message, WPARAM wparam, LPARAM lparam) {
    g_seen.push_back(message);
    g_wparams.push_back(wparam);
    if (message == WM_USER + 1) return static_cast<LRESULT>(wparam) * 2;
    if (message == WM_ENDSESSION) PostQuitMessage(7);
    return DefWindowProcA(window, message, wparam, lparam);
}

// Registers one class around each test and runs its windows through record_proc, so a test posts
// or sends, calls pump, and then compares what was recorded.
class HiddenWindow : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.clear();
        g_wparams.clear();
        WNDCLASSA wc{};
        wc.lpfnWndProc = record_proc;
        wc.lpszClassName = "hw_test_class";
        wc.hInstance = GetModuleHandleA(nullptr);
        ASSERT_NE(0, RegisterClassA(&wc));
    }
    // A class with a window left cannot be unregistered, so tests destroy their windows before
    // they end.
    void TearDown() override { UnregisterClassA("hw_test_class", nullptr); }

    // Pumps until WM_QUIT: GetMessageA's last result and the quit code.
    static std::pair<int, WPARAM> pump(HWND window) {
        // GetMessageA returns 0 for WM_QUIT, whose wParam is the quit code, and -1 on an error;
        // both end the loop, so callers check the first value before they trust the second.
        MSG msg{};
        int got;
        while ((got = GetMessageA(&msg, window, 0, 0)) > 0) DispatchMessageA(&msg);
        return {got, msg.wParam};
    }
};

TEST_F(HiddenWindow, ClassesAreRegisteredOnceByNameWithoutRegardToCase) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = record_proc;
    wc.lpszClassName = "HW_TEST_CLASS";
    EXPECT_EQ(0, RegisterClassA(&wc));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS), GetLastError());
    // A class without a window procedure is refused even though its name is free.
    wc.lpfnWndProc = nullptr;
    wc.lpszClassName = "other";
    EXPECT_EQ(0, RegisterClassA(&wc));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(nullptr, CreateWindowExA(0, "missing", nullptr, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                       CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS), GetLastError());
    EXPECT_EQ(nullptr, GetModuleHandleA("other.dll"));
}

TEST_F(HiddenWindow, PostedMessagesArriveInOrderAndQuitEndsThePump) {
    HWND w = CreateWindowExA(0, "hw_test_class", nullptr, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(1, IsWindow(w));
    ASSERT_EQ(1, PostMessageA(w, WM_USER + 2, 1, 0));
    ASSERT_EQ(1, PostMessageA(w, WM_USER + 3, 2, 0));
    PostQuitMessage(5);
    auto [got, code] = pump(w);
    EXPECT_EQ(0, got);
    EXPECT_EQ(5u, code);
    // An exact match, so a message delivered to record_proc during creation would also fail it.
    EXPECT_EQ((std::vector<unsigned>{WM_USER + 2, WM_USER + 3}), g_seen);
    EXPECT_EQ(1, DestroyWindow(w));
    EXPECT_EQ(WM_DESTROY, g_seen.back());
    EXPECT_EQ(0, IsWindow(w));
    EXPECT_EQ(0, PostMessageA(w, WM_USER, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
    EXPECT_EQ(0, DestroyWindow(w));
}

TEST_F(HiddenWindow, ASendFromAnotherThreadIsAnsweredByTheOwnersPump) {
    HWND w = CreateWindowExA(0, "hw_test_class", nullptr, WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(42, SendMessageA(w, WM_USER + 1, 21, 0));  // own thread: at once
    std::atomic<LRESULT> answer{0};
    // The send blocks until the main thread's pump has run record_proc. WM_ENDSESSION is posted
    // after the answer is stored, so the pump cannot quit before the send is finished.
    std::thread sender([&] {
        answer = SendMessageA(w, WM_USER + 1, 5, 0);
        PostMessageA(w, WM_ENDSESSION, 1, 0);
    });
    auto [got, code] = pump(w);
    sender.join();
    EXPECT_EQ(0, got);
    EXPECT_EQ(7u, code);
    EXPECT_EQ(10, answer.load());
    DestroyWindow(w);
}

TEST_F(HiddenWindow, TheEndOfTheSessionReachesEveryWindowQueryFirst) {
    HWND w = CreateWindowExA(0, "hw_test_class", nullptr, WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, w);
    // The call returns 1 here with one window open, and 0 at the end of the test with none.
    std::thread announcer([] { EXPECT_EQ(1, hidden_window_post_end_session()); });
    // A null window takes messages for every window of this thread.
    auto [got, code] = pump(nullptr);
    announcer.join();
    EXPECT_EQ(0, got);
    EXPECT_EQ((std::vector<unsigned>{WM_QUERYENDSESSION, WM_ENDSESSION}), g_seen);
    EXPECT_EQ(1u, g_wparams.back());
    // The default procedure agrees to the end of the session, which is why WM_ENDSESSION follows
    // with wparam 1.
    EXPECT_EQ(1, DefWindowProcA(w, WM_QUERYENDSESSION, 0, 0));
    EXPECT_EQ(0, UnregisterClassA("hw_test_class", nullptr));  // a window still uses it
    EXPECT_EQ(static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS), GetLastError());
    DestroyWindow(w);
    EXPECT_EQ(0, hidden_window_post_end_session());
}

TEST_F(HiddenWindow, AnotherThreadsWindowCannotBePumped) {
    HWND w = nullptr;
    std::thread maker([&] {
        w = CreateWindowExA(0, "hw_test_class", nullptr, WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    });
    // The thread has ended before the handle is used, so w is read without a race.
    maker.join();
    ASSERT_NE(nullptr, w);
    MSG msg{};
    // The result is -1, not 0, so a caller can tell this failure from WM_QUIT.
    EXPECT_EQ(-1, GetMessageA(&msg, w, 0, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE), GetLastError());
    DestroyWindow(w);
}

}  // namespace
