#pragma once

// A daemon started where there is no display (a Linux session without X11
// or Wayland, a service) draws offscreen instead of ending at once for want
// of a platform; its window is then never seen, its uploads go as ever.
class HeadlessDisplay
{
public:
    // Before the application object is made.
    static void chooseWhenNone();
};
