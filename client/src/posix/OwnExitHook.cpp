#include "../OwnExit.h"

// The daemon watches no process here: nothing to tell it.
void pelnora::OwnExit::hook()
{
}
