#include "LirvexCore/platform/ProcessMemory.h"
#include "lirvex/commands/Entry.h"

int main(int argc, char** argv) {
    // Agents run this program on every prompt: its code is mapped up front rather than fault by
    // fault.
    lirvex::ProcessMemory::mapCode();
    auto environment = lirvex::CommandEnvironment::process(argc, argv);
    return lirvex::Entry::main(environment);
}
