/*
 * Defines the two private helpers of `DefaultsSwitch` and instantiates the template for the
 * direct-push and presentation names, so the header's `extern template` declarations resolve here.
 */
#include "LirvexCore/collaboration/DeliverySwitches.h"

#include "LirvexCore/platform/NotificationCenter.h"

#include <string>

namespace lirvex {

template <class Names>
std::shared_ptr<UserDefaults> DefaultsSwitch<Names>::suite(std::string_view name) {
    // Each switch built without a store gets its own new `UserDefaults` object for the named
    // suite.
    return std::make_shared<UserDefaults>(std::string(name));
}

template <class Names>
void DefaultsSwitch<Names>::store(UserDefaults& defaults, std::string_view key, bool value,
                                  std::string_view notification) {
    // The value is written before the post, so an observer that reads the switch when notified
    // sees the new value.
    defaults.setBoolean(key, value);
    NotificationCenter::defaultCenter().post(notification);
}

template class DefaultsSwitch<DirectPushSwitchNames>;
template class DefaultsSwitch<PresentationSwitchNames>;

}  // namespace lirvex
