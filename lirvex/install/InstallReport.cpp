/*
 * Builds, merges, stores and prints the install report, which holds one line per client plus
 * overall readiness. Decoding is strict: a missing key or a wrong type makes the whole report
 * unreadable, and `merged` then starts a fresh report instead of reusing damaged data. When the
 * stored report reads well, `merged` keeps the stored lines of clients that this run did not
 * touch. Both `make` and `merged` lead to `updateReady`, which derives the overall flags from the
 * client lines.
 */
#include "lirvex/install/InstallReport.h"

#include "lirvex/shared/HookInstallPath.h"

#include "LirvexCore/foundation/ISO8601.h"
#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/JSONReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace lirvex {
namespace {

using Json = nlohmann::json;

// A missing key or a value of another type makes the whole report unreadable.
template <class T>
void required(const Json& in, const char* key, T& value) {
    in.at(key).get_to(value);
}

// The explicit check gives an error message that names the key.
void requiredBool(const Json& in, const char* key, bool& value) {
    const auto& member = in.at(key);
    if (!member.is_boolean()) throw Json::type_error::create(302, std::string(key) + " is not a boolean", &member);
    value = member.get<bool>();
}

// The integer check rejects values such as 1.5, which a plain int conversion would silently
// truncate.
void requiredInt(const Json& in, const char* key, int& value) {
    const auto& member = in.at(key);
    if (!member.is_number_integer()) throw Json::type_error::create(302, std::string(key) + " is not an integer", &member);
    value = member.get<int>();
}

void requiredStrings(const Json& in, const char* key, std::vector<std::string>& value) {
    const auto& member = in.at(key);
    if (!member.is_array()) throw Json::type_error::create(302, std::string(key) + " is not an array", &member);
    value.clear();
    // A non-string item throws while being read, so one bad entry fails the whole report.
    for (const auto& item : member) value.push_back(item.get<std::string>());
}

std::string statusLine(const ClientReport& client) {
    return client.title + "：MCP " + std::string(label(client.mcp)) + " · Skill " + std::string(label(client.skill)) +
           " · hook " + std::string(label(client.hook)) + " → " + (client.ready ? "就绪" : "未就绪");
}

}  // namespace

void ClientReport::updateReady() {
    // A line is ready only if the client is detected, applied and error-free, and none of its
    // three statuses is in the blocking set.
    const auto& blocking = blockingProviderItemStatuses();
    ready = detected && applied && errors.empty() && !blocking.contains(mcp) && !blocking.contains(skill) &&
            !blocking.contains(hook);
}

InstallReport InstallReport::make(std::string entry, bool entryIsShim, std::vector<ClientReport> clients,
                                  const std::optional<std::string>& error, double now) {
    InstallReport report;
    report.generatedAt = ISO8601::format(now);
    report.entry = std::move(entry);
    // `make` leaves `ready` and `detectedCount` unset; `merged` calls updateReady on its result.
    report.entryIsShim = entryIsShim;
    report.clients = std::move(clients);
    if (error) report.errors.push_back(*error);
    return report;
}

void InstallReport::updateReady() {
    detectedCount = static_cast<int>(std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c.detected; }));
    // Undetected clients never block readiness; a report with no clients is ready exactly when it
    // has no errors.
    ready = errors.empty() && std::all_of(clients.begin(), clients.end(),
                                          [](const ClientReport& c) { return !c.detected || c.ready; });
}

InstallReport InstallReport::merged(const std::filesystem::path& file, const std::string& entry, bool entryIsShim,
                                    const std::vector<ClientReport>& clients, const std::optional<std::string>& error,
                                    double now) {
    std::optional<InstallReport> stored;
    try {
        if (auto text = FileIO::readIfPresent(file, {.budget = FileIO::configurationFileBudget})) stored = decoded(*text);
    } catch (const std::exception&) {
    }
    // Any read or decode failure, a missing file, or a schema other than 1 yields a report built
    // only from this run's clients.
    if (!stored || stored->schema != 1) {
        auto fresh = make(entry, entryIsShim, clients, error, now);
        fresh.updateReady();
        return fresh;
    }
    // Lines are matched by id: a stored line is replaced, and a new client is appended. For
    // example, stored a,b merged with b',c gives a,b',c.
    for (const auto& client : clients) {
        auto found = std::find_if(stored->clients.begin(), stored->clients.end(),
                                  [&](const ClientReport& line) { return line.id == client.id; });
        if (found != stored->clients.end()) {
            *found = client;
        } else {
            stored->clients.push_back(client);
        }
    }
    stored->generatedAt = ISO8601::format(now);
    stored->entry = entry;
    stored->entryIsShim = entryIsShim;
    // Errors belong to the latest run only: the stored ones are dropped, not added to.
    stored->errors.clear();
    if (error) stored->errors.push_back(*error);
    stored->updateReady();
    return *stored;
}

