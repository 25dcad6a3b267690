/*
 * Turns what is known about an agent client into a delivery tier, maps tiers to their display
 * texts, checks whether a push URL is loopback, and works out a document's presence from its
 * sessions. The evidence overload of `tier` picks a provider form and a wake primitive. The
 * form-and-primitive overload then turns them into a tier: an offered primitive gives
 * near-realtime or realtime, and otherwise the manifest's hooks decide between turn end, next
 * prompt and pull-only. The text lookup indexes a fixed table by the tier's raw value, so its rows
 * must stay in enum order.
 */
#include "LirvexCore/collaboration/DeliveryTiers.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace lirvex {

namespace {

// The arm primitives in the order they are preferred; pushing is not arming.
constexpr std::array<WakePrimitive, 3> armPreference{WakePrimitive::processExitArm, WakePrimitive::streamArm,
                                                      WakePrimitive::pollArm};

// Returns a reference to a static empty set when the form has no entry, so callers can keep the
// reference without it dangling.
const std::set<WakePrimitive>& primitivesOf(const AgentProviderManifest& manifest, ProviderForm form) {
    static const std::set<WakePrimitive> none;
    auto found = manifest.wakePrimitives.find(form);
    return found == manifest.wakePrimitives.end() ? none : found->second;
}

// Returns the first entry of `armPreference` the form offers; for example {pollArm, streamArm}
// gives streamArm. `httpPush` is never returned because it is not an arm.
std::optional<WakePrimitive> preferredArm(const std::set<WakePrimitive>& primitives) {
    for (auto primitive : armPreference) {
        if (primitives.count(primitive)) return primitive;
    }
    return std::nullopt;
}

struct TierTexts {
    std::string_view symbol;
    std::string_view label;
    std::string_view feedback;
};

const TierTexts& textsOf(DeliveryTier tier) {
    static constexpr std::array<TierTexts, 6> texts{{
        {"×", "未接入", "已保存。还没有 AI 接入这份文档——接入后会自动送达。"},
        {"○", "等 AI 自己来取", "已送出。等 AI 主动来取，或回到终端提醒它读取批注。"},
        {"◐", "等下次开口时送达", "已送出。回到终端对 AI 说一句话（哪怕只是「继续」），这批批注会随之送达。"},
        {"●", "本回合结束前送达", "已送出。AI 在当前回合结束前会看到。"},
        {"◑", "准实时", "已送出。AI 会在下个轮询周期内收到。"},
        {"⚡", "实时送达", "已送达。AI 已被唤醒，处理中。"},
    }};
    // Rows follow the raw values 0–5, so row 3 is `turnEnd`.
    return texts[static_cast<std::size_t>(tier)];
}

// The cast to unsigned char keeps `std::tolower` defined for bytes above 127; only single bytes
// are mapped.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A decimal number from 0 to 255 written the one way it prints: no sign, no leading zero.
bool isCanonicalOctet(std::string_view part) {
    // Length 1–3 and no leading zero: "0" passes, while "01" and "1000" fail.
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    int value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The digit check rules out any sign that `from_chars` might accept.
    return error == std::errc() && end == part.data() + part.size() && value >= 0 && value <= 255 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<DeliveryTier> deliveryTier(int rawValue) {
    // Values outside 0–5 map to none instead of being cast into an enum value that does not exist.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<DeliveryTier>(rawValue);
}

DeliveryTier DeliveryTierDerivation::tier(const AgentProviderManifest& manifest, const DeliveryTierEvidence& evidence,
                                          bool armedNow) {
    // Observed evidence decides the form. Without it, cli is used unless the manifest lists forms
    // and cli is not among them; in that case the first listed form is used.
    ProviderForm form = ProviderForm::cli;
    if (evidence.form) {
        form = *evidence.form;
    } else if (!manifest.forms.empty() && !manifest.forms.count(ProviderForm::cli)) {
        form = *manifest.forms.begin();
    }
    const auto& primitives = primitivesOf(manifest, form);
    // A session that is armed right now wins over any older evidence, but only when this form
    // offers an arm primitive; otherwise the code falls through to the confirmed transport.
    if (armedNow) {
        if (auto arm = preferredArm(primitives)) return tier(manifest, form, arm);
    }
    std::optional<WakePrimitive> primitive;
    // A confirmed arm maps to the form's preferred arm. A confirmed push maps to `httpPush`, which
    // counts only if the form lists it. Anything else leaves no primitive, and the hooks decide.
    if (evidence.confirmedTransport == CollabDeliveryTransport::arm) {
        primitive = preferredArm(primitives);
    } else if (evidence.confirmedTransport == CollabDeliveryTransport::push) {
        primitive = WakePrimitive::httpPush;
    }
    return tier(manifest, form, primitive);
}

DeliveryTier DeliveryTierDerivation::tier(const AgentProviderManifest& manifest, ProviderForm form,
                                          const std::optional<WakePrimitive>& armedPrimitive) {
    // A primitive the form does not offer is ignored rather than trusted.
    if (armedPrimitive && primitivesOf(manifest, form).count(*armedPrimitive)) {
        // `pollArm` gives nearRealtime; every other offered primitive, including `httpPush`, gives
        // realtime.
        return *armedPrimitive == WakePrimitive::pollArm ? DeliveryTier::nearRealtime : DeliveryTier::realtime;
    }
    if (!manifest.hooks) return DeliveryTier::pullOnly;
    // Blocking turn end only helps when the engine does not cap the stop loss; a capped engine
    // drops to nextPrompt.
    if (manifest.hooks->canBlockTurnEnd && manifest.stopLoss != StopLossSemantics::engineCapped) {
        return DeliveryTier::turnEnd;
    }
    // Hooks that exist but cannot block turn end deliver with the person's next prompt.
    return DeliveryTier::nextPrompt;
}

std::string_view DeliveryTierPresentation::symbol(DeliveryTier tier) { return textsOf(tier).symbol; }
std::string_view DeliveryTierPresentation::label(DeliveryTier tier) { return textsOf(tier).label; }
std::string_view DeliveryTierPresentation::submitFeedback(DeliveryTier tier) { return textsOf(tier).feedback; }

// The command is appended exactly as given, after the fixed request text.
std::string DeliveryTierPresentation::summonText(std::string_view command) {
    return std::string("批注在等一位执行者。把这行命令拷贝到你平时用的 AI 终端里运行，") + "它就会接手：" +
           std::string(command);
}

// Acknowledgement takes priority over claiming, so a message that is both shows as received.
std::string_view DeliveryTierPresentation::messageStatusLabel(bool acknowledged, bool claimed) {
    if (acknowledged) return "AI 已收到";
    if (claimed) return "已送出 · 等待处理";
    return "已送出 · 等待执行者";
}

// Only the exact identifier "codex" matches. Its argv keeps the vendor-session and payload-file
// placeholders for `PushTransport` to fill.
std::optional<DirectPushSurface> DirectPushSurface::builtin(std::string_view provider) {
    if (provider != "codex") return std::nullopt;
    return command({"codex", "queue", "--thread", std::string(vendorSessionPlaceholder), "--message-file",
                    std::string(payloadFilePlaceholder)});
}

bool DirectPushSurface::isLoopback(const URL& url) {
    const std::string scheme = lowercased(url.scheme);
    if (scheme != "http" && scheme != "https") return false;
    if (!url.host) return false;
    const std::string host = lowercased(*url.host);
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    std::vector<std::string_view> parts;
    std::string_view rest = host;
    // Splits on every dot, keeping empty parts: "127.0.0.1." gives five parts and "127..0.1" has
    // an empty part, so both fail.
    for (;;) {
        const auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts.size() == 4 && parts[0] == "127" && std::all_of(parts.begin(), parts.end(), isCanonicalOctet);
}

bool Presence::Session::isPresent() const {
    // `lifecycle` is compared with the store's raw string for ended; a session with no lifecycle
    // is judged only by `alive`.
    if (lifecycle == rawValue(CollabSessionLifecycle::ended)) return false;
    return alive;
}

// Returns as soon as a present session is bound to or armed for the document. A session armed only
// in general counts just as present. With no present session, `ready` chooses between away and not
// connected.
Presence::State Presence::derive(bool ready, const std::vector<Session>& sessions) {
    bool anyPresent = false;
    for (const auto& session : sessions) {
        if (!session.isPresent()) continue;
        anyPresent = true;
        if (session.boundToDocument || session.armedForDocument) return State::workingOnDocument;
    }
    if (anyPresent) return State::connectedPresent;
    return ready ? State::connectedAway : State::notConnected;
}

}  // namespace lirvex
