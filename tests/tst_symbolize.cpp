// pelnora-symbolize on a trace whose frames lie in two real modules built by
// the test: a Windows exe of Microsoft's ABI with its PDB (clang and lld-link
// against wine's C runtime import libraries, as an MSVC or clang-cl build
// would make it) and a Linux shared object with DWARF (the C compiler of this
// build). The offsets in the trace come from the linker's map, nm and
// objdump, never from a symbolizer, and the expected lines from the sources.
// Then two builds of one program, in each format a release may ship (ELF
// with a separate .debug, PE with DWARF from mingw-w64, PE with a PDB),
// filed into a store and told apart by the identity the trace names: the
// identities come from readelf and llvm-readobj.

#include "support/ModuleLine.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>

namespace {

const int waitMs = 60000;

// The lines that the checks name are marked "line N" at their ends.
const char peSource[] = "volatile int pelnoraSink;\n"                                   // 1
                        "\n"                                                            // 2
                        "__declspec(noinline) void storeThrough(volatile int *target)\n" // 3
                        "{\n"                                                           // 4
                        "    *target = 7; /* line 5 */\n"                               // 5
                        "}\n"                                                           // 6
                        "\n"                                                            // 7
                        "__declspec(noinline) int callStore(volatile int *target)\n"    // 8
                        "{\n"                                                           // 9
                        "    storeThrough(target); /* line 10 */\n"                     // 10
                        "    pelnoraSink = 3;\n"                                        // 11
                        "    return pelnoraSink;\n"                                     // 12
                        "}\n"                                                           // 13
                        "\n"                                                            // 14
                        "int main(void)\n"                                              // 15
                        "{\n"                                                           // 16
                        "    int r = callStore((volatile int *)0); /* line 17 */\n"     // 17
                        "    pelnoraSink = r;\n"                                        // 18
                        "    return 0;\n"                                               // 19
                        "}\n";                                                          // 20

const char elfSource[] = "volatile int elfSink;\n"                                      // 1
                         "\n"                                                           // 2
                         "__attribute__((noinline)) void elfStore(volatile int *target)\n" // 3
                         "{\n"                                                          // 4
                         "    *target = 7;\n"                                           // 5
                         "}\n"                                                          // 6
                         "\n"                                                           // 7
                         "__attribute__((noinline)) int elfCallStore(volatile int *target)\n" // 8
                         "{\n"                                                          // 9
                         "    elfStore(target); /* line 10 */\n"                        // 10
                         "    elfSink = 3;\n"                                           // 11
                         "    return elfSink;\n"                                        // 12
                         "}\n";                                                         // 13

const QString peModule = QStringLiteral("pdbmodule.exe");
const QString elfModule = QStringLiteral("libdwarfmodule.so");

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QString &program, const QStringList &args, const QString &dir = QString(),
        const QStringList &environment = {})
{
    QProcess process;
    process.setWorkingDirectory(dir);
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        process.setProcessEnvironment(env);
    }
    process.start(program, args);
    Run result;
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished();
        result.err = program.toUtf8() + " did not finish: " + process.errorString().toUtf8();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// One instruction of objdump's disassembly: its address and mnemonic.
struct Instruction
{
    quint64 address;
    QString mnemonic;
};

QVector<Instruction> disassemble(const QString &path, QString *error)
{
    const Run dump = run(QStringLiteral("objdump"), {QStringLiteral("-d"), QStringLiteral("--no-show-raw-insn"), path});
    if (dump.exitCode != 0) {
        *error = QStringLiteral("objdump -d failed: ") + QString::fromUtf8(dump.err);
        return {};
    }
    QVector<Instruction> instructions;
    const QRegularExpression line(QStringLiteral("^\\s*([0-9a-f]+):\\t(\\S+)"));
    for (const QByteArray &text : dump.out.split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (match.hasMatch())
            instructions.append({match.captured(1).toULongLong(nullptr, 16), match.captured(2)});
    }
    return instructions;
}

// The return address of the first call in the function that starts at
// `start`: the address of the instruction after that call.
quint64 returnAfterFirstCall(const QVector<Instruction> &instructions, quint64 start)
{
    for (int i = 0; i + 1 < instructions.size(); ++i) {
        if (instructions[i].address < start)
            continue;
        if (instructions[i].mnemonic.startsWith(QLatin1String("ret")))
            return 0;
        if (instructions[i].mnemonic.startsWith(QLatin1String("call")))
            return instructions[i + 1].address;
    }
    return 0;
}

