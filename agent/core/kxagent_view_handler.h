// The process's one view object, installed by the main thread before any
// request is served.
#pragma once

class KXAgent_View;

class KXAgent_View_Handler {
public:
    // Installs the view (null: none again, for tests); not owned.
    static void set_view(KXAgent_View* view);
    // The installed view; none installed is an internal contradiction.
    static KXAgent_View* get_view();
    // The installed view, or null: for callers that answer a missing view
    // with a status of their own.
    static KXAgent_View* find_view();
};
