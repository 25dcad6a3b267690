#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lirvex::test {

// A shell command run in its own process group, with its standard output read line by line;
// the whole group is killed and collected when the object goes.
class ChildGroup {
public:
    explicit ChildGroup(const std::string& script);
    ~ChildGroup();
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    pid_t pid() const { return pid_; }
    // The next line the command printed (the wait is bounded only against a broken build).
    std::string readLine();
    // Kills the group and collects the shell.
    void end();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffered_;
};

}  // namespace lirvex::test
