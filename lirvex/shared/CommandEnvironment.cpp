#include "lirvex/shared/CommandEnvironment.h"

#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/providers/ProviderPath.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <istream>
#include <streambuf>

extern char** environ;

namespace lirvex {

bool FileDescriptorChannel::tryWrite(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // A client may hand over its end of a pipe set not to block: the rest of an answer
            // goes once the reader has made room, rather than the answer ending halfway.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd_, POLLOUT, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return false;  // a closed stream loses the message; there is nowhere left to say so
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

namespace {

// Input read in blocks straight from a descriptor. The standard streams are not used: setting
// them up costs every start of the program, and each prompt of an agent waits for a hook process.
class DescriptorInputBuffer : public std::streambuf {
public:
    explicit DescriptorInputBuffer(int descriptor) : descriptor_(descriptor) {}

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        ssize_t count = 0;
        do {
            count = ::read(descriptor_, buffer_, sizeof buffer_);
        } while (count < 0 && errno == EINTR);
        if (count <= 0) return traits_type::eof();
        setg(buffer_, buffer_, buffer_ + count);
        return traits_type::to_int_type(*gptr());
    }

private:
    int descriptor_;
    char buffer_[65536];
};

// A standard descriptor the process was started without (`>&-`) is taken by /dev/null opened
// read-only. Otherwise the first file the program opens gets its number and an answer meant for
// standard output is written into that file (a database, a settings file about to replace the
// person's own); this way the write fails as one to a closed stream does, and nothing counts as
// shown.
void holdClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

}  // namespace

std::string CapturedChannel::text() const {
    std::string all;
    for (const auto& chunk : writes) all += chunk;
    return all;
}

CommandEnvironment CommandEnvironment::process(int argc, char** argv) {
    holdClosedStandardDescriptors();
    static FileDescriptorChannel standardOutput(STDOUT_FILENO);
    static FileDescriptorChannel standardError(STDERR_FILENO);

    CommandEnvironment environment;
    for (int i = 0; i < argc; ++i) environment.arguments.emplace_back(argv[i]);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment.variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    environment.inputDescriptor = STDIN_FILENO;
    environment.output = &standardOutput;
    environment.error = &standardError;
    environment.now = [] {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    };
    std::error_code error;
    environment.workingDirectory = std::filesystem::current_path(error);
    if (error) environment.workingDirectory = "/";
    environment.endsWithCommand = true;
    return environment;
}

std::istream* CommandEnvironment::inputStream() {
    if (input == nullptr && inputDescriptor >= 0) {
        // Only the process's own environment names a descriptor: one stream serves the process.
        static DescriptorInputBuffer buffer(inputDescriptor);
        static std::istream stream(&buffer);
        input = &stream;
    }
    return input;
}

std::optional<std::string> CommandEnvironment::variable(std::string_view name) const {
    auto entry = variables.find(std::string(name));
    if (entry == variables.end()) return std::nullopt;
    return entry->second;
}

std::optional<std::string> CommandEnvironment::nonEmptyVariable(std::string_view name) const {
    auto value = variable(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path CommandEnvironment::homeDirectory() const {
    if (auto home = nonEmptyVariable("HOME")) return *home;
    return PlatformPaths::homeDirectory().value_or("/");
}

std::string CommandEnvironment::expandingTilde(std::string_view path) const {
    return ProviderPath::expand(path, homeDirectory().string());
}

std::filesystem::path CommandEnvironment::absolute(const std::filesystem::path& path) const {
    if (path.is_absolute()) return path;
    return workingDirectory / path;
}

void CommandEnvironment::print(std::string_view line) const {
    std::string bytes(line);
    bytes += '\n';
    output->write(bytes);
}

void CommandEnvironment::report(std::string_view prefix, std::string_view message) const {
    std::string bytes(prefix);
    bytes += message;
    bytes += '\n';
    error->write(bytes);
}

}  // namespace lirvex
