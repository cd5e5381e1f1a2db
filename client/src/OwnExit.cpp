/*
 * Holds the notice in static storage from install on, so the process's end only reads and sends
 * it.
 */
#include "OwnExit.h"

#include "Platform.h"

#include <atomic>
#include <cstring>

namespace pelnora {

namespace {

char notice[256];
std::atomic<size_t> noticeSize{0};
std::atomic<bool> told{false};

} // namespace

void OwnExit::prepare(const std::string &text)
{
    if (text.size() > sizeof notice)
        return;
    std::memcpy(notice, text.data(), text.size());
    // Set after the copy: tell() takes a nonzero size as a filled notice.
    noticeSize = text.size();
}

void OwnExit::tell()
{
    const size_t size = noticeSize;
    if (size > 0 && !told.exchange(true))
        Platform::sendCrashMessage(notice, size, waitMs);
}

} // namespace pelnora
