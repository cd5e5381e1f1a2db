#pragma once

#include <QString>

#include <cstdint>
#include <memory>

// The right to send a kept report, held by one process at a time: a lock
// file beside the report, held open while the claim lasts. Two daemons that
// share an outbox never send the same report, and a report whose first
// upload is still running is not sent again meanwhile. The system lets go
// of a claim when its process ends, however it ends: a claim left by a
// process that died is free, whatever process has its id since.
class ReportClaim
{
public:
    ~ReportClaim();
    ReportClaim(const ReportClaim &) = delete;
    ReportClaim &operator=(const ReportClaim &) = delete;

    // Null when a live process, this one included, holds it.
    static std::unique_ptr<ReportClaim> take(const QString &path);
    // Some live process holds a claim on the path.
    static bool isHeld(const QString &path);
    // How many claims this process holds in the folder.
    static int heldIn(const QString &folder);

    QString path() const { return mPath; }

private:
    using Handle = intptr_t;
    static constexpr Handle none = -1;

    ReportClaim(Handle handle, const QString &path);
    // The system's lock on the file, made when missing; none when another
    // holds it or it cannot be made. Per platform.
    static Handle lock(const QString &path);
    // Removes the file and lets go of it.
    static void unlock(Handle handle, const QString &path);

    Handle mHandle;
    QString mPath;
};
