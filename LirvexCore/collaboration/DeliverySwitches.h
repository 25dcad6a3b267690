#pragma once

// Two switches the person sets in the reader and other processes read from the reader's
// user-defaults suite.
#include "LirvexCore/platform/UserDefaults.h"

#include <memory>
#include <string_view>

namespace lirvex {

// One Boolean of a user-defaults suite: every read goes to the store, so a value another process
// wrote shows on the next read; every `set` posts the switch's notification in this process,
// also when the value did not change. `Names` gives the suite, the key, the notification and the
// value an absent key stands for.
template <class Names>
class DefaultsSwitch : public Names {
public:
    // Without a store, the suite `Names::suiteName`.
    explicit DefaultsSwitch(std::shared_ptr<UserDefaults> defaults = nullptr)
        : defaults_(defaults ? std::move(defaults) : suite(Names::suiteName)) {}

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    bool isEnabled() const { return defaults_->boolean(Names::defaultsKey).value_or(Names::absentValue); }
    void set(bool enabled) const { store(*defaults_, Names::defaultsKey, enabled, Names::didChangeNotification); }
    void toggle() const { set(!isEnabled()); }

private:
    static std::shared_ptr<UserDefaults> suite(std::string_view name);
    static void store(UserDefaults& defaults, std::string_view key, bool value, std::string_view notification);

    std::shared_ptr<UserDefaults> defaults_;
};

struct DirectPushSwitchNames {
    static constexpr std::string_view suiteName = "app.lirvex.Lirvex";
    static constexpr std::string_view defaultsKey = "LirvexDirectPushEnabled";
    static constexpr std::string_view didChangeNotification = "LirvexDirectPushSwitchDidChange";
    static constexpr bool absentValue = false;
};

struct PresentationSwitchNames {
    static constexpr std::string_view suiteName = "app.lirvex.Lirvex";
    static constexpr std::string_view defaultsKey = "LirvexAgentDefaultOpenEnabled";
    static constexpr std::string_view didChangeNotification = "LirvexPresentationSwitchDidChange";
    static constexpr bool absentValue = true;
    // Added to the agents' instructions while default-open is off.
    static constexpr std::string_view disabledNote =
        "用户已关闭「agent 产物默认在 Lirvex 打开」：仅当用户要求时调 open_document。";
};

// Whether rounds may be pushed straight into agent clients. Off until turned on.
using DirectPushSwitch = DefaultsSwitch<DirectPushSwitchNames>;
// Whether what agents produce opens in the reader by default. On until turned off.
using PresentationSwitch = DefaultsSwitch<PresentationSwitchNames>;

extern template class DefaultsSwitch<DirectPushSwitchNames>;
extern template class DefaultsSwitch<PresentationSwitchNames>;

}  // namespace lirvex
