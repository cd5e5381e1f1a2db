#pragma once

#include <QTemporaryDir>

class DaemonProcess;

// Holds one call of a daemon at the moment a race between two daemons
// opens: the rename that puts its socket onto the server name, or the
// removal of that name when it stops listening. A library preloaded into
// the daemon does the holding; the test opens the gate once it has set up
// the other side. The gate opens by itself when the object goes.
class CallGate
{
public:
    enum class Call { Rename, Unlink };

    explicit CallGate(Call call);
    ~CallGate();
    CallGate(const CallGate &) = delete;
    CallGate &operator=(const CallGate &) = delete;

    bool isValid() const { return mDir.isValid(); }
    // Before daemon.start().
    void arm(DaemonProcess &daemon) const;
    // The daemon has reached the call and waits in it.
    bool isHeld() const;
    bool waitUntilHeld(int timeoutMs) const;
    void open();

private:
    QTemporaryDir mDir;
    Call mCall;
};