// The two modules in a folder of their own, and the trace's offsets in them.
struct Modules
{
    QString error;
    QString dir;            // the modules folder that pelnora-symbolize gets
    quint64 storeFault = 0; // pdbmodule.exe: the store in storeThrough
    quint64 storeReturn = 0; // pdbmodule.exe: after callStore's call
    quint64 mainReturn = 0; // pdbmodule.exe: after main's call
    quint64 elfReturn = 0;  // libdwarfmodule.so: after elfCallStore's call
};

// Builds the exe in `root`/build, linked with /pdb:`linkPdb` (and
// /pdbaltpath:`altPath` when given), and moves the exe and its PDB, named
// `modulesPdb`, into `root`/modules; the build folder goes, so that the path
// the exe records leads nowhere, as on a machine that symbolizes a customer's
// trace. The shared object is built into the modules folder.
Modules buildModules(const QString &root, const QString &linkPdb, const QString &altPath, const QString &modulesPdb)
{
    Modules modules;
    const QString clang = TestEnvironment::findProgram({QStringLiteral("clang"), QStringLiteral("clang-14")});
    const QString lldLink = TestEnvironment::findProgram({QStringLiteral("lld-link"), QStringLiteral("lld-link-14")});
    const QDir wineLibs(QStringLiteral(PELNORA_WINE_WINDOWS_LIBS));
    if (clang.isEmpty() || lldLink.isEmpty() || !wineLibs.exists(QStringLiteral("libucrtbase.a"))) {
        modules.error = QStringLiteral("clang, lld-link or wine's import libraries (libwine-dev) are missing: "
                                       "run tools/install-deps.sh");
        return modules;
    }
    const QString build = root + QStringLiteral("/build");
    modules.dir = root + QStringLiteral("/modules");
    if (!QDir().mkpath(build) || !QDir().mkpath(modules.dir)
        || !TestEnvironment::writeFile(build + QStringLiteral("/pdbmodule.c"), peSource)
        || !TestEnvironment::writeFile(build + QStringLiteral("/dwarfmodule.c"), elfSource)) {
        modules.error = QStringLiteral("cannot write the sources");
        return modules;
    }

    const Run compile = run(clang,
                            {QStringLiteral("--target=x86_64-pc-windows-msvc"), QStringLiteral("-g"),
                             QStringLiteral("-gcodeview"), QStringLiteral("-O1"), QStringLiteral("-c"),
                             QStringLiteral("pdbmodule.c"), QStringLiteral("-o"), QStringLiteral("pdbmodule.obj")},
                            build);
    if (compile.exitCode != 0) {
        modules.error = QStringLiteral("clang: ") + QString::fromUtf8(compile.err);
        return modules;
    }
    QStringList linkArgs{QStringLiteral("/out:") + peModule,
                         QStringLiteral("/subsystem:console"),
                         QStringLiteral("/entry:mainCRTStartup"),
                         QStringLiteral("/debug"),
                         QStringLiteral("/pdb:") + linkPdb,
                         QStringLiteral("/map:pdbmodule.map"),
                         QStringLiteral("pdbmodule.obj"),
                         wineLibs.filePath(QStringLiteral("libwinecrt0.a")),
                         wineLibs.filePath(QStringLiteral("libucrtbase.a")),
                         wineLibs.filePath(QStringLiteral("libkernel32.a")),
                         QStringLiteral("/nodefaultlib")};
    if (!altPath.isEmpty())
        linkArgs << QStringLiteral("/pdbaltpath:") + altPath;
    const Run link = run(lldLink, linkArgs, build);
    if (link.exitCode != 0) {
        modules.error = QStringLiteral("lld-link: ") + QString::fromUtf8(link.out + link.err);
        return modules;
    }

    // The map gives each function's address as ImageBase + RVA; the trace
    // wants the RVA, the offset from where Windows loaded the module.
    const QString map = QString::fromUtf8(TestEnvironment::readFile(build + QStringLiteral("/pdbmodule.map")));
    const QRegularExpressionMatch base =
        QRegularExpression(QStringLiteral("Preferred load address is ([0-9a-fA-F]+)")).match(map);
    QMap<QString, quint64> functions;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("^\\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\\s+(\\S+)\\s+([0-9a-fA-F]{16})\\s"),
                           QRegularExpression::MultilineOption)
            .globalMatch(map);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        functions.insert(match.captured(1), match.captured(2).toULongLong(nullptr, 16));
    }
    const quint64 imageBase = base.captured(1).toULongLong(nullptr, 16);
    if (!base.hasMatch() || !functions.contains(QStringLiteral("storeThrough"))
        || !functions.contains(QStringLiteral("callStore")) || !functions.contains(QStringLiteral("main"))) {
        modules.error = QStringLiteral("the map names not the functions: ") + map;
        return modules;
    }
    const QVector<Instruction> peCode = disassemble(build + QLatin1Char('/') + peModule, &modules.error);
    const quint64 storeReturn = returnAfterFirstCall(peCode, functions.value(QStringLiteral("callStore")));
    const quint64 mainReturn = returnAfterFirstCall(peCode, functions.value(QStringLiteral("main")));
    if (storeReturn == 0 || mainReturn == 0) {
        modules.error += QStringLiteral("no call in callStore or main");
        return modules;
    }
    modules.storeFault = functions.value(QStringLiteral("storeThrough")) - imageBase;
    modules.storeReturn = storeReturn - imageBase;
    modules.mainReturn = mainReturn - imageBase;

    if (!QFile::rename(build + QLatin1Char('/') + peModule, modules.dir + QLatin1Char('/') + peModule)
        || !QFile::rename(build + QLatin1Char('/') + linkPdb, modules.dir + QLatin1Char('/') + modulesPdb)
        || !QDir(build).removeRecursively()) {
        modules.error = QStringLiteral("cannot move the exe and its PDB");
        return modules;
    }

    // A shared object's first PT_LOAD is at 0: its addresses are the offsets.
    const QString elfPath = modules.dir + QLatin1Char('/') + elfModule;
    const QString elfSourcePath = root + QStringLiteral("/dwarf/dwarfmodule.c");
    if (!TestEnvironment::writeFile(elfSourcePath, elfSource)) {
        modules.error = QStringLiteral("cannot write the shared object's source");
        return modules;
    }
    const Run elf = run(QStringLiteral(PELNORA_CXX_COMPILER),
                        {QStringLiteral("-x"), QStringLiteral("c"), QStringLiteral("-g"), QStringLiteral("-O1"),
                         QStringLiteral("-fPIC"), QStringLiteral("-shared"), elfSourcePath, QStringLiteral("-o"),
                         elfPath});
    if (elf.exitCode != 0) {
        modules.error = QStringLiteral("compiling the shared object: ") + QString::fromUtf8(elf.err);
        return modules;
    }
    const Run nm = run(QStringLiteral("nm"), {elfPath});
    const QRegularExpressionMatch caller =
        QRegularExpression(QStringLiteral("^([0-9a-f]+) T elfCallStore$"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(nm.out));
    if (!caller.hasMatch()) {
        modules.error = QStringLiteral("nm names no elfCallStore: ") + QString::fromUtf8(nm.out + nm.err);
        return modules;
    }
    modules.elfReturn = returnAfterFirstCall(disassemble(elfPath, &modules.error),
                                             caller.captured(1).toULongLong(nullptr, 16));
    if (modules.elfReturn == 0)
        modules.error += QStringLiteral("no call in elfCallStore");
    return modules;
}

