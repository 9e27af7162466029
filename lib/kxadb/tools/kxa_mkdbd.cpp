// Writes the view database's dictionary kesto_db.dbd and its schema file
// kesto_db_schema_version into the directory given, from the schema in code.
#include <cstdio>
#include <string>

#include "lib/kxadb/kxa_db_schema.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    std::string why;
    if (kxa_db_schema_write(argv[1], &why) != 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], why.c_str());
        return 1;
    }
    return 0;
}
