// Entry of VeltoLink: takes the command line, returns the exit code.
#pragma once

[[nodiscard]] int link_main(int argc, char** argv);