// A Windows application's log (CR LF) that ends with a crash trace through
// both modules.
QByteArray traceLog(const Modules &modules)
{
    const quint64 peLoad = 0x7ff6a1b20000, elfLoad = 0x7f3c40000000;
    QByteArray log = "2026-12-17 00:25:24 application started\r\n"
                     "[pelnora-crash] crash trace\r\n"
                     "[pelnora-crash] time: 2026-12-17T00:25:25.548Z\r\n"
                     "[pelnora-crash] process: 4120, thread: 4388\r\n"
                     "[pelnora-crash] fault: EXCEPTION_ACCESS_VIOLATION (0xc0000005), write at address 0x0\r\n";
    const auto frame = [&](int number, quint64 load, const QString &module, quint64 offset) {
        log += QStringLiteral("[pelnora-crash] #%1 %2 %3+0x%4\r\n")
                   .arg(number)
                   .arg(load + offset, 16, 16, QLatin1Char('0'))
                   .arg(module)
                   .arg(offset, 0, 16)
                   .toUtf8();
    };
    frame(0, peLoad, peModule, modules.storeFault);
    frame(1, peLoad, peModule, modules.storeReturn);
    frame(2, elfLoad, elfModule, modules.elfReturn);
    frame(3, peLoad, peModule, modules.mainReturn);
    log += "[pelnora-crash] end of crash trace\r\n";
    return log;
}

// "#N function at …/file:line (module+0xOFF)", the line pelnora-symbolize
// prints for a frame.
QRegularExpression frameLine(int number, const QString &function, const QString &file, int line,
                             const QString &module, quint64 offset)
{
    return QRegularExpression(QStringLiteral("^#%1 %2 at \\S*\\b%3:%4 \\(%5\\+0x%6\\)$")
                                  .arg(number)
                                  .arg(QRegularExpression::escape(function), QRegularExpression::escape(file))
                                  .arg(line)
                                  .arg(QRegularExpression::escape(module))
                                  .arg(offset, 0, 16),
                              QRegularExpression::MultilineOption);
}

