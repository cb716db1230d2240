#include "common/platform/notification_icon.h"

namespace bm::platform {

// The desktop's menu entry and the page are the way back in here, as before.
std::unique_ptr<NotificationIcon> showNotificationIcon(std::function<void()>, std::function<void()>) { return nullptr; }

}  // namespace bm::platform
