#pragma once

#include <httplib.h>

#include <QJsonArray>
#include <QJsonObject>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

// Writes one multipart upload into a folder while it streams in: the part
// named "log" goes straight to the file `log`, every other part is kept as a
// text field. finish() adds fields.json and headers.txt.
class ReportWriter
{
public:
    explicit ReportWriter(std::filesystem::path folder);
    ~ReportWriter();
    ReportWriter(const ReportWriter &) = delete;
    ReportWriter &operator=(const ReportWriter &) = delete;

    // Callbacks for httplib's multipart reader.
    bool beginPart(const httplib::MultipartFormData &header);
    bool appendToPart(const char *data, size_t size);

    // Closes the log and writes the metadata; false on a write error.
    bool finish(const httplib::Request &request);
    // Removes the folder; used when the upload did not complete.
    void discard();

    const std::filesystem::path &folder() const { return mFolder; }
    std::uint64_t logSize() const { return mLogSize; }
    int fieldCount() const { return mFields.size(); }

private:
    bool endPart();
    bool writeText(const std::string &fileName, std::string_view text) const;

    std::filesystem::path mFolder;
    std::FILE *mLog = nullptr;
    bool mHadLog = false;
    bool mWriteFailed = false;
    std::uint64_t mLogSize = 0;
    std::string mPartName;
    std::string mPartValue;
    bool mInField = false;
    QJsonObject mFields;
    QJsonObject mContentTypes;
    QJsonArray mParts;
    QJsonObject mLogInfo;
};
