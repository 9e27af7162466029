// The name space's message table and version line.
#include "lib/ns/cache/ns_msg.h"

#include "lib/ks/msg/imsg.h"

namespace {

// One message a line, its index beside it.
// clang-format off
const char* const k_texts[] = {
    "Unexpected mtype(%ld) for object %s\n",  // 0
    "Unexpected vob event on %s, vob op %ld, mtype %ld, evkind %ld\n",  // 1
    "Unexpected refkind(%ld) on %s-'%s/%s' rule(%ld)\n",  // 2
    "Cover object %s for 0x%lx not found in VOB: %s\n",  // 3
    "Trouble fetching cover object for %s name %s: %s\n",  // 4
    "Opening VOB %s:%s %s\n",  // 5
    "Directory %s has no parents\n",  // 6
    "Lookup of %s in %s': %s\n",  // 7
    "Cm %s->%s rule %ld, from view\n",  // 8
    "Cm %s->%s rule %ld, from vob to ver 0x%lx\n",  // 9
    "Cm %s->%s rule %ld, return name not found\n",  // 10
    "Cm %s->%s rule %ld, return error\n",  // 11
    "Lookup %s->%s rule %ld, from view to ver 0x%lx\n",  // 12
    "Lookup %s->%s rule %ld, not found\n",  // 13
    "change event op(%ld) on obj(0x%lx) mtype(%ld) elem(0x%lx) aux(0x%lx) evkind %ld\n",  // 14
    "Flushing directory %s\n",  // 15
    "Flushing names to elem %s\n",  // 16
    "cached %s->%s state %lx rule %ld session %lx to 0x%lx\n",  // 17
    "cached %s->%s, state %lx rule %ld, session %lx to not found\n",  // 18
    "Lookup parent of %s not found\n",  // 19
    "Flushing obj %s\n",  // 20
    "Flushing obj by oid %s\n",  // 21
    "VIEW_ABO %s became VIEW_DO\n",  // 22
    "view_invalidate vob '%s'\n",  // 23
    "view_invalidate view\n",  // 24
    "view_invalidate vob '%s' dir '%s' leaf '%s'\n",  // 25
    "view_invalidate vob '%s' object '%s'\n",  // 26
    "view_invalidate vob '%s' rolemap '%s'\n",  // 27
    "view_invalidate vob '%s' policy '%s'\n",  // 28
    "Returning ESTALE for object %s\n",  // 29
    "view_cm_gpath of %s: %s\n",  // 30
    "Unable to open vob '%s': %s\n",  // 31
    "Uncheckout of %s->%s\n",  // 32
    "Checkout of %s->%s\n",  // 33
    "Vob stale 0x%lx: Purging %s in %s!\n",  // 34
    "Vob stale %s: Flushing\n",  // 35
    "Vob stale 0x%lx: Creating white-out record of %s in %s\n",  // 36
    "VOB %s moved from %s:%s\n",  // 37
    "Reloading view cache; expect temporary delays accessing objects in VOB \"%s\".\n",  // 38
    "vob %s time is skewed by %ld seconds\n",  // 39
    "VOB \"%s\" has been reformatted; please exit and re-enter\nany views that reference it.  (Generation number changed from %ld to %ld.)\n",  // 40
    "Unexpected error in VOB \"%s\" op %s:%s\nSee %s on host %s\n",  // 41
    "Unexpected error in VOB \"%s\" op %s (%s):%s\nSee %s on host %s\n",  // 42
    "Unable to construct cleartext for object in VOB \"%s\": %s\n",  // 43
    "Unable to get cleartext name for object \"%s\" in VOB \"%s\": %s\n",  // 44
    "Unable to construct cleartext for object \"%s\" in VOB \"%s\": %s\n",  // 45
    "Unable to malloc storage.\n",  // 46
    "this eval took      : %10d us \n",  // 47
    "total lookup took   : %10d us \n",  // 48
    "updated LVUT mtype: %d  otype: %d  vob: %s from %d\n",  // 49
    "updated LVUT vob %s from %d\n",  // 50
    "Failure freeing entry in hash table.\n",  // 51
    "Failure adding entry to hash table.\n",  // 52
    "Unable to locate object from fhandle (elem %d obj %d vob %s)\n",  // 53
    "Unable to copy version cltxt \"%s\" to view-private file \"%s\": %s\n",  // 54
    "Unable to create view private file \"%s\": %s\n",  // 55
    "Can't get cltxt path for ver oid %s in vob %s: %s\n",  // 56
    "Can't lookup checkout ver oid %s in vob %s\n",  // 57
    "Stale or invalid VOB UUID found in local database object entry: Unable to find registered VOB with UUID %s: %s\n",  // 58
    "Stale or invalid element OID found in local database object entry: Unable to lookup/find element with OID %s in VOB %s\n",  // 59
    "Unable to find any loaded version of element oid %s in VOB %s: %s\n",  // 60
    "Unable to find cache object for loaded version of element oid %s in VOB %s: %s\n",  // 61
    "Unable to construct full path for loaded version of element oid %s in VOB %s: %s\n",  // 62
};
// clang-format on

// Message numbers 1 to 63.
constexpr auto k_numbers = [] {
    // The array sits in a struct because a function, and so this lambda, cannot return a bare
    // array by value. The empty braces after out zero every element first, so the object is fully
    // initialized before the loop writes to it during constant evaluation.
    struct numbers {
        // One number for each entry of k_texts, whose indexes run from 0 to 62. A text added at
        // the end needs this size and the loop bound below raised together with it.
        int16_t n[63];
    } out{};
    // A message's number is its index plus one, so no message has number 0: index 0 gets 1, index
    // 30 gets 31 and index 62 gets 63. The sum is computed as int, hence the cast back to the
    // 16-bit element type.
    for (int16_t i = 0; i < 63; ++i) out.n[i] = static_cast<int16_t>(i + 1);
    // The lambda is called on the spot and its result initializes a constexpr object at namespace
    // scope, so the numbers are ready before any code runs and the array lives as long as the
    // program.
    return out;
}();

// These three strings go only to the version line printed by the banner function below. They are
// fixed text, so a rebuild does not change them.
const char k_lib_name[] = "libkesto_agent_ns";
const char k_lib_version[] = "8.0.1.8";
const char k_lib_date[] = "Fri Oct 13 22:37:04 2017";

}  // namespace

// Texts and numbers are matched by position, so inserting or reordering a text shifts the numbers
// of those after it, and callers select a message by number. The definition stands outside the
// unnamed namespace because other sources, such as the path lookup, call _ns_ns_msg_table_adr to
// hand the table to imsg_print.
IMSG_DEFINE_TABLE(_ns_ns_msg_table_adr, "ns_lib", "view", 48, k_texts, k_numbers.n)

void libkesto_agent_ns_print_banner() { imsg_print_version_line(k_lib_name, k_lib_version, k_lib_date); }
