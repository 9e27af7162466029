// The one start of Xerces-C++ in the process. The library's own counting of
// Initialize and Terminate is not thread-safe, so the parser and the builder
// both come through here; termination never happens, as a pool thread may be
// parsing while another finishes.
#include <atomic>
#include <mutex>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "lib/xml/tv_xml_int.h"

bool tv_xml_initialize() {
    static std::once_flag once;
    static std::atomic<bool> started{false};
    std::call_once(once, [] {
        try {
            xercesc::XMLPlatformUtils::Initialize();
            started.store(true, std::memory_order_release);
        } catch (const xercesc::XMLException&) {
        } catch (const xercesc::OutOfMemoryException&) {}
    });
    return started.load(std::memory_order_acquire);
}
