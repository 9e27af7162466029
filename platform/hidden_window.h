// Windows that are never shown, with the shapes of the window calls: a
// process registers a window class with its window procedure, creates a
// window of it, and one thread pumps the window's messages (GetMessageA,
// DispatchMessageA) until WM_QUIT. Linux has no window system: the windows
// and their one message queue belong to this process alone.
//
// The end of the user's session, which the window system announces to every
// window with WM_QUERYENDSESSION and WM_ENDSESSION, is the hang-up of the
// terminal here: the program's SIGHUP handler calls
// hidden_window_post_end_session.
#pragma once

#include <cstdint>

#include "platform/process.h"
#include "platform/winerror.h"

typedef struct hidden_window_t* HWND;
typedef void* HINSTANCE;
typedef void* HMENU;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uint16_t ATOM;
typedef LRESULT (*WNDPROC)(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);

enum : unsigned {
    WM_NULL = 0x0000,
    WM_DESTROY = 0x0002,
    WM_CLOSE = 0x0010,
    WM_QUERYENDSESSION = 0x0011,
    WM_QUIT = 0x0012,
    WM_ENDSESSION = 0x0016,
    WM_USER = 0x0400,
};

enum : uint32_t { WS_DISABLED = 0x08000000u };
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
// lparam of the end-of-session messages: the user logs off (not a shutdown).
constexpr LPARAM ENDSESSION_LOGOFF = static_cast<LPARAM>(0x80000000u);

struct WNDCLASSA {
    uint32_t style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    void* hIcon;
    void* hCursor;
    void* hbrBackground;
    const char* lpszMenuName;
    const char* lpszClassName;
};

struct MSG {
    HWND hwnd;
    unsigned message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
};

// The program's module (GetModuleHandleA(null)); other names: null with
// ERROR_MOD_NOT_FOUND.
HINSTANCE GetModuleHandleA(const char* name);

// Registers a class by its name (compared without regard to case): a nonzero
// atom; 0 with ERROR_CLASS_ALREADY_EXISTS, or ERROR_INVALID_PARAMETER when
// the record, its name or its procedure is missing.
ATOM RegisterClassA(const WNDCLASSA* window_class);
// Removes a class no window uses: nonzero; 0 with ERROR_CANNOT_FIND_WND_CLASS.
int UnregisterClassA(const char* class_name, HINSTANCE instance);

// A window of a registered class, owned by the calling thread: the title,
// style, position, size, parent, menu and creation data are kept by nothing.
// Null with ERROR_CANNOT_FIND_WND_CLASS for an unknown class.
HWND CreateWindowExA(uint32_t ex_style, const char* class_name, const char* title, uint32_t style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);
// Removes the window (its procedure gets WM_DESTROY first) and the messages
// queued for it: nonzero; 0 with ERROR_INVALID_WINDOW_HANDLE.
int DestroyWindow(HWND window);
int IsWindow(HWND window);

// Queues a message for the window: nonzero; 0 with ERROR_INVALID_WINDOW_HANDLE.
int PostMessageA(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);
// Runs the window's procedure and gives its result: at once on the window's
// own thread; from another thread the message is queued ahead of posted
// ones and the caller waits until the owner's pump has run it (a window
// destroyed meanwhile answers 0). 0 with ERROR_INVALID_WINDOW_HANDLE.
LRESULT SendMessageA(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);
// Queues WM_QUIT with exit_code for the calling thread's pump.
void PostQuitMessage(int exit_code);

// Waits for the next message of the calling thread's windows (window null)
// or of that one window, and of WM_QUIT: 1 with *msg filled; 0 for WM_QUIT;
// -1 with ERROR_INVALID_WINDOW_HANDLE for a window that is not the caller's.
// filter_min and filter_max must be 0 (all messages).
int GetMessageA(MSG* msg, HWND window, unsigned filter_min, unsigned filter_max);
// Runs the message's window procedure: its result, 0 for a window gone.
LRESULT DispatchMessageA(const MSG* msg);
// The default answer of a window procedure: 1 for WM_QUERYENDSESSION (the
// session may end), 0 otherwise; WM_CLOSE destroys the window.
LRESULT DefWindowProcA(HWND window, unsigned message, WPARAM wparam, LPARAM lparam);

// The window system's announcement that the session ends: posts
// WM_QUERYENDSESSION, then WM_ENDSESSION with wparam 1, to every window of
// the process. Safe on any thread except inside a window procedure's
// SendMessageA wait; the number of windows told.
int hidden_window_post_end_session();
