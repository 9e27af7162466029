// recdb_check <dictionary> <database directory>
#include "lib/dbengine/dbe_check.h"

int main(int argc, char** argv) { return dbe_check_main(argc, argv); }