// One build of the two-build program: its files, the fault's offset, and
// the trace's module line for it.
struct Build
{
    QString error;
    QString dir;
    QString module;          // the file name the trace names
    QStringList storeFiles;  // what `add` gets, FILE or FILE=DEBUG-FILE
    QStringList folderFiles; // what a modules folder would hold
    quint64 faultOffset = 0;
    QString moduleLine;
    QString function;
    // Each build is linked at a time of its own, as two releases are: a PE
    // file's key holds that time.
    quint32 linkTime = 0;
};

const char twoBuildSource[] = "#ifdef _MSC_VER\n"                                             // 1
                              "#define NOINLINE __declspec(noinline)\n"                       // 2
                              "#else\n"                                                       // 3
                              "#define NOINLINE __attribute__((noinline))\n"                  // 4
                              "#endif\n"                                                      // 5
                              "volatile int twoSink;\n"                                       // 6
                              "#ifdef SECOND_BUILD\n"                                         // 7
                              "NOINLINE void padding(void) { twoSink = 1; twoSink = 2; twoSink = 3; }\n" // 8
                              "#endif\n"                                                      // 9
                              "NOINLINE void FAULT(volatile int *target)\n"                   // 10
                              "{\n"                                                           // 11
                              "    *target = 7; /* line 12 */\n"                              // 12
                              "}\n"                                                           // 13
                              "int main(void)\n"                                              // 14
                              "{\n"                                                           // 15
                              "    FAULT((volatile int *)0);\n"                               // 16
                              "    return 0;\n"                                               // 17
                              "}\n";                                                          // 18
const int twoBuildFaultLine = 12;

QString captured(const QString &text, const QString &pattern)
{
    return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text).captured(1);
}

Build buildElf(Build build, const QStringList &defines)
{
    const QString unstripped = build.dir + QStringLiteral("/two");
    const Run compile = run(QStringLiteral(PELNORA_CXX_COMPILER),
                            QStringList{QStringLiteral("-x"), QStringLiteral("c"), QStringLiteral("-g"),
                                        QStringLiteral("-O1"), QStringLiteral("-Wl,--build-id"), QStringLiteral("two.c"),
                                        QStringLiteral("-o"), unstripped}
                                + defines,
                            build.dir);
    if (compile.exitCode != 0) {
        build.error = QStringLiteral("cc: ") + QString::fromUtf8(compile.err);
        return build;
    }
    const Run nm = run(QStringLiteral("nm"), {unstripped});
    // A PIE program's first PT_LOAD is at 0: its addresses are the offsets.
    build.faultOffset = captured(QString::fromUtf8(nm.out), QStringLiteral("^([0-9a-f]+) T ") + build.function + QLatin1Char('$'))
                            .toULongLong(nullptr, 16);
    // Shipped stripped, its DWARF in a .debug file of its own.
    const Run split = run(QStringLiteral("objcopy"), {QStringLiteral("--only-keep-debug"), unstripped, unstripped + QStringLiteral(".debug")});
    const Run strip = run(QStringLiteral("strip"), {QStringLiteral("--strip-debug"), QStringLiteral("-o"),
                                                    build.dir + QStringLiteral("/two.stripped"), unstripped});
    if (build.faultOffset == 0 || split.exitCode != 0 || strip.exitCode != 0) {
        build.error = QStringLiteral("nm or objcopy: ") + QString::fromUtf8(nm.err + split.err + strip.err);
        return build;
    }
    build.module = QStringLiteral("two");
    build.storeFiles = QStringList{build.dir + QStringLiteral("/two.stripped"), unstripped + QStringLiteral(".debug")};
    build.folderFiles = QStringList{unstripped};
    build.moduleLine = ModuleLine::forFile(unstripped, &build.error);
    return build;
}

