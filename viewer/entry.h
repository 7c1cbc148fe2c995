// Entry of GAZER: takes the command line, returns the exit code.
#pragma once

[[nodiscard]] int gazer_main(int argc, char** argv);
