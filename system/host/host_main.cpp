/*
 * host_main.cpp - the program `tolvane`; the command line is host_cli.cpp's.
 */
#include "system/host/host.h"

int main(int argc, char **argv)
{
    return tolvane_main(argc, argv);
}
