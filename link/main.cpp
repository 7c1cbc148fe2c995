/*
 * Passes the command line to link_main and returns its result as the exit code.
 */
#include "link/entry.h"

int main(int argc, char** argv) { return link_main(argc, argv); }