Build buildMingw(Build build, const QStringList &defines)
{
    const QString gcc = TestEnvironment::findProgram({QStringLiteral("x86_64-w64-mingw32-gcc")});
    if (gcc.isEmpty()) {
        build.error = QStringLiteral("x86_64-w64-mingw32-gcc is missing: run tools/install-deps.sh");
        return build;
    }
    const QString unstripped = build.dir + QStringLiteral("/unstripped/two.exe");
    QDir().mkpath(build.dir + QStringLiteral("/unstripped"));
    const QStringList epoch{QStringLiteral("SOURCE_DATE_EPOCH=") + QString::number(build.linkTime)};
    const Run compile = run(gcc,
                            QStringList{QStringLiteral("-g"), QStringLiteral("-O1"), QStringLiteral("-Wl,--build-id"),
                                        QStringLiteral("two.c"), QStringLiteral("-o"), unstripped}
                                + defines,
                            build.dir, epoch);
    if (compile.exitCode != 0) {
        build.error = QStringLiteral("mingw-w64 gcc: ") + QString::fromUtf8(compile.err);
        return build;
    }
    const QString shipped = build.dir + QStringLiteral("/two.exe");
    const Run strip = run(QStringLiteral("x86_64-w64-mingw32-strip"), {QStringLiteral("-o"), shipped, unstripped},
                          QString(), epoch);
    const Run nm = run(QStringLiteral("x86_64-w64-mingw32-nm"), {unstripped});
    const quint64 address = captured(QString::fromUtf8(nm.out), QStringLiteral("^([0-9a-f]+) T ") + build.function + QLatin1Char('$'))
                                .toULongLong(nullptr, 16);
    const quint64 base = ModuleLine::imageBase(unstripped, &build.error);
    if (strip.exitCode != 0 || address <= base || base == 0) {
        build.error += QStringLiteral("strip or nm: ") + QString::fromUtf8(strip.err + nm.err);
        return build;
    }
    build.faultOffset = address - base;
    build.module = QStringLiteral("two.exe");
    // strip gives the shipped file a key of its own; the store files the
    // unstripped one under it.
    build.storeFiles = QStringList{shipped + QLatin1Char('=') + unstripped};
    build.folderFiles = QStringList{unstripped};
    build.moduleLine = ModuleLine::forFile(shipped, &build.error);
    return build;
}

Build buildPdb(Build build, const QStringList &defines)
{
    const QString clang = TestEnvironment::findProgram({QStringLiteral("clang"), QStringLiteral("clang-14")});
    const QString lldLink = TestEnvironment::findProgram({QStringLiteral("lld-link"), QStringLiteral("lld-link-14")});
    const QDir wineLibs(QStringLiteral(PELNORA_WINE_WINDOWS_LIBS));
    if (clang.isEmpty() || lldLink.isEmpty() || !wineLibs.exists(QStringLiteral("libucrtbase.a"))) {
        build.error = QStringLiteral("clang, lld-link or wine's import libraries are missing: run tools/install-deps.sh");
        return build;
    }
    const Run compile = run(clang,
                            QStringList{QStringLiteral("--target=x86_64-pc-windows-msvc"), QStringLiteral("-g"),
                                        QStringLiteral("-gcodeview"), QStringLiteral("-O1"), QStringLiteral("-c"),
                                        QStringLiteral("two.c"), QStringLiteral("-o"), QStringLiteral("two.obj")}
                                + defines,
                            build.dir);
    const Run link = run(lldLink,
                         {QStringLiteral("/out:two.exe"), QStringLiteral("/subsystem:console"),
                          QStringLiteral("/entry:mainCRTStartup"), QStringLiteral("/debug"), QStringLiteral("/pdb:two.pdb"),
                          QStringLiteral("/map:two.map"), QStringLiteral("/timestamp:") + QString::number(build.linkTime),
                          QStringLiteral("two.obj"),
                          wineLibs.filePath(QStringLiteral("libwinecrt0.a")), wineLibs.filePath(QStringLiteral("libucrtbase.a")),
                          wineLibs.filePath(QStringLiteral("libkernel32.a")), QStringLiteral("/nodefaultlib")},
                         build.dir);
    if (compile.exitCode != 0 || link.exitCode != 0) {
        build.error = QStringLiteral("clang or lld-link: ") + QString::fromUtf8(compile.err + link.out + link.err);
        return build;
    }
    const QString map = QString::fromUtf8(TestEnvironment::readFile(build.dir + QStringLiteral("/two.map")));
    const quint64 base = captured(map, QStringLiteral("Preferred load address is ([0-9a-fA-F]+)")).toULongLong(nullptr, 16);
    const quint64 address = captured(map, QStringLiteral("^\\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\\s+") + build.function
                                              + QStringLiteral("\\s+([0-9a-fA-F]{16})\\s"))
                                .toULongLong(nullptr, 16);
    if (base == 0 || address <= base) {
        build.error = QStringLiteral("the map names not the function: ") + map;
        return build;
    }
    build.faultOffset = address - base;
    build.module = QStringLiteral("two.exe");
    build.storeFiles = QStringList{build.dir + QStringLiteral("/two.exe"), build.dir + QStringLiteral("/two.pdb")};
    build.folderFiles = build.storeFiles;
    build.moduleLine = ModuleLine::forFile(build.dir + QStringLiteral("/two.exe"), &build.error);
    return build;
}

