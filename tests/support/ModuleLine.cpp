/*
 * Builds the expected module line by running external readers on the file and picking values out
 * of their printed text. identity looks at the first bytes and sends ELF files to readelf, PE
 * files to llvm-readobj; both forFile overloads put the file name before its result, one of them
 * with the base as well. Tool runs go through output, which reports a failure through error and an
 * empty string, and captured pulls each value out with a pattern.
 */
#include "support/ModuleLine.h"

#include "support/TestEnvironment.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace {

QString output(const QString &program, const QStringList &args, QString *error)
{
    QProcess process;
    process.start(program, args);
    // waitForFinished is also false when the program did not start, so that, a run over 60 seconds
    // and a non-zero exit all end here.
    if (program.isEmpty() || !process.waitForFinished(60000) || process.exitCode() != 0) {
        *error = program + QStringLiteral(" cannot read it: ") + QString::fromUtf8(process.readAllStandardError());
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString captured(const QString &text, const QString &pattern)
{
    // Multiline mode lets ^ and $ match at each line of the tool's output; no match gives an empty
    // string.
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).captured(1);
}

QString readobj(const QString &path, QString *error)
{
    return output(TestEnvironment::findProgram({QStringLiteral("llvm-readobj"), QStringLiteral("llvm-readobj-14")}),
                  {QStringLiteral("--file-headers"), QStringLiteral("--coff-debug-directory"), path}, error);
}

QString elfIdentity(const QString &path, QString *error)
{
    const QString notes = output(QStringLiteral("readelf"), {QStringLiteral("-n"), path}, error);
    const QString buildId = captured(notes, QStringLiteral("Build ID: ([0-9a-f]+)"));
    return QStringLiteral("build-id ") + (buildId.isEmpty() ? QStringLiteral("none") : buildId);
}

// llvm-readobj prints the GUID's 16 bytes as stored; a store spells its
// first three fields as the little-endian numbers they are, then the age.
QString guidKey(const QString &bytes, uint age, QString *error)
{
    const QStringList b = bytes.split(QLatin1Char(' '));
    if (b.size() != 16) {
        *error = QStringLiteral("llvm-readobj's GUID: ") + bytes;
        return QString();
    }
    // Bytes 00 01 02 up to 0F with age 1 give 030201000504070608090A0B0C0D0E0F1: the first 4, 2
    // and 2 bytes are turned round, the last 8 stay, and the age follows in hexadecimal without
    // padding.
    return b[3] + b[2] + b[1] + b[0] + b[5] + b[4] + b[7] + b[6] + b.mid(8).join(QString()) + QString::number(age, 16);
}

QString peIdentity(const QString &path, QString *error)
{
    const QString headers = readobj(path, error);
    const QString stamp = captured(headers, QStringLiteral("^  TimeDateStamp: .*\\(0x([0-9A-Fa-f]+)\\)$"));
    const quint64 size = captured(headers, QStringLiteral("^  SizeOfImage: (\\d+)$")).toULongLong();
    // The time stamp is padded to 8 digits, the size is not: 5f3a and 86016 give 00005F3A15000.
    QString line = QStringLiteral("image ") + stamp.rightJustified(8, QLatin1Char('0')).toUpper()
                   + QString::number(size, 16);
    const QString guid = captured(headers, QStringLiteral("PDBGUID: \\(([0-9A-F ]+)\\)"));
    if (guid.isEmpty())
        return line + QStringLiteral(" pdb none");
    const QString key = guidKey(guid, captured(headers, QStringLiteral("PDBAge: (\\d+)")).toUInt(), error);
    const QString pdb = captured(headers, QStringLiteral("PDBFileName: (.*)$")).trimmed();
    if (pdb.isEmpty())
        return line + QStringLiteral(" guid ") + key;
    // The name as the build machine wrote it, folders and all.
    return line + QStringLiteral(" pdb ") + pdb.section(QRegularExpression(QStringLiteral("[\\\\/]")), -1)
           + QLatin1Char(' ') + key;
}

} // namespace

QString ModuleLine::identity(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = path + QStringLiteral(" does not open");
        return QString();
    }
    const QByteArray start = file.read(4);
    // The literal is split because E is a hexadecimal digit and would be read as part of the \x7f
    // escape.
    if (start == "\x7f" "ELF")
        return elfIdentity(path, error);
    if (start.startsWith("MZ"))
        return peIdentity(path, error);
    *error = path + QStringLiteral(" is no ELF or PE file");
    return QString();
}

QString ModuleLine::baseText(quint64 base)
{
    return QStringLiteral("%1").arg(base, 16, 16, QLatin1Char('0'));
}

QString ModuleLine::nameInTrace(const QString &fileName)
{
    QString name;
    for (int i = 0; i < fileName.size();) {
        // A surrogate pair is taken as one character, so a cut never leaves half of it. After 126
        // ASCII bytes a 2-byte character would make 128, so the name ends at 126.
        const int length = fileName.at(i).isHighSurrogate() ? 2 : 1;
        if ((name + fileName.mid(i, length)).toUtf8().size() > 127)
            break;
        name += fileName.mid(i, length);
        i += length;
    }
    return name;
}

QString ModuleLine::forFile(const QString &path, quint64 base, QString *error)
{
    const QString build = identity(path, error);
    if (build.isEmpty())
        return QString();
    return QStringLiteral("module: ") + nameInTrace(QFileInfo(path).fileName()) + QStringLiteral(" base ")
           + baseText(base) + QLatin1Char(' ') + build;
}

QString ModuleLine::forFile(const QString &path, QString *error)
{
    const QString build = identity(path, error);
    // The name stays whole here, with no cut at 127 bytes.
    return build.isEmpty() ? QString() : QStringLiteral("module: ") + QFileInfo(path).fileName() + QLatin1Char(' ') + build;
}

quint64 ModuleLine::imageBase(const QString &path, QString *error)
{
    return captured(readobj(path, error), QStringLiteral("ImageBase: 0x([0-9A-Fa-f]+)")).toULongLong(nullptr, 16);
}
