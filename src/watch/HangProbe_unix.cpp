/*
 * Answers false for any thread id, so no hang is found.
 */
#include "watch/HangProbe.h"

bool HangProbe::isHung(qint64)
{
    return false;
}
