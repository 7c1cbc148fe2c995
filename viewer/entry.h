// Entry of GAZER: takes the command line, returns the exit code.
#pragma once

int gazer_main(int argc, char** argv);
