#pragma once

#include "LirvexCore/platform/UserDefaults.h"

#include <memory>
#include <string_view>

namespace lirvex {

// Whether AI review is on. The reader owns the setting; the command-line program and the preview
// read it from the same user-defaults suite and refuse to hand annotations to agents while it is
// off. Review is on until someone switches it off.
class ReviewSwitch {
public:
    static constexpr std::string_view suiteName = "app.lirvex.Lirvex";
    static constexpr std::string_view defaultsKey = "LirvexAIReviewEnabled";
    static constexpr std::string_view didChangeNotification = "LirvexReviewSwitchDidChange";
    static constexpr std::string_view disabledMessage = "AI 审阅已在 Lirvex 中关闭。";
    static constexpr std::string_view disabledRecovery = "在 Lirvex 的应用菜单中重新打开「AI 审阅」后重试。";

    // Without a store, the suite "app.lirvex.Lirvex".
    explicit ReviewSwitch(std::shared_ptr<UserDefaults> defaults = nullptr);

    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

    bool isEnabled() const;
    // Stores the value and posts `didChangeNotification` in this process, also when the value
    // did not change.
    void set(bool enabled) const;
    void toggle() const { set(!isEnabled()); }

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace lirvex
