#include "LirvexCore/collaboration/DeliverySwitches.h"

#include "LirvexCore/platform/NotificationCenter.h"

#include <string>

namespace lirvex {
namespace {

std::shared_ptr<UserDefaults> storeOrSuite(std::shared_ptr<UserDefaults> defaults, std::string_view suite) {
    return defaults ? std::move(defaults) : std::make_shared<UserDefaults>(std::string(suite));
}

void store(UserDefaults& defaults, std::string_view key, bool value, std::string_view notification) {
    defaults.setBoolean(key, value);
    NotificationCenter::defaultCenter().post(notification);
}

}  // namespace

DirectPushSwitch::DirectPushSwitch(std::shared_ptr<UserDefaults> defaults)
    : defaults_(storeOrSuite(std::move(defaults), suiteName)) {}

bool DirectPushSwitch::isEnabled() const { return defaults_->boolean(defaultsKey).value_or(false); }

void DirectPushSwitch::set(bool enabled) const { store(*defaults_, defaultsKey, enabled, didChangeNotification); }

PresentationSwitch::PresentationSwitch(std::shared_ptr<UserDefaults> defaults)
    : defaults_(storeOrSuite(std::move(defaults), suiteName)) {}

bool PresentationSwitch::isEnabled() const { return defaults_->boolean(defaultsKey).value_or(true); }

void PresentationSwitch::set(bool enabled) const { store(*defaults_, defaultsKey, enabled, didChangeNotification); }

}  // namespace lirvex