std::string InstallReport::encoded() const { return JSONWriter::pretty(Json(*this)); }

std::optional<InstallReport> InstallReport::decoded(std::string_view text) {
    auto json = JSONReader::parse(text);
    if (!json || !json->is_object()) return std::nullopt;
    try {
        return json->get<InstallReport>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> InstallReport::save() const {
    std::string failure;
    // The writer fills `failure` when it fails, and that text ends up in the returned message.
    if (HookInstallPath::writeInstallReport(encoded(), &failure)) return std::nullopt;
    return "安装报告没有写成：" + failure;
}

std::string InstallReport::text(const std::filesystem::path& file) const {
    std::string out = "\n—— 接入报告 ——\n";
    for (const auto& client : clients) {
        // Clients that were not detected are left out of the printed text, though they stay in the
        // stored report.
        if (!client.detected) continue;
        out += statusLine(client) + "\n";
        for (const auto& step : client.residualSteps) out += "  · 还需：" + step + "\n";
        // The comparison is true only when the value is present and false; an unknown activation
        // prints nothing.
        if (client.hookActivated == false) {
            out += "  · hook 尚未真正执行过：跑一次 lirvex verify " + client.id + " 复检\n";
        }
        for (const auto& error : client.errors) out += "  ✗ " + error + "\n";
    }
    if (!entryIsShim) out += "⚠ 入口不是软链（" + entry + "），换构建后需重跑本命令\n";
    out += "报告：" + file.string() + "\n";
    return out;
}

void to_json(Json& out, const ClientReport& value) {
    out = Json{
        {"id", value.id},
        {"title", value.title},
        {"detected", value.detected},
        {"applied", value.applied},
        {"mcp", value.mcp},
        {"skill", value.skill},
        {"hook", value.hook},
        {"residual_steps", value.residualSteps},
        {"errors", value.errors},
        {"ready", value.ready},
        {"family", value.family},
        {"regions", value.regions},
    };
    // Optional fields are written only when set; on reading, a key that is absent or null both
    // mean unset.
    if (value.binary) out["binary"] = *value.binary;
    if (value.hookActivated) out["hook_activated"] = *value.hookActivated;
}

void from_json(const Json& in, ClientReport& value) {
    required(in, "id", value.id);
    required(in, "title", value.title);
    requiredBool(in, "detected", value.detected);
    // Resetting before reading keeps a value from an earlier decode into the same object from
    // surviving when the key is absent.
    value.binary.reset();
    if (auto binary = in.find("binary"); binary != in.end() && !binary->is_null()) value.binary = binary->get<std::string>();
    requiredBool(in, "applied", value.applied);
    required(in, "mcp", value.mcp);
    required(in, "skill", value.skill);
    required(in, "hook", value.hook);
    requiredStrings(in, "residual_steps", value.residualSteps);
    requiredStrings(in, "errors", value.errors);
    value.hookActivated.reset();
    if (auto activated = in.find("hook_activated"); activated != in.end() && !activated->is_null()) {
        if (!activated->is_boolean()) throw Json::type_error::create(302, "hook_activated is not a boolean", &*activated);
        value.hookActivated = activated->get<bool>();
    }
    requiredBool(in, "ready", value.ready);
    required(in, "family", value.family);
    requiredStrings(in, "regions", value.regions);
}

void to_json(Json& out, const InstallReport& value) {
    out = Json{
        {"schema", value.schema},
        {"generated_at", value.generatedAt},
        {"entry", value.entry},
        {"entry_is_shim", value.entryIsShim},
        {"clients", value.clients},
        {"errors", value.errors},
        {"ready", value.ready},
        {"detected_count", value.detectedCount},
    };
}

void from_json(const Json& in, InstallReport& value) {
    requiredInt(in, "schema", value.schema);
    required(in, "generated_at", value.generatedAt);
    required(in, "entry", value.entry);
    requiredBool(in, "entry_is_shim", value.entryIsShim);
    const auto& clients = in.at("clients");
    if (!clients.is_array()) throw Json::type_error::create(302, "clients is not an array", &clients);
    value.clients.clear();
    // Each client line is decoded with the same strictness, so one bad line makes the whole report
    // unreadable.
    for (const auto& client : clients) value.clients.push_back(client.get<ClientReport>());
    requiredStrings(in, "errors", value.errors);
    requiredBool(in, "ready", value.ready);
    requiredInt(in, "detected_count", value.detectedCount);
}

}  // namespace lirvex
