/*
 * Treats a reader bundle as a program on Linux, reading its identifier and program name from
 * Contents/Info.plist. Open starts that program with posix_spawn in a new session, with its
 * standard streams on /dev/null and no other inherited descriptors, then reaps it on a detached
 * thread. The check for whether it runs compares the program's canonical path with the exe link of
 * each process under /proc.
 */
#include "LirvexCore/platform/Workspace.h"

#include "LirvexCore/platform/Plist.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace lirvex {
namespace {

// Nothing when the Info.plist cannot be read as a dictionary or lacks the key.
std::optional<std::string> infoString(const std::filesystem::path& bundle, const std::string& key) {
    auto info = Plist::readDictionary(bundle / "Contents" / "Info.plist");
    if (!info) return std::nullopt;
    auto entry = info->find(key);
    if (entry == info->end()) return std::nullopt;
    return entry->second;
}

// The /proc exe links name resolved paths, so a bundle reached through a link still matches. A
// path that cannot be resolved, such as a missing file, is compared as given.
std::string resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return error ? path.string() : canonical.string();
}

}  // namespace

std::optional<std::string> Workspace::bundleIdentifier(const std::filesystem::path& bundle) {
    return infoString(bundle, "CFBundleIdentifier");
}

std::optional<std::filesystem::path> Workspace::executableURL(const std::filesystem::path& bundle) {
    auto name = infoString(bundle, "CFBundleExecutable");
    // The name is one file inside Contents/MacOS, never a path leading elsewhere.
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
        return std::nullopt;
    }
    return bundle / "Contents" / "MacOS" / *name;
}

std::optional<std::filesystem::path> Workspace::urlForApplication(const std::string&) {
    return std::nullopt;
}

std::optional<std::string> Workspace::open(const std::vector<std::string>& urls, const std::filesystem::path& bundle,
                                           const OpenConfiguration& configuration) {
    auto executable = executableURL(bundle);
    if (!executable) return "Info.plist 没有指明可执行文件：" + bundle.string();

    // The program's path is argv[0], then the configuration's arguments, then the URLs: arguments
    // {"--new"} and URLs {"a"} give "<program> --new a".
    std::vector<std::string> arguments{executable->string()};
    arguments.insert(arguments.end(), configuration.arguments.begin(), configuration.arguments.end());
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    // argv points into the strings of `arguments`, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The reader outlives this command: it must not hold the caller's pipes open (an agent
    // waiting for this command's output would never see its end), nor die with its terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    pid_t pid = 0;
    // argv[0] is used as the path itself, with no PATH search. posix_spawn returns its error
    // number instead of setting errno, hence strerror(status).
    int status = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (status != 0) return "无法启动 " + executable->string() + "：" + std::strerror(status);

    // Collected in the background so that a long-lived caller leaves no zombie behind.
    std::thread([pid] {
        int ignored = 0;
        // Retried only when a signal interrupts the wait; any other failure ends the thread.
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return std::nullopt;
}

bool Workspace::isRunning(const std::filesystem::path& bundle) {
    auto executable = executableURL(bundle);
    if (!executable) return false;
    std::string wanted = resolved(*executable);
    std::error_code error;
    // Error codes instead of exceptions: a failed step ends the scan with false.
    for (std::filesystem::directory_iterator entries("/proc", error), end; !error && entries != end;
         entries.increment(error)) {
        std::string name = entries->path().filename().string();
        // Only all-digit names are process folders; "self" and the rest are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entries->path() / "exe", linkError);
        // A link that cannot be read, because its process ended or is closed to this user, is
        // passed over.
        if (!linkError && target.string() == wanted) return true;
    }
    return false;
}

}  // namespace lirvex
