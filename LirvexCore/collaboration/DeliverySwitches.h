#pragma once

// Two switches the person sets in the reader and other processes read from the reader's
// user-defaults suite.
#include "LirvexCore/platform/UserDefaults.h"

#include <memory>
#include <string_view>

namespace lirvex {

// Whether rounds may be pushed straight into agent clients. Off until turned on.
class DirectPushSwitch {
public:
    static constexpr std::string_view suiteName = "app.lirvex.Lirvex";
    static constexpr std::string_view defaultsKey = "LirvexDirectPushEnabled";
    static constexpr std::string_view didChangeNotification = "LirvexDirectPushSwitchDidChange";

    // Without a store, the suite "app.lirvex.Lirvex".
    explicit DirectPushSwitch(std::shared_ptr<UserDefaults> defaults = nullptr);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    bool isEnabled() const;
    // Stores the value and posts `didChangeNotification` in this process, also when unchanged.
    void set(bool enabled) const;
    void toggle() const { set(!isEnabled()); }

private:
    std::shared_ptr<UserDefaults> defaults_;
};

// Whether what agents produce opens in the reader by default. On until turned off.
class PresentationSwitch {
public:
    static constexpr std::string_view suiteName = "app.lirvex.Lirvex";
    static constexpr std::string_view defaultsKey = "LirvexAgentDefaultOpenEnabled";
    static constexpr std::string_view didChangeNotification = "LirvexPresentationSwitchDidChange";
    // Added to the agents' instructions while default-open is off.
    static constexpr std::string_view disabledNote =
        "用户已关闭「agent 产物默认在 Lirvex 打开」：仅当用户要求时调 open_document。";

    explicit PresentationSwitch(std::shared_ptr<UserDefaults> defaults = nullptr);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    bool isEnabled() const;
    void set(bool enabled) const;
    void toggle() const { set(!isEnabled()); }

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace lirvex
