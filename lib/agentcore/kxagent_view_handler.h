// The owner of the one view the agent serves. The program's entry makes it
// for the storage location, lets it answer the start-up request on standard
// input (prepare_view) and then serve the view (run): request-thread pool,
// driver request handler, connection handler and the main event loop until
// shutdown. The start-up operation installs the view (set_view) before any
// other thread of the agent runs; every part of the agent reaches it through
// get_view.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "lib/tbs/tbs_status.h"

class KXAgent_View;

// A start-up operation ("MkView", "StartView") as the view handler runs it.
class KXAgent_Startup_Op {
public:
    virtual ~KXAgent_Startup_Op() = default;
    // The root element's name.
    virtual std::string get_request_name() = 0;
    // Runs the operation: its status, with its response document in response.
    virtual tbs_status_t process_request(std::string& response) = 0;
};

// The client requests behind the start-up request; they install these when
// the program starts.
class KXAgent_Startup_Requests {
public:
    virtual ~KXAgent_Startup_Requests() = default;
    // The operation of a request text for the storage location, or null with
    // *status set.
    virtual std::unique_ptr<KXAgent_Startup_Op> create(const std::string& text, const std::string& storage,
                                                       tbs_status_t* status) = 0;
    // The response document of a failure.
    virtual std::string error_response(tbs_status_t status, const std::string& message) = 0;
};

class KXAgent_View_Handler {
public:
    // The handler, made for location on the first call. Null for another
    // location (the first handler stays) or when no memory is left.
    static KXAgent_View_Handler* get_instance(const std::string& location);
    // Destroys the installed view (closing its database and releasing its
    // lock); the next get_instance makes a new handler.
    virtual ~KXAgent_View_Handler();
    KXAgent_View_Handler(const KXAgent_View_Handler&) = delete;
    KXAgent_View_Handler& operator=(const KXAgent_View_Handler&) = delete;

    // Installs the view, owned by the handler from now on: once, on the main
    // thread (otherwise the process ends). Null removes it without deleting
    // it (tests).
    static void set_view(KXAgent_View* view);
    // The installed view; none installed is an internal contradiction.
    static KXAgent_View* get_view();
    // The installed view, or null: for callers that answer a missing view
    // with a status of their own.
    static KXAgent_View* find_view();

    // Answers the start-up request of standard input on standard output, as
    // the stream form below.
    tbs_status_t prepare_view();
    // Reads one framed request from in, runs it and writes the framed response
    // to out: the operation's status; after a success the view's metadata is
    // read again and a failure there (KXA_ST_NO_VIEW, KXA_ST_METADATA_FORMAT,
    // ...) is what the response carries. KXA_ST_NO_VIEW when a successful
    // operation left no view; KXA_ST_INTERNAL when no start-up requests are
    // installed.
    tbs_status_t prepare_view(std::istream& in, std::ostream& out);
    // Serves the view until shutdown: 0 after an orderly one; KXA_ST_NO_OBJECT
    // when a part is missing; else the status of what failed to start.
    tbs_status_t run();

    // The mutex that serialises driver requests arriving over an RPC
    // transport: held from lock_request to unlock_request by one thread.
    static void lock_request();
    static void unlock_request();

    // Installs the start-up requests (null: none again); returns the previous.
    static KXAgent_Startup_Requests* set_startup_requests(KXAgent_Startup_Requests* requests);

    const std::string& get_storage_location() const { return location_; }

private:
    explicit KXAgent_View_Handler(const std::string& location);

    std::string location_;
};
