#include "app/HeadlessDisplay.h"

// Windows always has a desktop to draw on.
void HeadlessDisplay::chooseWhenNone()
{
}
