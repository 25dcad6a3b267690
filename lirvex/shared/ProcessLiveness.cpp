/*
 * Walks from a process up through its ancestors in the kernel's process table to find the agent
 * client that started it.
 */
#include "lirvex/shared/ProcessLiveness.h"

#include <array>
#include <cassert>
#include <string>

namespace lirvex {
namespace {

// Only ASCII letters are lowered, so the comparison uses no locale rules.
std::string lowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

bool isShell(std::string_view name) {
    static constexpr std::array<std::string_view, 5> shells{"sh", "bash", "zsh", "fish", "dash"};
    for (auto shell : shells) {
        if (name == shell) return true;
    }
    return false;
}

}  // namespace

std::optional<ProcessLiveness::Info> ProcessLiveness::info(std::int32_t pid) {
    return ProcessTable::read(pid);
}

std::optional<ProcessLiveness::Info> ProcessLiveness::clientAncestor(std::int32_t start, std::string_view prefix,
                                                                     int maxDepth) {
    assert(maxDepth >= 0);
    std::string wanted = lowercased(prefix);
    std::optional<Info> fallback;
    std::int32_t pid = start;
    for (int step = 0; step < maxDepth; ++step) {
        // Pids below 2 are never examined. With prefix "code" and ancestors zsh, node, Code, the
        // result is Code; without Code it would be node, the first process that is not a shell.
        if (pid < 2) break;
        auto process = info(pid);
        if (!process) break;
        if (lowercased(process->name).starts_with(wanted)) return process;
        if (!fallback && !isShell(process->name)) fallback = process;
        pid = process->parent;
    }
    return fallback;
}

}  // namespace lirvex