// The first build or the second, which has another function before the
// fault's and names that one otherwise.
Build buildTwo(const QString &format, const QString &root, bool second)
{
    Build build;
    build.dir = root + (second ? QStringLiteral("/second") : QStringLiteral("/first"));
    build.function = second ? QStringLiteral("secondBuildFault") : QStringLiteral("firstBuildFault");
    build.linkTime = second ? 1767225600 : 1767222000;
    if (!QDir().mkpath(build.dir) || !TestEnvironment::writeFile(build.dir + QStringLiteral("/two.c"), twoBuildSource)) {
        build.error = QStringLiteral("cannot write the source");
        return build;
    }
    QStringList defines{QStringLiteral("-DFAULT=") + build.function};
    if (second)
        defines << QStringLiteral("-DSECOND_BUILD");
    if (format == QLatin1String("elf"))
        return buildElf(build, defines);
    if (format == QLatin1String("mingw"))
        return buildMingw(build, defines);
    return buildPdb(build, defines);
}

// A log ending with a trace of one frame, the fault, and the module's line.
QByteArray oneFrameTrace(const Build &build)
{
    return QStringLiteral("[pelnora-crash] crash trace\n"
                          "[pelnora-crash] fault: a write at address 0x0\n"
                          "[pelnora-crash] #0 00007ff6a1b21000 %1+0x%2\n"
                          "[pelnora-crash] %3\n"
                          "[pelnora-crash] end of crash trace\n")
        .arg(build.module)
        .arg(build.faultOffset, 0, 16)
        .arg(build.moduleLine)
        .toUtf8();
}

// pelnora-symbolize with the arguments, and no _NT_SYMBOL_PATH but the one
// given in the environment entries.
Run symbolizeWith(const QStringList &args, const QString &log, const QStringList &environment = {})
{
    return run(QStringLiteral("python3"),
               QStringList{QStringLiteral(PELNORA_SOURCE_DIR "/tools/pelnora-symbolize")} + args + QStringList{log},
               QString(), QStringList{QStringLiteral("_NT_SYMBOL_PATH=")} + environment);
}

QRegularExpression faultFrame(const Build &build)
{
    return frameLine(0, build.function, QStringLiteral("two.c"), twoBuildFaultLine, build.module, build.faultOffset);
}

} // namespace

class tst_Symbolize : public QObject
{
    Q_OBJECT

private slots:
    void pdbAndDwarfFramesInOneTrace_data();
    void pdbAndDwarfFramesInOneTrace();
    void pdbFramesUnnamed_data();
    void pdbFramesUnnamed();
    void storeNamesEachBuild_data();
    void storeNamesEachBuild();
    void otherBuildIsRefused_data();
    void otherBuildIsRefused();

private:
    static void buildBoth(const QString &format, const QString &root, Build *first, Build *second);
};

// The two builds of the program, which differ where the trace looks.
void tst_Symbolize::buildBoth(const QString &format, const QString &root, Build *first, Build *second)
{
    *first = buildTwo(format, root, false);
    QVERIFY2(first->error.isEmpty(), qPrintable(first->error));
    *second = buildTwo(format, root, true);
    QVERIFY2(second->error.isEmpty(), qPrintable(second->error));
    QVERIFY(first->faultOffset != second->faultOffset);
    QVERIFY(first->moduleLine != second->moduleLine);
}

void tst_Symbolize::pdbAndDwarfFramesInOneTrace_data()
{
    QTest::addColumn<QString>("linkPdb");
    QTest::addColumn<QString>("altPath");
    QTest::addColumn<QString>("modulesPdb");
    // Found by the name the exe records, which is not the module's.
    QTest::newRow("recorded name") << QStringLiteral("pelnora-probe.pdb") << QString()
                                   << QStringLiteral("pelnora-probe.pdb");
    // Found by the module's name, the exe recording another.
    QTest::newRow("module's name") << QStringLiteral("linker-output.pdb") << QString()
                                   << QStringLiteral("pdbmodule.pdb");
    // As MSVC records it on a Windows build machine.
    QTest::newRow("recorded Windows path") << QStringLiteral("linker-output.pdb")
                                           << QStringLiteral("C:\\Build\\Out\\PelnoraProbe.pdb")
                                           << QStringLiteral("PelnoraProbe.pdb");
    // Windows file names ignore case; a copy from there may differ in it.
    QTest::newRow("recorded name, other case") << QStringLiteral("Probe-Build.pdb") << QString()
                                               << QStringLiteral("probe-build.pdb");
}

