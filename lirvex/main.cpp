/*
 * Builds the environment from the arguments, starts the process, returns Entry::main's status.
 */
#include "lirvex/entry/Entry.h"

int main(int argc, char** argv) {
    auto environment = lirvex::CommandEnvironment::process(argc, argv);
    lirvex::Entry::startProcess(environment);
    return lirvex::Entry::main(environment);
}
