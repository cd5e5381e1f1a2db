#pragma once

#include <filesystem>
#include <mutex>
#include <string>

// The folder of stored reports. A report is written into a hidden folder of
// its own and only renamed to report-NNNN once complete, so readers never
// see half a report. Numbers follow the order in which reports complete.
class ReportStore
{
public:
    explicit ReportStore(std::filesystem::path dir);

    // Creates the folder if needed; false when it cannot be made.
    bool prepare(std::string *error);
    const std::filesystem::path &dir() const { return mDir; }

    // A new, empty folder to write one report into.
    std::filesystem::path makeIncomingFolder();
    // Renames a finished incoming folder to its report name and returns that
    // name; an empty string when the rename fails.
    std::string commit(const std::filesystem::path &incoming);

private:
    std::filesystem::path mDir;
    std::mutex mMutex;
    unsigned mLastReport = 0;
    unsigned mLastIncoming = 0;
};