// Each module named by its own kind of debug information: the exe's frames
// from its PDB (the fault exactly, the return addresses one byte back, on
// the call's line), the shared object's from DWARF, in the trace's order.
void tst_Symbolize::pdbAndDwarfFramesInOneTrace()
{
    QFETCH(QString, linkPdb);
    QFETCH(QString, altPath);
    QFETCH(QString, modulesPdb);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const Modules modules = buildModules(env.path(), linkPdb, altPath, modulesPdb);
    QVERIFY2(modules.error.isEmpty(), qPrintable(modules.error));
    const QString log = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(log, traceLog(modules)));

    const Run result = symbolizeWith({QStringLiteral("--modules"), modules.dir}, log);
    const QString out = QString::fromUtf8(result.out);
    const QString report = out + QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0, qPrintable(report));
    QVERIFY2(out.contains(QRegularExpression(QStringLiteral("^fault: EXCEPTION_ACCESS_VIOLATION \\(0xc0000005\\)"),
                                             QRegularExpression::MultilineOption)),
             qPrintable(report));
    const QString peFile = QStringLiteral("pdbmodule.c"), elfFile = QStringLiteral("dwarfmodule.c");
    QVERIFY2(out.contains(frameLine(0, QStringLiteral("storeThrough"), peFile, 5, peModule, modules.storeFault)),
             qPrintable(report));
    QVERIFY2(out.contains(frameLine(1, QStringLiteral("callStore"), peFile, 10, peModule, modules.storeReturn)),
             qPrintable(report));
    QVERIFY2(out.contains(frameLine(2, QStringLiteral("elfCallStore"), elfFile, 10, elfModule, modules.elfReturn)),
             qPrintable(report));
    QVERIFY2(out.contains(frameLine(3, QStringLiteral("main"), peFile, 17, peModule, modules.mainReturn)),
             qPrintable(report));
}

void tst_Symbolize::pdbFramesUnnamed_data()
{
    QTest::addColumn<bool>("haveSymbolizer");
    QTest::addColumn<bool>("havePdb");
    QTest::newRow("llvm-symbolizer missing") << false << true;
    QTest::newRow("not a PDB") << true << false;
}

// Without llvm-symbolizer, or with a file of the PDB's name that is no PDB,
// the exe's frames stay unnamed, with one message that says what is wrong;
// the shared object's are named all the same.
void tst_Symbolize::pdbFramesUnnamed()
{
    QFETCH(bool, haveSymbolizer);
    QFETCH(bool, havePdb);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const Modules modules = buildModules(env.path(), QStringLiteral("pdbmodule.pdb"), QString(),
                                         QStringLiteral("pdbmodule.pdb"));
    QVERIFY2(modules.error.isEmpty(), qPrintable(modules.error));
    const QString log = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(log, traceLog(modules)));
    const QString pdb = modules.dir + QStringLiteral("/pdbmodule.pdb");
    if (!havePdb)
        QVERIFY(TestEnvironment::writeFile(pdb, "not a PDB\n"));
    const QString missing = env.path() + QStringLiteral("/no-such-dir/llvm-symbolizer");

    const Run result = symbolizeWith(QStringList{QStringLiteral("--modules"), modules.dir}
                                         + (haveSymbolizer ? QStringList()
                                                           : QStringList{QStringLiteral("--llvm-symbolizer"), missing}),
                                     log);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    const QString report = out + err;
    QVERIFY2(result.exitCode == 0, qPrintable(report));
    QVERIFY2(out.contains(QStringLiteral("#0 ?? at ??:0 (pdbmodule.exe+0x%1)\n").arg(modules.storeFault, 0, 16)),
             qPrintable(report));
    QVERIFY2(out.contains(QStringLiteral("#3 ?? at ??:0 (pdbmodule.exe+0x%1)\n").arg(modules.mainReturn, 0, 16)),
             qPrintable(report));
    QVERIFY2(out.contains(frameLine(2, QStringLiteral("elfCallStore"), QStringLiteral("dwarfmodule.c"), 10, elfModule,
                                    modules.elfReturn)),
             qPrintable(report));
    // One message, for the exe, naming what is missing or wrong.
    QCOMPARE(err.count(QStringLiteral("pelnora-symbolize: ")), 1);
    QVERIFY2(err.contains(QStringLiteral("pelnora-symbolize: ") + peModule), qPrintable(err));
    QVERIFY2(err.contains(haveSymbolizer ? pdb + QStringLiteral(" is not a PDB") : missing), qPrintable(err));
    QVERIFY2(!err.contains(QStringLiteral("Traceback")), qPrintable(err));
}

void tst_Symbolize::storeNamesEachBuild_data()
{
    QTest::addColumn<QString>("format");
    QTest::newRow("ELF, stripped, with a .debug file") << QStringLiteral("elf");
    QTest::newRow("PE with DWARF (mingw-w64), stripped") << QStringLiteral("mingw");
    QTest::newRow("PE with a PDB (clang and lld-link)") << QStringLiteral("pdb");
}

