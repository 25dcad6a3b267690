#pragma once

// The native half of rich content: the page asks for a render of one block, the host passes the
// request here with three asynchronous operations that talk to the page (render, apply, fail). One
// request runs at a time in arrival order, results are kept in a least-recently-used cache bounded
// by entry count and size, and outcomes of cancelled or superseded requests are dropped.
//
// Everything runs on the main thread. An "asynchronous operation" takes a completion; the
// scheduler resumes on the main queue (through MainCallbackDispatcher) whenever it is called, from
// any thread, and ignores any call after the first.

#include "LirvexCore/canvas/CanvasRichContentMessage.h"
#include "LirvexCore/foundation/Result.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace lirvex {

class RichContentRenderScheduler final : public std::enable_shared_from_this<RichContentRenderScheduler> {
public:
    static constexpr std::int64_t maximumSourceBytes = 1048576;
    static constexpr std::int64_t maximumSVGBytes = 8388608;

    struct Request {
        std::string id;  // the page's block identifier
        CanvasRichContentKind kind = CanvasRichContentKind::mermaid;
        std::string source;
        bool displayMode = true;

        Request() = default;
        Request(std::string id, CanvasRichContentKind kind, std::string source, bool displayMode)
            : id(std::move(id)), kind(kind), source(std::move(source)), displayMode(displayMode) {}
        explicit Request(const CanvasRichContentRequest& request)
            : Request(request.id, request.kind, request.source, request.displayMode) {}

        CanvasRichContentRequest bridgeRequest() const { return {id, kind, source, displayMode}; }
        // Kind, library version, mode and source (never the id), hashed: 64 lower-case hex digits.
        std::string cacheKey() const;

        friend bool operator==(const Request&, const Request&) = default;
    };

    struct ViewBox {
        double minX = 0;
        double minY = 0;
        double width = 0;
        double height = 0;

        bool isValid() const;
        friend bool operator==(const ViewBox&, const ViewBox&) = default;
    };

    struct RenderResult {
        std::string html;
        std::optional<ViewBox> viewBox;
        std::optional<std::string> background;

        static RenderResult markup(std::string html) { return {std::move(html), std::nullopt, std::nullopt}; }
        friend bool operator==(const RenderResult&, const RenderResult&) = default;
    };

    struct Event {
        struct Rendered {
            std::string id;
            bool cacheHit = false;
            friend bool operator==(const Rendered&, const Rendered&) = default;
        };
        struct Cancelled {
            std::string id;
            friend bool operator==(const Cancelled&, const Cancelled&) = default;
        };
        struct Failed {
            std::string id;
            friend bool operator==(const Failed&, const Failed&) = default;
        };
        std::variant<Rendered, Cancelled, Failed> value;
        friend bool operator==(const Event&, const Event&) = default;
    };

    // Why a render threw: the task was cancelled (silent), or an error with the text shown in the
    // page and the full text written to the log.
    struct RenderError {
        bool isCancellation = false;
        std::string localizedDescription;
        std::string fullDescription;

        static RenderError cancellation() { return {true, {}, {}}; }
        static RenderError failure(std::string localized, std::string full = {}) {
            if (full.empty()) full = localized;
            return {false, std::move(localized), std::move(full)};
        }
        friend bool operator==(const RenderError&, const RenderError&) = default;
    };

    using RenderOutcome = Result<RenderResult, RenderError>;
    using RenderOperation = std::function<void(const Request&, std::function<void(RenderOutcome)>)>;
    using ApplyOperation = std::function<void(const Request&, const RenderResult&, std::function<void(bool)>)>;
    using FailOperation = std::function<void(const Request&, const std::string& message, std::function<void()>)>;

    // Bounds below 1 become 1.
    static std::shared_ptr<RichContentRenderScheduler> make(std::int64_t maximumCacheEntries,
                                                            std::int64_t maximumCacheBytes);

    void submit(Request request, RenderOperation render, ApplyOperation apply, FailOperation fail);
    void cancel(const std::string& id);
    void cancelAll();
    void removeAllCachedResults();
    // Calls `done` once no worker is left (at once when idle), waiting for work submitted meanwhile.
    void waitUntilIdle(std::function<void()> done);

    // Called synchronously on the main thread with each event, after its log line.
    std::function<void(const Event&)> onEvent;

    std::int64_t maximumCacheEntries() const { return maximumCacheEntries_; }
    std::int64_t maximumCacheBytes() const { return maximumCacheBytes_; }
    std::int64_t cachedBytes() const { return cachedBytes_; }
    // Cache keys, least recently used first.
    const std::vector<std::string>& cacheOrder() const { return cacheOrder_; }
    bool isDraining() const { return workerStarted_; }

private:
    struct Work {
        std::uint64_t generation = 0;
        Request request;
        RenderOperation render;
        ApplyOperation apply;
        FailOperation fail;
    };

    RichContentRenderScheduler(std::int64_t maximumCacheEntries, std::int64_t maximumCacheBytes);

    void startWorkerIfNeeded();
    void drainNext();
    void finishWork();
    void examineRendered(RenderOutcome outcome, bool fromCache, const std::string& key);
    // True when the active work is still this generation's and was not cancelled; consumes the mark.
    bool isCurrent(std::uint64_t generation);
    std::optional<RenderResult> lookup(const std::string& key);
    void store(const std::string& key, const RenderResult& result);
    void report(const Event& event);
    // Wraps a continuation so it runs once, on the main queue, with the scheduler kept alive.
    template <class... Args, class Next>
    std::function<void(Args...)> resumption(Next next);

    std::int64_t maximumCacheEntries_;
    std::int64_t maximumCacheBytes_;
    std::map<std::string, RenderResult> cache_;
    std::map<std::string, std::int64_t> cacheSizes_;
    std::int64_t cachedBytes_ = 0;
    std::vector<std::string> cacheOrder_;
    std::deque<Work> pending_;
    std::optional<Work> active_;
    std::set<std::uint64_t> cancelledGenerations_;
    bool workerStarted_ = false;
    std::uint64_t nextGeneration_ = 0;
    std::vector<std::function<void()>> idleWaiters_;
};

}  // namespace lirvex
