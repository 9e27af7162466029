// kesto_agent: the view agent. One process serves the view of the storage
// location on its command line (see kxagent_startup.h).
#include "agent/kxagent_startup.h"

int main(int argc, char** argv) { return kesto_agent_main(argc, argv); }
