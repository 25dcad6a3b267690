#include "lirvex/entry/Entry.h"

int main(int argc, char** argv) {
    auto environment = lirvex::CommandEnvironment::process(argc, argv);
    return lirvex::Entry::main(environment);
}
