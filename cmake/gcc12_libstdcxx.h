// Included first in every file but the tests' that gcc 12 compiles
// (CMakeLists.txt). Once libstdc++'s string and vector copies are inlined into
// ours, gcc 12's optimiser takes their guarded lengths for unbounded ones and
// warns of overlapping or out-of-bounds copies that cannot happen: known false
// positives of that version (-Wrestrict, -Wstringop-overflow,
// -Wstringop-overread, -Warray-bounds). A warning is silenced only where it
// points into these two headers; the same warnings about our own code still
// come.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <bits/char_traits.h>
#include <bits/stl_algobase.h>
#pragma GCC diagnostic pop
