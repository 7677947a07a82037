/*
 * Hands the command line to the shell's run() and exits with its result.
 */
#include "app.h"

int main(int argc, char** argv) { return lorvane::shell::run(argc, argv); }