// Both builds in one store, filed by `add`: each trace is named from its own
// build's symbols, found by the identity in its module line; the store is
// found from --store and from _NT_SYMBOL_PATH alike.
void tst_Symbolize::storeNamesEachBuild()
{
    QFETCH(QString, format);
    TestEnvironment env;
    QVERIFY(env.isValid());
    Build first, second;
    buildBoth(format, env.path(), &first, &second);
    if (QTest::currentTestFailed())
        return;

    const QString store = env.path() + QStringLiteral("/store");
    const Run added = run(QStringLiteral("python3"), QStringList{QStringLiteral(PELNORA_SOURCE_DIR "/tools/pelnora-symbolize"),
                                                                 QStringLiteral("add"), QStringLiteral("--store"), store}
                                                         + first.storeFiles + second.storeFiles,
                          QString(), {QStringLiteral("_NT_SYMBOL_PATH=")});
    QVERIFY2(added.exitCode == 0, QByteArray(added.out + added.err).constData());

    for (const Build *build : {&first, &second}) {
        const QString log = build->dir + QStringLiteral("/PelnoraLog.txt");
        QVERIFY(TestEnvironment::writeFile(log, oneFrameTrace(*build)));
        const Run named = symbolizeWith({QStringLiteral("--store"), store}, log);
        QVERIFY2(named.exitCode == 0 && QString::fromUtf8(named.out).contains(faultFrame(*build)),
                 QByteArray(named.out + named.err).constData());
        QVERIFY2(named.err.isEmpty(), named.err.constData());
        const Run fromEnvironment = symbolizeWith({}, log, {QStringLiteral("_NT_SYMBOL_PATH=srv*") + store});
        QVERIFY2(QString::fromUtf8(fromEnvironment.out).contains(faultFrame(*build)),
                 QByteArray(fromEnvironment.out + fromEnvironment.err).constData());
    }
}

void tst_Symbolize::otherBuildIsRefused_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("onlyThePdb");
    QTest::newRow("ELF") << QStringLiteral("elf") << false;
    QTest::newRow("PE with DWARF") << QStringLiteral("mingw") << false;
    QTest::newRow("PE with a PDB") << QStringLiteral("pdb") << false;
    QTest::newRow("the right PE, the other build's PDB") << QStringLiteral("pdb") << true;
}

// A modules folder that holds the other build's file, under the name the
// trace gives: it is refused with a line that says why, and the frame stays
// unnamed instead of getting a function that is not there.
void tst_Symbolize::otherBuildIsRefused()
{
    QFETCH(QString, format);
    QFETCH(bool, onlyThePdb);
    TestEnvironment env;
    QVERIFY(env.isValid());
    Build first, second;
    buildBoth(format, env.path(), &first, &second);
    if (QTest::currentTestFailed())
        return;

    const QString folder = env.path() + QStringLiteral("/modules");
    QVERIFY(QDir().mkpath(folder));
    for (const QString &file : second.folderFiles) {
        const bool pdb = file.endsWith(QLatin1String(".pdb"));
        const QString from = onlyThePdb && !pdb ? first.dir + QLatin1Char('/') + QFileInfo(file).fileName() : file;
        QVERIFY(QFile::copy(from, folder + QLatin1Char('/') + QFileInfo(file).fileName()));
    }
    const QString log = first.dir + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(log, oneFrameTrace(first)));
    const Run result = symbolizeWith({QStringLiteral("--modules"), folder}, log);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0, qPrintable(out + err));
    QVERIFY2(out.contains(QStringLiteral("#0 ?? at ??:0 (%1+0x%2)\n").arg(first.module).arg(first.faultOffset, 0, 16)),
             qPrintable(out + err));
    QVERIFY2(err.contains(QRegularExpression(QStringLiteral("^pelnora-symbolize: %1: %2/\\S+ is another build \\(")
                                                 .arg(QRegularExpression::escape(first.module), QRegularExpression::escape(folder)),
                                             QRegularExpression::MultilineOption)),
             qPrintable(err));
    QVERIFY2(!out.contains(second.function) && !out.contains(QStringLiteral("padding")), qPrintable(out));
    // The exe is the right one: what is missing is its PDB, and the line says so.
    if (onlyThePdb)
        QVERIFY2(err.contains(QStringLiteral("its PDB two.pdb (")), qPrintable(err));

    // The right build's files in the folder name it.
    QVERIFY(QDir(folder).removeRecursively() && QDir().mkpath(folder));
    for (const QString &file : first.folderFiles)
        QVERIFY(QFile::copy(file, folder + QLatin1Char('/') + QFileInfo(file).fileName()));
    const Run named = symbolizeWith({QStringLiteral("--modules"), folder}, log);
    QVERIFY2(QString::fromUtf8(named.out).contains(faultFrame(first)), QByteArray(named.out + named.err).constData());
}

QTEST_GUILESS_MAIN(tst_Symbolize)
#include "tst_symbolize.moc"
