// Test machinery of the file library. Linked by tests and fuzz targets only;
// no program can call these.
#pragma once

// The default directory for temporary objects is chosen again at its next
// use, from TMP and TMPDIR as they are then. Call while no other thread asks
// for it.
void fileutl_forget_tmpdir_for_test();
