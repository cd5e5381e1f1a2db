#pragma once

#include <QString>

#include <memory>

class QLockFile;

// The right to send a kept report, held by one process at a time: a lock
// file beside the report. Two daemons that share an outbox never send the
// same report, and a report whose first upload is still running is not sent
// again meanwhile. A claim left by a process that died is taken over; one of
// a live process, this one included, is not.
class ReportClaim
{
public:
    ~ReportClaim();
    ReportClaim(const ReportClaim &) = delete;
    ReportClaim &operator=(const ReportClaim &) = delete;

    // Null when another claim on the path is held.
    static std::unique_ptr<ReportClaim> take(const QString &path);
    // Some live process holds a claim on the path.
    static bool isHeld(const QString &path);
    // How many claims this process holds in the folder.
    static int heldIn(const QString &folder);

    QString path() const { return mPath; }

private:
    ReportClaim(std::unique_ptr<QLockFile> lock, const QString &path);

    std::unique_ptr<QLockFile> mLock;
    QString mPath;
};
