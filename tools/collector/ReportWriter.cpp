/*
 * Turns the callbacks of a multipart reader into files in one folder. beginPart() opens a part,
 * appendToPart() receives its data in any number of pieces, and endPart() closes it, called by the
 * next beginPart() or by finish(). The log goes straight to disk, while other parts gather in
 * memory until finish() writes them as JSON. A write error is remembered in mWriteFailed and makes
 * the later steps fail too.
 */
#include "ReportWriter.h"

#include <QJsonDocument>
#include <QString>

#include <system_error>

namespace fs = std::filesystem;

namespace {

const char logPartName[] = "log";

QString fromUtf8(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// httplib files the connection's addresses among the request headers.
bool isAddedByServer(const std::string &name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR"
        || name == "LOCAL_PORT";
}

} // namespace

ReportWriter::ReportWriter(fs::path folder)
    : mFolder(std::move(folder))
{
}

ReportWriter::~ReportWriter()
{
    // Still open only if neither finish() nor discard() was reached.
    if (mLog)
        std::fclose(mLog);
}

bool ReportWriter::beginPart(const httplib::MultipartFormData &header)
{
    if (!endPart())
        return false;
    const QString name = fromUtf8(header.name);
    // Repeated names stay in this list, whereas the JSON objects keep one value per name: two
    // parts called "a" give two entries here but one field, the later.
    mParts.append(name);
    mContentTypes.insert(name, fromUtf8(header.content_type));
    // Only the first part called "log" becomes the file; a further one is kept as a field.
    if (header.name == logPartName && !mHadLog) {
        mHadLog = true;
        mLogInfo.insert(QStringLiteral("filename"), fromUtf8(header.filename));
        mLog = std::fopen((mFolder / "log").c_str(), "wb");
        return mLog != nullptr;
    }
    mPartName = header.name;
    mPartValue.clear();
    mInField = true;
    return true;
}

bool ReportWriter::appendToPart(const char *data, size_t size)
{
    if (mLog) {
        if (std::fwrite(data, 1, size, mLog) != size) {
            mWriteFailed = true;
            return false;
        }
        mLogSize += size;
        return true;
    }
    // Pieces are joined as raw bytes and decoded in endPart(), since a piece may end in the middle
    // of a UTF-8 character.
    if (mInField)
        mPartValue.append(data, size);
    return true;
}

bool ReportWriter::endPart()
{
    if (mLog) {
        // fclose() writes out what is still buffered, so a full disk may show up only here.
        const bool closed = std::fclose(mLog) == 0;
        mLog = nullptr;
        mLogInfo.insert(QStringLiteral("size"), static_cast<double>(mLogSize));
        if (!closed)
            mWriteFailed = true;
    }
    if (mInField) {
        mFields.insert(fromUtf8(mPartName), fromUtf8(mPartValue));
        mInField = false;
    }
    return !mWriteFailed;
}

bool ReportWriter::finish(const httplib::Request &request)
{
    // Must come before the metadata is built, because it adds the last field and the log's size.
    if (!endPart())
        return false;

    QJsonObject meta;
    meta.insert(QStringLiteral("fields"), mFields);
    meta.insert(QStringLiteral("contentTypes"), mContentTypes);
    meta.insert(QStringLiteral("parts"), mParts);
    if (mHadLog)
        meta.insert(QStringLiteral("log"), mLogInfo);
    const QByteArray json = QJsonDocument(meta).toJson(QJsonDocument::Indented);

    std::string head = request.method + ' ' + request.target + ' ' + request.version + "\r\n";
    for (const auto &header : request.headers) {
        if (!isAddedByServer(header.first))
            head += header.first + ": " + header.second + "\r\n";
    }

    return writeText("fields.json", std::string_view(json.constData(), json.size()))
        && writeText("headers.txt", head);
}

void ReportWriter::discard()
{
    // Close the log first, so that no open file remains in the folder being removed.
    if (mLog) {
        std::fclose(mLog);
        mLog = nullptr;
    }
    std::error_code ec;
    fs::remove_all(mFolder, ec);
}

bool ReportWriter::writeText(const std::string &fileName, std::string_view text) const
{
    std::FILE *file = std::fopen((mFolder / fileName).c_str(), "wb");
    if (!file)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose() stands first so that the file is closed even after a short write.
    return std::fclose(file) == 0 && written;
}
