/*
 * Numbers report folders and moves them from a hidden working name to their final one. prepare()
 * must run before the first upload, because it finds the highest number in use and does so without
 * the lock. After that, each upload takes a folder from makeIncomingFolder() and hands it to
 * commit(), both of which lock the counters against other workers.
 */
#include "ReportStore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const std::string reportPrefix = "report-";
const std::string incomingPrefix = ".incoming-";

std::string reportName(unsigned number)
{
    // Four digits are a minimum, not a limit: 7 gives report-0007 and 12345 gives report-12345.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", number);
    return reportPrefix + digits;
}

// The number of a folder called report-NNNN, or 0.
unsigned reportNumber(const std::string &name)
{
    if (name.compare(0, reportPrefix.size(), reportPrefix) != 0)
        return 0;
    const std::string digits = name.substr(reportPrefix.size());
    // Names such as report-12a count as 0, which never raises the maximum in prepare().
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return static_cast<unsigned>(std::strtoul(digits.c_str(), nullptr, 10));
}

} // namespace

ReportStore::ReportStore(fs::path dir)
    : mDir(std::move(dir))
{
}

bool ReportStore::prepare(std::string *error)
{
    std::error_code ec;
    fs::create_directories(mDir, ec);
    if (!fs::is_directory(mDir, ec)) {
        *error = "cannot create " + mDir.string();
        return false;
    }
    // Carry on after reports that an earlier run left in the same folder.
    for (const fs::directory_entry &entry : fs::directory_iterator(mDir, ec)) {
        const std::string name = entry.path().filename().string();
        // An incoming folder found at start belongs to an upload that never completed.
        if (name.rfind(incomingPrefix, 0) == 0)
            fs::remove_all(entry.path(), ec);
        else
            mLastReport = std::max(mLastReport, reportNumber(name));
    }
    return true;
}

fs::path ReportStore::makeIncomingFolder()
{
    std::lock_guard<std::mutex> lock(mMutex);
    const fs::path folder = mDir / (incomingPrefix + std::to_string(++mLastIncoming));
    std::error_code ec;
    fs::create_directory(folder, ec);
    return folder;
}

std::string ReportStore::commit(const fs::path &incoming)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The number is used up only after the rename succeeds, so a failure leaves no gap. Holding
    // the lock throughout keeps two workers from choosing the same name.
    const std::string name = reportName(mLastReport + 1);
    std::error_code ec;
    fs::rename(incoming, mDir / name, ec);
    if (ec)
        return std::string();
    ++mLastReport;
    return name;
}
