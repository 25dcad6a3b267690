#pragma once

#include "LirvexCore/collaboration/CollabThreadStream.h"
#include "LirvexCore/foundation/RawValue.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirvex {

class CollabStore;

// Everything said about one document, as the reader shows it: each annotation thread and each
// free-standing message as a topic, with who a person's message went to, how many agent messages
// are unread and the latest disposition. Reads only; every call reads the store afresh and throws
// its error. Must not be called from work already on the store's queue.
namespace CollabDocumentTimeline {

struct Message {
    enum class Author { human, agent, system };

    std::string id;  // a ULID: identifiers sort in time order
    Author author = Author::human;
    std::optional<std::string> client;
    std::string body;
    double at = 0;
    std::optional<std::string> disposition;
    std::optional<std::string> changeRef;
    std::optional<std::string> deliveredTo;  // a person's message: the client its round reached
    std::optional<std::string> replyTo;
    std::map<std::string, std::string> noticeFacts;  // a system notice's facts

    friend bool operator==(const Message&, const Message&) = default;
};

struct Topic {
    enum class Kind { anchored, document, fromAgent };

    std::string id;  // the shared thread identifier, or a lone message's own identifier
    Kind kind = Kind::document;
    std::string lastActivityID;
    double startedAt = 0;
    double lastActivityAt = 0;
    std::vector<Message> messages;  // oldest first
    std::vector<CollabThreadStream::Fact> facts;  // anchored topics only
    std::int64_t unreadCount = 0;
    std::optional<std::string> disposition;

    bool isSettled() const { return disposition == "adopted" || disposition == "declined"; }

    friend bool operator==(const Topic&, const Topic&) = default;
};

// The document's topics, latest activity first. Agent messages after `readWatermark` (a message
// identifier; none: every one) count as unread.
std::vector<Topic> topics(const std::string& docPath, const std::optional<std::string>& readWatermark,
                          CollabStore& store);
// The unread agent messages of every topic together.
std::int64_t unreadCount(const std::string& docPath, const std::optional<std::string>& readWatermark,
                         CollabStore& store);

}  // namespace CollabDocumentTimeline

template <>
struct RawValueTable<CollabDocumentTimeline::Topic::Kind> {
    using K = CollabDocumentTimeline::Topic::Kind;
    static constexpr std::array cases{
        std::pair{K::anchored, std::string_view("anchored")},
        std::pair{K::document, std::string_view("document")},
        std::pair{K::fromAgent, std::string_view("fromAgent")},
    };
};

template <>
struct RawValueTable<CollabDocumentTimeline::Message::Author> {
    using A = CollabDocumentTimeline::Message::Author;
    static constexpr std::array cases{
        std::pair{A::human, std::string_view("human")},
        std::pair{A::agent, std::string_view("agent")},
        std::pair{A::system, std::string_view("system")},
    };
};

}  // namespace lirvex
