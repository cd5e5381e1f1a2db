#pragma once

// For the hooks that the application compiles (pelnora/runtime_hooks.h,
// pelnora/qt.h): what each install of a hook replaced, so that an event
// passes once through every handler, however often the hook was installed
// and whatever handlers of the application's were installed between.

#include <atomic>
#include <mutex>

namespace pelnora {
namespace detail {

// A hook installed twice with the application's own handler between, which
// hands on to what it replaced (the hook), calls the hook again for the same
// event. Each pass through the hook on a thread goes one install further
// back: the first to what the last install replaced, the next to what the
// install before replaced, and so on, so that no handler runs twice.
template <typename Handler, int Capacity = 16>
class HandlerChain
{
public:
    // Keeps what an install replaced. Not the hook itself (two installs with
    // nothing between), nor null (Microsoft's runtime answers null on a
    // thread that set no handler of its own); past the capacity, nothing.
    void keep(Handler replaced, Handler own)
    {
        if (!replaced || replaced == own)
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        const int count = mCount.load();
        if (count == Capacity)
            return;
        mHandlers[count] = replaced;
        mCount.store(count + 1);
    }

    // Where the hook hands on after its pass number `pass` for an event (0
    // for the first), or null: the hook then does what the runtime does.
    Handler next(int pass) const
    {
        const int count = mCount.load();
        return pass >= 0 && pass < count ? mHandlers[count - 1 - pass] : nullptr;
    }

private:
    std::mutex mMutex;
    Handler mHandlers[Capacity] = {};
    std::atomic<int> mCount{0};
};

// Counts the passes of an event through a hook on this thread: the pass
// number while it lives, one more for a pass that starts meanwhile.
class HandlerPass
{
public:
    explicit HandlerPass(int &passes)
        : mPasses(passes)
        , mNumber(passes++)
    {
    }
    ~HandlerPass() { --mPasses; }
    HandlerPass(const HandlerPass &) = delete;
    HandlerPass &operator=(const HandlerPass &) = delete;
    int number() const { return mNumber; }

private:
    int &mPasses;
    const int mNumber;
};

} // namespace detail
} // namespace pelnora
