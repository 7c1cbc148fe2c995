/*
 * Only forwards to gazer_main, whose result becomes the process exit code.
 */
#include "viewer/entry.h"

int main(int argc, char** argv) { return gazer_main(argc, argv); }
