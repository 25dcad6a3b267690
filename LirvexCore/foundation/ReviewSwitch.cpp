/*
 * Reads and writes one boolean in a user-defaults store, using the shared suite when no store is
 * given.
 */
#include "LirvexCore/foundation/ReviewSwitch.h"

#include "LirvexCore/platform/NotificationCenter.h"

namespace lirvex {

ReviewSwitch::ReviewSwitch(std::shared_ptr<UserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : std::make_shared<UserDefaults>(std::string(suiteName))) {}

bool ReviewSwitch::isEnabled() const {
    // An unset key reads as enabled.
    return defaults_->boolean(defaultsKey).value_or(true);
}

void ReviewSwitch::set(bool enabled) const {
    defaults_->setBoolean(defaultsKey, enabled);
    NotificationCenter::defaultCenter().post(didChangeNotification);
}

}  // namespace lirvex
