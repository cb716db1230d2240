#pragma once
// The program's presence in the notification area while it runs in the background, with the two
// choices "Ouvrir Brindlemark Mail" and "Quitter".
#include <functional>
#include <memory>

namespace bm::platform {

class NotificationIcon {
 public:
  virtual ~NotificationIcon() = default;
};

// Shows the icon until the result is destroyed. `open` and `quit` run on the icon's own thread
// when the user picks them (a click on the icon itself opens). Nothing where the system has no
// notification area: the program runs as well without.
std::unique_ptr<NotificationIcon> showNotificationIcon(std::function<void()> open, std::function<void()> quit);

}  // namespace bm::platform
