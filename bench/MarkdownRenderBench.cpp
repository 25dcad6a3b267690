// `render(markdown:)` with every pass on a 1 MB and a 10 MB Markdown document, against cmark-gfm
// doing its own work on the same text with the same extensions and options. In-process ("x_cmark"):
// the library's parse and HTML render. Whole process ("x_cmark_cli"): a small program of ours that
// reads the file and prints the HTML, against the cmark-gfm command on the same file. Each
// iteration runs both sides one after the other and counts processor time, not wall time, so that
// a loaded machine disturbs both alike; the ratio is ours ÷ baseline over all iterations.
#include "LirvexCore/LirvexCore.h"
#include "bench/LibraryRender.h"

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <optional>
#include <fstream>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/BaselineProgram.h"
#include "bench/ScratchFolder.h"

extern char** environ;

namespace {

// Agent-written material: headings, paragraphs with emphasis (some in Chinese or Japanese),
// highlights, lines of screenshots and attachments inside text, resource-only paragraphs, fenced
// code in known languages, a Mermaid fence, lists, quotes and tables.
std::string makeDocument(std::size_t bytes) {
    std::string text;
    std::mt19937 random(34);
    const char* blocks[] = {
        "## Heading \xE4\xB8\xAD\xE6\x96\x87 and `code`\n\n",
        "Some *emphasis*, **strong** and `code` with a [link](https://example.com) and\nmore text on a "
        "second line, with ==a highlight== in it.\n\n",
        "*\xE4\xB8\xAD\xE6\x96\x87\xE5\xBC\xBA\xE8\xB0\x83* and *\xE3\x81\xB2\xE3\x82\x89\xE3\x81\x8C\xE3\x81\xAA* "
        "side by side.\n\n",
        "The run produced these:\n![before](shots/before.png) ![after](shots/after.png)\n[report](out/report.pdf)\n\n",
        "![one](a.png)\n![two](b.png)\n[log](build.log)\n\n",
        "> quoted *text*\n> continued `here`\n\n",
        "- item one\n  continued *line*\n- [x] done\n- [ ] open\n\n",
        "| a | b | c |\n| - | :-: | -: |\n| 1 | \xE4\xB8\xAD | x |\n| 2 | y | z |\n\n",
        "```python\ndef f(x):\n    return x + 1  # one\ns = \"a<b\" & 'c'\n```\n\n",
        "```swift\nlet x = 1 // one\nlet y = \"two\"\n```\n\n",
        "```mermaid\ngraph TD\n  A --> B\n```\n\n",
        "Plain paragraph with nothing special in it at all, just words that go on for a while to make it "
        "look like prose.\n\n",
    };
    while (text.size() < bytes) text += blocks[random() % std::size(blocks)];
    return text;
}

const std::string& document(std::int64_t megabytes) {
    static const std::string one = makeDocument(1024 * 1024);
    static const std::string ten = makeDocument(10 * 1024 * 1024);
    return megabytes == 1 ? one : ten;
}

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor time of this thread: on a machine shared with other work, wall time mostly measures
// the others.
double secondsOf(auto&& work) {
    const double start = threadSeconds();
    work();
    return threadSeconds() - start;
}

void BM_Render(benchmark::State& state) {
    const std::string& markdown = document(state.range(0));
    const lirvex::MarkdownRenderer renderer;
    double ours = 0;
    double baseline = 0;
    for (auto _ : state) {
        const double seconds = secondsOf([&] { benchmark::DoNotOptimize(renderer.render(markdown).size()); });
        baseline += secondsOf([&] { benchmark::DoNotOptimize(lirvex::bench::libraryHTML(markdown)); });
        ours += seconds;
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(markdown.size()));
    state.counters["x_cmark"] = ours / baseline;
}
BENCHMARK(BM_Render)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs a program with its output thrown away and gives the processor time it used (user and
// system); none when it could not run or failed.
std::optional<double> run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_RenderProcess(benchmark::State& state) {
    static const lirvex::bench::ScratchFolder folder("lirvex-render-bench-");
    std::filesystem::create_directories(folder.path());
    const auto file = folder.path() / (std::to_string(state.range(0)) + "mb.md");
    std::ofstream(file, std::ios::binary) << document(state.range(0));
    const std::vector<std::string> cmark{std::string(LIRVEX_CMARK_GFM_PROGRAM), "--sourcepos", "--unsafe", "-e", "table", "-e", "strikethrough",
                                         "-e", "tasklist", "-e", "autolink", "-e", "tagfilter", file.string()};
    if (!run(cmark)) {
        state.SkipWithError("the cmark-gfm command is not installed (run scripts/setup)");
        return;
    }
    double ours = 0;
    double baseline = 0;
    for (auto _ : state) {
        const auto seconds = run({LIRVEX_RENDER_MARKDOWN_FILE, file.string()});
        const auto theirs = run(cmark);
        if (!seconds || !theirs) {
            state.SkipWithError("a renderer failed");
            return;
        }
        ours += *seconds;
        baseline += *theirs;
        state.SetIterationTime(*seconds);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document(state.range(0)).size()));
    state.counters["x_cmark_cli"] = ours / baseline;
}
BENCHMARK(BM_RenderProcess)->Arg(1)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
