/*
 * main.cpp - the program `tolvane`; the command line is cli/command_table.cpp's.
 */
#include "system/host/cli/command_table.h"

int main(int argc, char **argv)
{
    return tolvane::host::cli::tolvane_main(argc, argv);
}
