/*
 * Passes the arguments to the shell's run, whose result becomes the exit code.
 */
#include "shell/setup.h"

int main(int argc, char **argv)
{
    return velok::shell::run(argc, argv);
}
