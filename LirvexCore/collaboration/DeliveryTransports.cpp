/*
 * Hands a recorded round to an agent client. `HookQueueTransport` reports awaiting receipt at once
 * and leaves pickup to the client's hooks. `PushTransport::deliver` looks up the provider's push
 * surface and encodes the wake payload. For a loopback endpoint it fills the URL placeholders,
 * checks the host and posts the payload. For a command it writes the payload to a private
 * temporary file, fills the argv placeholders, runs the command and removes the file when the
 * command ends. Every outcome reaches the completion. `childProcessRunner` and `loopbackPoster`
 * adapt `ChildProcess` and `LoopbackHTTP` to the `RunCommand` and `Post` shapes.
 */
#include "LirvexCore/collaboration/DeliveryTransports.h"

#include "LirvexCore/collaboration/CollabProtocol.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/foundation/ULID.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/PrivateTemporaryFile.h"

#include <chrono>
#include <cstring>
#include <memory>

namespace lirvex {
namespace {

// The search resumes after the inserted value, so a value that contains the placeholder is not
// expanded again and the loop ends.
void replaceAll(std::string& text, std::string_view placeholder, std::string_view value) {
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
}

// The first `count` characters (extended grapheme clusters) of a text.
std::string prefixCharacters(std::string_view text, std::size_t count) {
    // `boundaries[count]` is the UTF-16 offset where the count-th cluster ends, so the cut never
    // splits a cluster. A text of at most `count` clusters comes back whole.
    std::u16string wide = Unicode::toUTF16(text);
    auto boundaries = Unicode::graphemeBoundaries(wide);
    if (boundaries.size() <= count + 1) return Unicode::toUTF8(wide);
    return Unicode::toUTF8(std::u16string_view(wide).substr(0, boundaries[count]));
}

double systemNow() {
    using namespace std::chrono;
    // Seconds since the epoch as a double, which `deliver` turns into a ULID for payload file
    // names.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void HookQueueTransport::deliver(const DeliveryEnvelope&, const DeliveryTarget&, Completion completion) const {
    // The envelope and target are ignored, because the round already sits in the store for the
    // hooks to read.
    completion(DeliveryAttemptOutcome::awaitingReceipt());
}

// The directory and clock default to the system's; they are public members, so a host can replace
// them after construction.
PushTransport::PushTransport(Surface surface, VendorSessionID vendorSessionID, RunCommand runCommand, Post post)
    : surface(std::move(surface)),
      vendorSessionID(std::move(vendorSessionID)),
      runCommand(std::move(runCommand)),
      post(std::move(post)),
      temporaryDirectory([] { return PlatformPaths::temporaryDirectory(); }),
      now(systemNow) {}

nlohmann::json PushTransport::payload(const DeliveryEnvelope& envelope) {
    // A reply carries only the first annotation, the envelope's fence or a default one, and its
    // context copied into a JSON array. A reply with no annotations gives an empty object.
    if (const std::string* body = envelope.replyBody()) {
        if (envelope.annotations.empty()) return nlohmann::json::object();
        nlohmann::json context = nlohmann::json::array();
        for (const auto& item : envelope.context) context.push_back(item);
        return CollabProtocol::renderReplyWakePayload(envelope.annotations.front(), *body, envelope.taskID,
                                                      envelope.roundID, envelope.roundSeq,
                                                      envelope.fence.value_or(CollabDataFence()), context,
                                                      std::nullopt, envelope.readGrantToken);
    }
    // The renderer makes a fresh fence of its own for every payload.
    return CollabProtocol::renderWakePayload(envelope.annotations, envelope.taskID, envelope.roundID,
                                             envelope.roundSeq, std::nullopt, std::nullopt, std::nullopt,
                                             envelope.readGrantToken, envelope.requiresClaim);
}

void PushTransport::deliver(const DeliveryEnvelope& envelope, const DeliveryTarget& target,
                            Completion completion) const {
    // A missing provider, a missing surface lookup, or a provider without a surface all count as
    // unavailable rather than failed.
    if (!target.provider) return completion(DeliveryAttemptOutcome::unavailable());
    std::optional<DirectPushSurface> found = surface ? surface(*target.provider) : std::nullopt;
    if (!found) return completion(DeliveryAttemptOutcome::unavailable());

    std::string json;
    try {
        // A round without annotations has no payload; the dispatcher never sends one.
        if (!envelope.replyBody() && envelope.annotations.empty()) throw std::invalid_argument("empty round");
        json = JSONWriter::write(payload(envelope));
    } catch (const std::exception&) {
        return completion(DeliveryAttemptOutcome::failed("载荷编码失败"));
    }

    // The placeholders are filled in the raw URL text before parsing. A missing session or vendor
    // mapping becomes an empty string, and the payload-file placeholder is not filled here.
    if (const auto* http = std::get_if<DirectPushSurface::LoopbackHTTP>(&found->value)) {
        std::string text = http->url;
        std::optional<std::string> vendor;
        if (target.sessionID && vendorSessionID) vendor = vendorSessionID(*target.sessionID);
        replaceAll(text, DirectPushSurface::sessionPlaceholder, target.sessionID.value_or(""));
        replaceAll(text, DirectPushSurface::vendorSessionPlaceholder, vendor.value_or(""));
        auto url = URL::parse(text);
        if (!url) return completion(DeliveryAttemptOutcome::failed("直推 URL 无效"));
        // The check runs after substitution, so substituted ids cannot point the post at a host
        // outside this machine.
        if (!DirectPushSurface::isLoopback(*url)) {
            return completion(DeliveryAttemptOutcome::failed("直推只允许回环端点：" + url->host.value_or("")));
        }
        // Any 2xx status confirms; no status means unreachable; any other status, such as 404,
        // fails with the code in the text. The completion is captured by value because the post
        // may finish later.
        post(*url, std::vector<std::uint8_t>(json.begin(), json.end()), [completion](std::optional<int> status) {
            if (!status) return completion(DeliveryAttemptOutcome::failed("直推端点不可达"));
            if (*status >= 200 && *status <= 299) return completion(DeliveryAttemptOutcome::confirmed());
            completion(DeliveryAttemptOutcome::failed("直推端点应答 " + std::to_string(*status)));
        });
        return;
    }

    const auto& command = std::get<DirectPushSurface::Command>(found->value);
    // Unlike the HTTP branch, the vendor id falls back to the session id itself when there is no
    // mapper or the mapper returns none.
    if (!target.sessionID) return completion(DeliveryAttemptOutcome::failed("直推命令需要目标会话"));
    const std::string& session = *target.sessionID;
    std::string vendor = session;
    if (vendorSessionID) {
        if (auto mapped = vendorSessionID(session)) vendor = *mapped;
    }

    // The name is made from a ULID of `now()`. `create` returns either the file or an error
    // string.
    auto written = PrivateTemporaryFile::create(temporaryDirectory(), "lirvex-push-",
                                                "lirvex-push-" + ULID(now()).string() + ".json", json);
    if (auto* error = std::get_if<std::string>(&written)) {
        return completion(DeliveryAttemptOutcome::failed("载荷落盘失败：" + *error));
    }
    // Shared ownership keeps the file alive until the command's completion removes it.
    auto file = std::make_shared<PrivateTemporaryFile>(std::get<PrivateTemporaryFile>(std::move(written)));

    // Substituted element by element, so a value stays inside the one argument it replaced.
    std::vector<std::string> arguments;
    arguments.reserve(command.argv.size());
    // Each argument is copied, and its placeholders are replaced in this order: vendor session,
    // then session, then payload file.
    for (std::string argument : command.argv) {
        replaceAll(argument, DirectPushSurface::vendorSessionPlaceholder, vendor);
        replaceAll(argument, DirectPushSurface::sessionPlaceholder, session);
        replaceAll(argument, DirectPushSurface::payloadFilePlaceholder, file->path().string());
        arguments.push_back(std::move(argument));
    }
    // The file is removed before the outcome is reported. Exit status 0 confirms; any other status
    // fails with the status and at most `failureOutputCharacters` clusters of output.
    runCommand(std::move(arguments), [completion, file](CommandResult result) {
        file->remove();
        if (result.status == 0) return completion(DeliveryAttemptOutcome::confirmed());
        completion(DeliveryAttemptOutcome::failed("直推命令退出 " + std::to_string(result.status) + "：" +
                                                  prefixCharacters(result.output, failureOutputCharacters)));
    });
}

PushTransport::RunCommand PushTransport::childProcessRunner(std::chrono::milliseconds timeLimit,
                                                           std::size_t outputLimit) {
    return [timeLimit, outputLimit](std::vector<std::string> arguments, std::function<void(CommandResult)> completion) {
        // The program name is taken before `arguments` is moved, so it can appear in a start-error
        // text; empty arguments give an empty name.
        const std::string program = arguments.empty() ? std::string() : arguments.front();
        ChildProcess::Options options{.arguments = std::move(arguments),
                                      .environmentOverrides = {},
                                      .output = ChildProcess::Output::combined,
                                      .timeLimit = timeLimit,
                                      .outputLimit = outputLimit,
                                      .searchPath = true,
                                      .input = ChildProcess::Input::none};
        ChildProcess::runAsync(std::move(options), [program, completion = std::move(completion)](
                                                       ChildProcess::Outcome outcome) {
            if (!outcome.started()) {
                // A process that never started reports status 127 and the system's text for the
                // start error.
                completion({127, program + ": " + std::strerror(outcome.startError)});
                return;
            }
            completion({outcome.status, std::move(outcome.output)});
        });
    };
}

PushTransport::Post PushTransport::loopbackPoster(LoopbackHTTP::Options options) {
    return [options](const URL& url, std::vector<std::uint8_t> body,
                     std::function<void(std::optional<int>)> completion) {
        // The URL is serialized back to a string, while the body and completion pass through
        // unchanged.
        LoopbackHTTP::postAsync(url.string(), std::move(body), options, std::move(completion));
    };
}

}  // namespace lirvex
