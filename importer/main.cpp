/*
 * Runs import_main and exits with its result, which is 1, not 0, after a finished run.
 */
#include "importer/entry.h"

int main(int argc, char** argv) { return import_main(argc, argv); }
