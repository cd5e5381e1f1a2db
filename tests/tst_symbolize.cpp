// pelnora-symbolize on a trace whose frames lie in two real modules built by
// the test: a Windows exe of Microsoft's ABI with its PDB (clang and lld-link
// against wine's C runtime import libraries, as an MSVC or clang-cl build
// would make it) and a Linux shared object with DWARF (the C compiler of this
// build). The offsets in the trace come from the linker's map, nm and
// objdump, never from a symbolizer, and the expected lines from the sources.
// Then two builds of one program, in each format a release may ship (ELF
// with a separate .debug, PE with DWARF from mingw-w64, PE with a PDB),
// filed into a store and told apart by the identity the trace names: the
// identities come from readelf and llvm-readobj. Then what a release
// engineer meets: two modules of one name in one trace, told apart by their
// bases; traces made to lead out of the stores (a canary module outside,
// strace watching what is opened), damaged or huge; `add` under several
// umasks, on damaged files and mismatched pairs; debuginfod serving the
// store as another user; a store of PDBs only; the command as installed.

#include "support/ModuleLine.h"
#include "support/TestEnvironment.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The limit in milliseconds for one external program. When it passes, run() kills the program and
// reports exit code -1, so a tool that hangs fails its own test instead of holding up the suite.
// The debuginfod test uses the same limit for starting and stopping its server.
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

// The linker's /out name, the trace's frames and the expected output share this name. The source,
// object and map are spelled out as pdbmodule.* in buildModules(), and one row of
// pdbAndDwarfFramesInOneTrace relies on pdbmodule.pdb being the PDB name that follows from it, so
// a rename has to reach those places as well.
const QString peModule = QStringLiteral("pdbmodule.exe");
const QString elfModule = QStringLiteral("libdwarfmodule.so");

// What a finished program left behind. The streams are kept as raw bytes, for some tests feed the
// symbolizer control characters and compare what comes back; callers decode them as UTF-8 where
// they match text.
struct Run
{
    // Stays -1 when the program could not be started, ran past the time limit or ended by a crash.
    // A check for 0 therefore fails in those cases, and so does a check for "not 0" pass, which is
    // why the tests that expect a failure also look at the message.
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end and blocks until then. An empty `dir` leaves the working directory as
// the test's own; the builds pass their folder, since they name sources and outputs by relative
// paths. `environment` holds NAME=VALUE entries that are laid over the inherited environment, not
// put in its place.
Run run(const QString &program, const QStringList &args, const QString &dir = QString(),
        const QStringList &environment = {})
{
    QProcess process;
    process.setWorkingDirectory(dir);
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The name is what stands before the first '=', the value all that follows, further '='
        // included: "A=b=c" sets A to "b=c". "_NT_SYMBOL_PATH=" sets an empty value. Entries are
        // inserted in order, so a later one of the same name replaces an earlier one, which
        // symbolizeWith() relies on.
        for (const QString &entry : environment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        process.setProcessEnvironment(env);
    }
    process.start(program, args);
    Run result;
    // False also when the program could not be started, so a missing tool takes this path and not
    // just a slow one. The second wait after the kill reaps the process before the QProcess object
    // is destroyed.
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished();
        result.err = program.toUtf8() + " did not finish: " + process.errorString().toUtf8();
        return result;
    }
    // QProcess::exitCode() has a meaning for a normal exit alone; a program ended by a signal is
    // folded into -1 so that it cannot be taken for a success.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// One instruction of objdump's disassembly: its address and mnemonic.
struct Instruction
{
    // As objdump prints it. For a PE file this includes the image base, for an ELF shared object
    // it is the plain offset, so it may be compared with addresses of the same file's map or nm
    // listing but not with a trace's offset before the base is taken off.
    quint64 address;
    QString mnemonic;
};

// Returns the instructions in the order of the listing, which returnAfterFirstCall() needs to step
// from a call to what follows it. On failure the result is empty and *error is set; on success
// *error is left as it was, so a caller can go on collecting messages in it.
QVector<Instruction> disassemble(const QString &path, QString *error)
{
    // Without the raw bytes the mnemonic comes straight after the tab that follows the address,
    // which is what the expression below expects. With them, the first bytes of the instruction
    // would be captured as its mnemonic.
    const Run dump = run(QStringLiteral("objdump"), {QStringLiteral("-d"), QStringLiteral("--no-show-raw-insn"), path});
    if (dump.exitCode != 0) {
        *error = QStringLiteral("objdump -d failed: ") + QString::fromUtf8(dump.err);
        return {};
    }
    QVector<Instruction> instructions;
    // "  401014:\tcall   401000" gives address 0x401014 and mnemonic "call". Heading lines such as
    // "0000000000401000 <main>:" do not match, having a space and not a colon after the digits.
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
    // Stops one short of the end because the result is read from i + 1. With a call at 0x1014 and
    // the next instruction at 0x1019, the result is 0x1019: the address a processor pushes for
    // that call. Zero stands for "none found", and callers treat it as an error.
    for (int i = 0; i + 1 < instructions.size(); ++i) {
        if (instructions[i].address < start)
            continue;
        // A return before a call ends the search, so that a function without a call does not
        // borrow one from the function laid out behind it. The prefix test accepts both "ret" and
        // "retq", as the one below accepts "call" and "callq".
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
    // Empty when the build succeeded; callers must look at it before they use the offsets, which
    // stay 0 after a failure.
    QString error;
    QString dir;            // the modules folder that pelnora-symbolize gets
    // This and the two PE offsets below are relative to the image base, as a trace gives them, and
    // not the absolute addresses of the linker's map.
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
    // One import library stands for the whole set. The tools are looked for before anything is
    // written, so a machine without them gets a message with the remedy and not a compiler's or
    // linker's error.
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

    // The msvc target and CodeView make the object what lld-link turns into a PDB; plain -g alone
    // would not tell which format is wanted. -O1 keeps the functions short while noinline keeps
    // them apart, so that each has a frame of its own.
    const Run compile = run(clang,
                            {QStringLiteral("--target=x86_64-pc-windows-msvc"), QStringLiteral("-g"),
                             QStringLiteral("-gcodeview"), QStringLiteral("-O1"), QStringLiteral("-c"),
                             QStringLiteral("pdbmodule.c"), QStringLiteral("-o"), QStringLiteral("pdbmodule.obj")},
                            build);
    if (compile.exitCode != 0) {
        modules.error = QStringLiteral("clang: ") + QString::fromUtf8(compile.err);
        return modules;
    }
    // The libraries are named one by one and /nodefaultlib shuts out what the objects ask for by
    // default, since there is no MSVC library folder here. /map writes the addresses that the
    // expected offsets are taken from.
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
    // This changes the path written into the exe and not where the linker puts the PDB. The file
    // to move afterwards is thus still `linkPdb`, while a lookup by the recorded path asks for the
    // last part of `altPath`.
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
    // The addresses in the map are absolute for this preferred base. It is read from the map and
    // not assumed, so a change of the linker's default does not shift the expected offsets.
    const QRegularExpressionMatch base =
        QRegularExpression(QStringLiteral("Preferred load address is ([0-9a-fA-F]+)")).match(map);
    QMap<QString, quint64> functions;
    // Matches a symbol row such as " 0001:00000010  storeThrough  0000000140001010 ...": section
    // and offset, the name, then the 16-digit address. Names go in the first group and addresses
    // in the second; rows of another form are passed over.
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("^\\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\\s+(\\S+)\\s+([0-9a-fA-F]{16})\\s"),
                           QRegularExpression::MultilineOption)
            .globalMatch(map);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        functions.insert(match.captured(1), match.captured(2).toULongLong(nullptr, 16));
    }
    // Without a match the captured text is empty and converts to 0. The check that follows must
    // come before the offsets are computed, for value() of a missing name is 0 too and the
    // subtraction would wrap to a huge offset.
    const quint64 imageBase = base.captured(1).toULongLong(nullptr, 16);
    if (!base.hasMatch() || !functions.contains(QStringLiteral("storeThrough"))
        || !functions.contains(QStringLiteral("callStore")) || !functions.contains(QStringLiteral("main"))) {
        modules.error = QStringLiteral("the map names not the functions: ") + map;
        return modules;
    }
    // Done while the exe is still in the build folder, which is emptied further down. objdump and
    // the map both count from the image base, so the function addresses can be used to search the
    // instructions as they are.
    const QVector<Instruction> peCode = disassemble(build + QLatin1Char('/') + peModule, &modules.error);
    const quint64 storeReturn = returnAfterFirstCall(peCode, functions.value(QStringLiteral("callStore")));
    const quint64 mainReturn = returnAfterFirstCall(peCode, functions.value(QStringLiteral("main")));
    // The message is appended because disassemble() may already have put objdump's own error
    // there; that one explains the missing calls better than this text does.
    if (storeReturn == 0 || mainReturn == 0) {
        modules.error += QStringLiteral("no call in callStore or main");
        return modules;
    }
    modules.storeFault = functions.value(QStringLiteral("storeThrough")) - imageBase;
    modules.storeReturn = storeReturn - imageBase;
    modules.mainReturn = mainReturn - imageBase;

    // The order counts: the map and the disassembly have been read, the two files are moved out,
    // and then the folder goes. Removing it earlier would lose the inputs, and leaving it would
    // let a symbolizer follow the recorded path and pass the test without the modules folder.
    if (!QFile::rename(build + QLatin1Char('/') + peModule, modules.dir + QLatin1Char('/') + peModule)
        || !QFile::rename(build + QLatin1Char('/') + linkPdb, modules.dir + QLatin1Char('/') + modulesPdb)
        || !QDir(build).removeRecursively()) {
        modules.error = QStringLiteral("cannot move the exe and its PDB");
        return modules;
    }

    // A shared object's first PT_LOAD is at 0: its addresses are the offsets.
    const QString elfPath = modules.dir + QLatin1Char('/') + elfModule;
    // Kept outside the modules folder and left in place, so that folder holds binaries and the PDB
    // and no source. The checks accept whatever directory stands before the file name, since the
    // temporary root differs in each run.
    const QString elfSourcePath = root + QStringLiteral("/dwarf/dwarfmodule.c");
    if (!TestEnvironment::writeFile(elfSourcePath, elfSource)) {
        modules.error = QStringLiteral("cannot write the shared object's source");
        return modules;
    }
    // The project's C++ compiler is told to take the source as C. Otherwise the name would be
    // mangled and the search of nm's output for exactly "elfCallStore" would come up empty.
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
    // No base is subtracted here: nm, objdump and the trace count this file's addresses from the
    // same zero.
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
    // Made-up load addresses far from each other. They give the frames plausible absolute
    // addresses; the log has no module lines, so the symbolizer has just names and offsets to go
    // by for these frames.
    const quint64 peLoad = 0x7ff6a1b20000, elfLoad = 0x7f3c40000000;
    QByteArray log = "2026-12-17 00:25:24 application started\r\n"
                     "[pelnora-crash] crash trace\r\n"
                     "[pelnora-crash] time: 2026-12-17T00:25:25.548Z\r\n"
                     "[pelnora-crash] process: 4120, thread: 4388\r\n"
                     "[pelnora-crash] fault: EXCEPTION_ACCESS_VIOLATION (0xc0000005), write at address 0x0\r\n";
    // The absolute address is padded to 16 digits and the offset is not. An offset of 0x1010 in
    // the exe becomes "00007ff6a1b21010 pdbmodule.exe+0x1010".
    const auto frame = [&](int number, quint64 load, const QString &module, quint64 offset) {
        log += QStringLiteral("[pelnora-crash] #%1 %2 %3+0x%4\r\n")
                   .arg(number)
                   .arg(load + offset, 16, 16, QLatin1Char('0'))
                   .arg(module)
                   .arg(offset, 0, 16)
                   .toUtf8();
    };
    // The shared object's frame stands between frames of the exe. A symbolizer that looks up one
    // module at a time has to put the answers back in this order, and the numbers in the expected
    // lines show whether it did.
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
    // A whole line is matched, from ^ to $, for example "#0 storeThrough at /tmp/x/pdbmodule.c:5
    // (pdbmodule.exe+0x1010)". Names are escaped because the dots in them would otherwise match
    // any character, and \S*\b lets any directory precede the file name but not a longer file name
    // that merely ends the same way in a word.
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
    // Set by the builder that failed, with the tool's output. The builders take a Build by value,
    // fill it in and return it, so what buildTwo() set before the call is kept in the result.
    QString error;
    QString dir;
    QString module;          // the file name the trace names
    // The last entry is the one with the debug information, in each format; otherBuildsPairRefused
    // takes it from there, so the order matters.
    QStringList storeFiles;  // what `add` gets, FILE or FILE=DEBUG-FILE
    QStringList folderFiles; // what a modules folder would hold
    // The address of the function FAULT relative to the load base. The expected line is that of
    // the store, so the compiled function has to start with it.
    quint64 faultOffset = 0;
    // What ModuleLine::forFile() gives for the file as shipped, with the identity and without a
    // load base; withBase() adds one for the tests that need it.
    QString moduleLine;
    QString function;
    QString source = QStringLiteral("two.c"); // where the fault is, and its line
    int faultLine = 0;
    // Each build is linked at a time of its own, as two releases are: a PE
    // file's key holds that time.
    quint32 linkTime = 0;
};

// FAULT is replaced by a name given on the command line, so the two builds differ in the function
// a frame should show. The extra function in the second build moves the fault to another offset,
// while its line stays 12 in both: the line cannot tell the builds apart, the name and offset do.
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

// The first group of the first match, with ^ and $ matching at line ends. Without a match the
// result is empty and converts to the number 0, which the builders check for instead of testing
// the match itself.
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
    // --strip-debug leaves the symbol table, so the stripped file may still tell a function's name
    // but no longer its line. The expected frame has a line, and thus needs the .debug file to be
    // found.
    const Run strip = run(QStringLiteral("strip"), {QStringLiteral("--strip-debug"), QStringLiteral("-o"),
                                                    build.dir + QStringLiteral("/two.stripped"), unstripped});
    // The three tools are judged together, with their error output joined. An offset of 0 means
    // that nm did not list the function under the expected name.
    if (build.faultOffset == 0 || split.exitCode != 0 || strip.exitCode != 0) {
        build.error = QStringLiteral("nm or objcopy: ") + QString::fromUtf8(nm.err + split.err + strip.err);
        return build;
    }
    build.module = QStringLiteral("two");
    build.storeFiles = QStringList{build.dir + QStringLiteral("/two.stripped"), unstripped + QStringLiteral(".debug")};
    // A modules folder gets the one unstripped file, the store the split pair: two ways for a
    // release to keep symbols, both tested with the same trace.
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
    // In a folder of its own because both files have to be called two.exe: the trace names a
    // module by its file name, and the unstripped file must bear the same one when it is copied
    // into a modules folder.
    const QString unstripped = build.dir + QStringLiteral("/unstripped/two.exe");
    QDir().mkpath(build.dir + QStringLiteral("/unstripped"));
    // Fixes the time that the linker and strip write into the PE header, so that the two builds
    // get different times even when they are linked within one second. It goes to both tools, for
    // strip writes a header anew.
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
    // An address that was not found is 0 and so is caught by "address <= base", as is one that
    // would make the subtraction below wrap. The message is appended to whatever imageBase() has
    // reported.
    if (strip.exitCode != 0 || address <= base || base == 0) {
        build.error += QStringLiteral("strip or nm: ") + QString::fromUtf8(strip.err + nm.err);
        return build;
    }
    build.faultOffset = address - base;
    build.module = QStringLiteral("two.exe");
    // strip gives the shipped file a key of its own; the store files the
    // unstripped one under it.
    build.storeFiles = QStringList{shipped + QLatin1Char('=') + unstripped};
    // The folder holds the unstripped file while the module line below is the shipped one's, since
    // that is what runs at a customer's. otherBuildIsRefused expects the unstripped file to be
    // accepted for that line.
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
    // _MSC_VER is defined for this target, so the source takes its __declspec branch. The link is
    // started whether or not this succeeds; both results are checked after it, and both outputs
    // are in the message.
    const Run compile = run(clang,
                            QStringList{QStringLiteral("--target=x86_64-pc-windows-msvc"), QStringLiteral("-g"),
                                        QStringLiteral("-gcodeview"), QStringLiteral("-O1"), QStringLiteral("-c"),
                                        QStringLiteral("two.c"), QStringLiteral("-o"), QStringLiteral("two.obj")}
                                + defines,
                            build.dir);
    // /timestamp does here what SOURCE_DATE_EPOCH does for mingw-w64: it gives the image the
    // build's own link time, and with it a key of its own.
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
    // The same kind of map row that buildModules() reads, narrowed to the one function. Its name
    // goes into the expression unescaped, which is fine for the two names buildTwo() gives, being
    // letters only.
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
    // Exe and PDB are both needed in either place, in this order; otherBuildIsRefused replaces one
    // of the two by the other build's.
    build.folderFiles = build.storeFiles;
    build.moduleLine = ModuleLine::forFile(build.dir + QStringLiteral("/two.exe"), &build.error);
    return build;
}

// A shared object of one function, NAME, whose store is on line 7; the
// second build has another function before it.
const char namedSource[] = "volatile int namedSink;\n"                        // 1
                           "#ifdef SECOND_BUILD\n"                            // 2
                           "__attribute__((noinline)) void padding(void) { namedSink = 1; namedSink = 2; }\n" // 3
                           "#endif\n"                                         // 4
                           "__attribute__((noinline)) void NAME(volatile int *target)\n" // 5
                           "{\n"                                              // 6
                           "    *target = 7; /* line 7 */\n"                  // 7
                           "}\n";                                             // 8
const int namedStoreLine = 7;

// A small library with one function to find. `error` must be checked first: after a failure the
// offset and the module line may be unset.
struct SharedObject
{
    QString error;
    QString path;
    QString function;
    quint64 offset = 0; // of the function, which a PT_LOAD at 0 makes the trace's
    QString moduleLine;
};

// Compiles `namedSource` into `dir` with the function called `function`. Two libraries in one
// folder need different function names, for the source file is named after the function and would
// be overwritten.
SharedObject buildSharedObject(const QString &dir, const QString &fileName, const QString &function,
                               bool second = false)
{
    SharedObject built;
    built.path = dir + QLatin1Char('/') + fileName;
    built.function = function;
    // The function's name in the file name makes the expected "at FILE:LINE" differ between builds
    // too, so a frame named from the wrong build is wrong in both parts.
    const QString source = dir + QStringLiteral("/source-") + function + QStringLiteral(".c");
    if (!TestEnvironment::writeFile(source, namedSource)) {
        built.error = QStringLiteral("cannot write ") + source;
        return built;
    }
    // The source tests for SECOND_BUILD alone; FIRST_BUILD merely fills the place of an argument.
    // --build-id asks for the identity by which the module line is matched, whatever the
    // compiler's default is.
    const Run cc = run(QStringLiteral(PELNORA_CXX_COMPILER),
                       {QStringLiteral("-x"), QStringLiteral("c"), QStringLiteral("-g"), QStringLiteral("-O1"),
                        QStringLiteral("-fPIC"), QStringLiteral("-shared"), QStringLiteral("-Wl,--build-id"),
                        QStringLiteral("-DNAME=") + function,
                        second ? QStringLiteral("-DSECOND_BUILD") : QStringLiteral("-DFIRST_BUILD"), source,
                        QStringLiteral("-o"), built.path});
    const Run nm = run(QStringLiteral("nm"), {built.path});
    built.offset = captured(QString::fromUtf8(nm.out), QStringLiteral("^([0-9a-f]+) T ") + function + QLatin1Char('$'))
                       .toULongLong(nullptr, 16);
    // nm has run even if the compiler failed; the two are checked here together. The error that
    // ModuleLine may report further down is left in the same field, for the caller to see.
    if (cc.exitCode != 0 || built.offset == 0) {
        built.error = QStringLiteral("cc or nm: ") + QString::fromUtf8(cc.err + nm.err);
        return built;
    }
    built.moduleLine = ModuleLine::forFile(built.path, &built.error);
    return built;
}

// A plugin, libplugin.so, of the first build or the second.
Build buildPlugin(Build build, bool second)
{
    // Reuses the directory and function name that buildTwo() has set, and overrides the source
    // name and the line, which buildTwo() set for two.c.
    const SharedObject plugin = buildSharedObject(build.dir, QStringLiteral("libplugin.so"), build.function, second);
    build.error = plugin.error;
    build.module = QStringLiteral("libplugin.so");
    build.storeFiles = build.folderFiles = QStringList{plugin.path};
    build.faultOffset = plugin.offset;
    build.moduleLine = plugin.moduleLine;
    build.source = QStringLiteral("source-") + build.function + QStringLiteral(".c");
    build.faultLine = namedStoreLine;
    return build;
}

// The first build or the second, which has another function before the
// fault's and names that one otherwise.
Build buildTwo(const QString &format, const QString &root, bool second)
{
    // Sets what the formats have in common, then hands the Build to the one builder for `format`.
    // "elf", "mingw" and "plugin" are told apart by name and anything else becomes a PDB build.
    // The folders "first" and "second" lie under `root`, so two formats in one test need different
    // roots.
    Build build;
    build.dir = root + (second ? QStringLiteral("/second") : QStringLiteral("/first"));
    build.function = second ? QStringLiteral("secondBuildFault") : QStringLiteral("firstBuildFault");
    // The two times are 3600 seconds apart and fixed, which makes the PE keys differ between the
    // builds and stay the same from run to run. The ELF and plugin builders do not use them; there
    // the build-id differs with the content.
    build.linkTime = second ? 1767225600 : 1767222000;
    build.faultLine = twoBuildFaultLine;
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
    if (format == QLatin1String("plugin"))
        return buildPlugin(build, second);
    return buildPdb(build, defines);
}

// A log ending with a trace of one frame, the fault, and the module's line.
QByteArray oneFrameTrace(const Build &build)
{
    // The absolute address is the same whatever the offset is, so it gives no true load base. That
    // does no harm as long as the module line has no base either: the frame is then matched to it
    // by the module's name.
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
    // The log is the last argument, after the options. The variable is first set to nothing, so
    // that a developer's own symbol path cannot lend symbols to a test; an entry in `environment`
    // of the same name comes later in the list and replaces it.
    return run(QStringLiteral("python3"),
               QStringList{QStringLiteral(PELNORA_SOURCE_DIR "/tools/pelnora-symbolize")} + args + QStringList{log},
               QString(), QStringList{QStringLiteral("_NT_SYMBOL_PATH=")} + environment);
}

// The expected line for frame 0 of a trace made from `build`. As the pattern holds function,
// source, line and offset, a frame named from the other build does not match it.
QRegularExpression faultFrame(const Build &build)
{
    return frameLine(0, build.function, build.source, build.faultLine, build.module, build.faultOffset);
}

const QString symbolizeCommand = QStringLiteral(PELNORA_SOURCE_DIR "/tools/pelnora-symbolize");

// A shell command line, the environment as for symbolizeWith.
Run shell(const QString &script, const QStringList &environment = {})
{
    // The exit code is that of the shell, hence of the last command in a pipeline. Paths put into
    // `script` have to go through quoted() first.
    return run(QStringLiteral("sh"), {QStringLiteral("-c"), script}, QString(),
               QStringList{QStringLiteral("_NT_SYMBOL_PATH=")} + environment);
}

QString quoted(const QString &text)
{
    // A single quote inside ends the quoted part, adds an escaped quote and opens a new one: it's
    // becomes 'it'\''s'. Nothing else is special to the shell between single quotes, so spaces,
    // dollars and backslashes need no care.
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

QString quotedAll(const QStringList &texts)
{
    QStringList out;
    for (const QString &text : texts)
        out << quoted(text);
    return out.join(QLatin1Char(' '));
}

// `add` under the umask, as a release engineer's shell runs it.
Run addToStore(const QString &store, const QStringList &files, const QString &umask = QStringLiteral("022"))
{
    // The umask is set in the shell and kept across exec, so Python makes its files under it and
    // its exit code is the one returned. The four texts are put in by one arg() call, which does
    // not look for place markers within text it has just inserted, such as a path with "%2" in it.
    return shell(QStringLiteral("umask %1 && exec python3 %2 add --store %3 %4")
                     .arg(umask, quoted(symbolizeCommand), quoted(store), quotedAll(files)));
}

// A store: `add` files every FILE and shows nothing on standard error.
void fileIntoStore(const QString &store, const QStringList &files)
{
    // A failed QVERIFY2 leaves this function and not the test that called it. Callers therefore
    // ask QTest::currentTestFailed() right after, or they would go on with a store that was not
    // filled.
    const Run added = addToStore(store, files);
    QVERIFY2(added.exitCode == 0 && added.err.isEmpty(), QByteArray(added.out + added.err).constData());
}

// The old line "module: NAME IDENTITY" with the load base that the library
// writes now between the two.
QString withBase(const QString &moduleLine, quint64 base)
{
    // Puts the base in front of the identity: "module: two build-id ab12" becomes "module: two
    // base BASE build-id ab12", BASE being the text that ModuleLine::baseText() makes. A line with
    // neither kind of identity comes back unchanged.
    const int identity = moduleLine.indexOf(QRegularExpression(QStringLiteral(" (build-id|image) ")));
    return identity < 0 ? moduleLine
                        : moduleLine.left(identity) + QStringLiteral(" base ") + ModuleLine::baseText(base)
                              + moduleLine.mid(identity);
}

QByteArray frameText(int number, quint64 base, const QString &module, quint64 offset, bool interrupted = false)
{
    // The address is computed as base + offset, so subtracting the offset from it gives back the
    // base that tells modules of one name apart. Base 0x7f1000000000 and offset 0x1139 give "#0
    // 00007f1000001139 two+0x1139".
    return QStringLiteral("[pelnora-crash] #%1 %2 %3+0x%4%5\n")
        .arg(number)
        .arg(base + offset, 16, 16, QLatin1Char('0'))
        .arg(module)
        .arg(offset, 0, 16)
        .arg(interrupted ? QStringLiteral(" (interrupted)") : QString())
        .toUtf8();
}

QByteArray traceAround(const QByteArray &body)
{
    // `body` has to end with a line end, or the closing marker would join its last line. The
    // frames come first and the module lines after them, as the callers build it.
    return "[pelnora-crash] crash trace\n[pelnora-crash] fault: a write at address 0x0\n" + body
           + "[pelnora-crash] end of crash trace\n";
}

// The frame line of an exact address after the fault's own: marked so.
QRegularExpression interruptedFrameLine(int number, const QString &function, const QString &file, int line,
                                        const QString &module, quint64 offset)
{
    // Takes the pattern apart again: its last character is the $ that frameLine() put there, and
    // the mark has to come before the end of the line. Should frameLine() end its pattern
    // otherwise, this would cut off something else.
    QString pattern = frameLine(number, function, file, line, module, offset).pattern();
    pattern.chop(1);
    return QRegularExpression(pattern + QStringLiteral(" \\(interrupted\\)$"), QRegularExpression::MultilineOption);
}

// Bytes that are no format, the same in every run.
QByteArray garbage(int size, quint32 seed)
{
    // A linear congruential generator: the state is unsigned and so wraps without undefined
    // behaviour, and each byte is taken from bits 16 to 23, as the lowest bits of such a generator
    // repeat soon. One seed gives one sequence, so a failure can be repeated.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = char(seed >> 16);
    }
    return bytes;
}

// strace's lines of the calls that name `word`; empty when strace ran and
// no call named it. strace is optional: `ran` tells whether it was there.
QStringList tracedCalls(const QString &traceFile, const QString &word)
{
    // An empty list does not show by itself that strace recorded anything. hostileNamesRefused
    // first looks for the log's own name in the file, and takes the absence of the canary as proof
    // after that.
    QStringList calls;
    for (const QByteArray &line : TestEnvironment::readFile(traceFile).split('\n')) {
        if (line.contains(word.toUtf8()))
            calls << QString::fromUtf8(line);
    }
    return calls;
}

// pelnora-symbolize under strace, its calls of `calls` written to `traceFile`.
Run symbolizeTraced(const QString &calls, const QString &traceFile, const QStringList &args, const QString &log)
{
    // -f follows child processes, so the calls of the tools that the symbolizer starts are seen
    // too. -qq and signal=none keep exit and signal notes out of the file; pdbOnlyStore needs
    // that, as it takes an empty file to mean that no such call was made.
    return run(QStringLiteral("strace"),
               QStringList{QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-e"), QStringLiteral("signal=none"), QStringLiteral("-e"),
                           QStringLiteral("trace=") + calls, QStringLiteral("-o"), traceFile, QStringLiteral("python3"),
                           symbolizeCommand}
                   + args + QStringList{log},
               QString(), {QStringLiteral("_NT_SYMBOL_PATH=")});
}

int fileMode(const QString &path)
{
    struct stat status;
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A path that
    // cannot be examined gives -1, which equals no expected mode.
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// Every file and folder below `root`, and `root` itself.
QStringList everythingIn(const QString &root, QDir::Filters filters)
{
    QStringList found;
    // The iterator below leaves out the root itself, yet its mode matters as much as a
    // subfolder's: a store whose top folder is closed cannot be read by another user.
    if (filters & QDir::Dirs)
        found << root;
    // Hidden entries are included, so that a temporary file left behind under a dotted name shows
    // up in the counts of filed files.
    QDirIterator it(root, filters | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

// Bytes of a file with a little-endian field overwritten.
QByteArray patched(QByteArray bytes, int at, quint64 value, int size)
{
    // The lowest byte goes first: 0x7ffffff0 in 4 bytes at 0x3C is written as f0 ff ff 7f. Bytes
    // past the end are left out and do not enlarge the file. The array came in by value, so the
    // caller's data stays as it was.
    for (int i = 0; i < size && at + i < bytes.size(); ++i)
        bytes[at + i] = char(value >> (8 * i));
    return bytes;
}

quint64 field(const QByteArray &bytes, int at, int size)
{
    // Reads from the highest byte down, so that the bytes 40 01 give 0x0140. There is no range
    // check: the caller has to make sure that `at` + `size` lies within the bytes.
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes.at(at + i));
    return value;
}

// An ELF64 file whose first note section claims more bytes than any file has.
QByteArray elfWithEndlessNote(const QByteArray &elf)
{
    // From the ELF64 header: the offset of the section header table at 0x28, the size of one entry
    // at 0x3A and the number of entries at 0x3C.
    const quint64 sections = field(elf, 0x28, 8);
    const int count = int(field(elf, 0x3C, 2)), size = int(field(elf, 0x3A, 2));
    for (int i = 0; i < count; ++i) {
        const int header = int(sections) + i * size;
        // An entry's type is at +4 and its size field at +0x20, 8 bytes long; thus the test that
        // 0x28 bytes of the entry are there covers both the read and the write.
        if (header + 0x28 <= elf.size() && field(elf, header + 4, 4) == 7) // SHT_NOTE
            return patched(elf, header + 0x20, 0x7fffffffffff0000ull, 8);
    }
    // Empty when there is no note section. damagedFileNotFiled checks for that, so the row cannot
    // silently turn into a test of an empty file.
    return QByteArray();
}

} // namespace

// Qt Test runs each slot once per row of the slot of the same name with _data, or once if there is
// none. Each test function makes its own TestEnvironment and builds its modules there, so the
// tests share no state and can be run one by one.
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
    void sameNameTwoBuilds_data();
    void sameNameTwoBuilds();
    void baseOfNoModuleLine();
    void hostileNamesRefused_data();
    void hostileNamesRefused();
    void damagedTraceLines_data();
    void damagedTraceLines();
    void logReadAsStream_data();
    void logReadAsStream();
    void filedAsUmaskAllows_data();
    void filedAsUmaskAllows();
    void damagedFileNotFiled_data();
    void damagedFileNotFiled();
    void otherBuildsPairRefused_data();
    void otherBuildsPairRefused();
    void debuginfodServesStore();
    void pdbOnlyStore_data();
    void pdbOnlyStore();
    void installedCommand();

private:
    // Fills *first and *second, or fails the test and returns early. A QVERIFY cannot leave the
    // calling test, so each caller checks QTest::currentTestFailed() before it uses the builds.
    static void buildBoth(const QString &format, const QString &root, Build *first, Build *second);
};

// The two builds of the program, which differ where the trace looks.
void tst_Symbolize::buildBoth(const QString &format, const QString &root, Build *first, Build *second)
{
    *first = buildTwo(format, root, false);
    QVERIFY2(first->error.isEmpty(), qPrintable(first->error));
    *second = buildTwo(format, root, true);
    QVERIFY2(second->error.isEmpty(), qPrintable(second->error));
    // The tests are worth something only if the builds differ in both respects. With equal offsets
    // a mix-up could hit the right place by chance, and with equal module lines the store would
    // have nothing to tell them apart by.
    QVERIFY(first->faultOffset != second->faultOffset);
    QVERIFY(first->moduleLine != second->moduleLine);
}

void tst_Symbolize::pdbAndDwarfFramesInOneTrace_data()
{
    // `linkPdb` is the name the linker writes, `altPath` the path recorded instead if it is not
    // empty, and `modulesPdb` the name the file has when the symbolizer looks for it. The rows
    // vary which of these agree.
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
    // Built anew for each row, since the recorded PDB path is part of the exe and cannot be
    // changed afterwards by renaming files.
    const Modules modules = buildModules(env.path(), linkPdb, altPath, modulesPdb);
    QVERIFY2(modules.error.isEmpty(), qPrintable(modules.error));
    const QString log = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(log, traceLog(modules)));

    const Run result = symbolizeWith({QStringLiteral("--modules"), modules.dir}, log);
    const QString out = QString::fromUtf8(result.out);
    const QString report = out + QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0, qPrintable(report));
    // The trace's own heading has to come through, without the log prefix. The log has CR LF line
    // ends, so this and the patterns ending in $ also show that no carriage return is left in a
    // frame line.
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
    // Recorded name, module name and file name agree here, so the lookup finds the file for
    // certain and the row's own fault, no tool or no PDB, is the one thing that can leave the
    // frames unnamed.
    const Modules modules = buildModules(env.path(), QStringLiteral("pdbmodule.pdb"), QString(),
                                         QStringLiteral("pdbmodule.pdb"));
    QVERIFY2(modules.error.isEmpty(), qPrintable(modules.error));
    const QString log = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(log, traceLog(modules)));
    const QString pdb = modules.dir + QStringLiteral("/pdbmodule.pdb");
    // Written over the real PDB after the build: the file is found under its name but its content
    // is a line of text.
    if (!havePdb)
        QVERIFY(TestEnvironment::writeFile(pdb, "not a PDB\n"));
    // A path whose folder does not exist. It is passed explicitly, so the row works the same on a
    // machine that has llvm-symbolizer installed.
    const QString missing = env.path() + QStringLiteral("/no-such-dir/llvm-symbolizer");

    const Run result = symbolizeWith(QStringList{QStringLiteral("--modules"), modules.dir}
                                         + (haveSymbolizer ? QStringList()
                                                           : QStringList{QStringLiteral("--llvm-symbolizer"), missing}),
                                     log);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    const QString report = out + err;
    // Frames that stay unnamed are no failure of the command: the exit code is 0 and the reason
    // goes to standard error.
    QVERIFY2(result.exitCode == 0, qPrintable(report));
    QVERIFY2(out.contains(QStringLiteral("#0 ?? at ??:0 (pdbmodule.exe+0x%1)\n").arg(modules.storeFault, 0, 16)),
             qPrintable(report));
    QVERIFY2(out.contains(QStringLiteral("#3 ?? at ??:0 (pdbmodule.exe+0x%1)\n").arg(modules.mainReturn, 0, 16)),
             qPrintable(report));
    // The exe's trouble must not spread to the other module, which is read from DWARF and needs no
    // PDB.
    QVERIFY2(out.contains(frameLine(2, QStringLiteral("elfCallStore"), QStringLiteral("dwarfmodule.c"), 10, elfModule,
                                    modules.elfReturn)),
             qPrintable(report));
    // One message, for the exe, naming what is missing or wrong.
    QCOMPARE(err.count(QStringLiteral("pelnora-symbolize: ")), 1);
    QVERIFY2(err.contains(QStringLiteral("pelnora-symbolize: ") + peModule), qPrintable(err));
    // The missing tool is named by the path that was asked for, the bad file by the path it was
    // found at; either way the reader learns which one to mend.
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
    // The builds differ in function name and offset, so a trace named from the wrong one cannot
    // match faultFrame().
    buildBoth(format, env.path(), &first, &second);
    if (QTest::currentTestFailed())
        return;

    const QString store = env.path() + QStringLiteral("/store");
    // Both builds go into the store by one command. They have the same file names, two.exe or
    // two.stripped and two.debug, so filing them by name alone would let the second overwrite the
    // first.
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
        // Nothing on standard error means that no candidate was refused on the way: the right file
        // was found by its identity at once, not by trying the others.
        QVERIFY2(named.err.isEmpty(), named.err.constData());
        // No --store this time. The entry replaces the empty variable that symbolizeWith() sets
        // first, and "srv*" before the path is the form in which debuggers write a symbol store.
        const Run fromEnvironment = symbolizeWith({}, log, {QStringLiteral("_NT_SYMBOL_PATH=srv*") + store});
        QVERIFY2(QString::fromUtf8(fromEnvironment.out).contains(faultFrame(*build)),
                 QByteArray(fromEnvironment.out + fromEnvironment.err).constData());
    }
}

void tst_Symbolize::otherBuildIsRefused_data()
{
    QTest::addColumn<QString>("format");
    // When set, the exe comes from the first build and its PDB from the second, so that the module
    // itself passes and the mismatch is found one step later.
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
        // Both builds use the same base names, so the first build's exe is found by putting its
        // folder before the name. The PDB is still taken from the second build.
        const QString from = onlyThePdb && !pdb ? first.dir + QLatin1Char('/') + QFileInfo(file).fileName() : file;
        QVERIFY(QFile::copy(from, folder + QLatin1Char('/') + QFileInfo(file).fileName()));
    }
    // The trace is the first build's throughout; what changes between the two runs below is the
    // content of the folder.
    const QString log = first.dir + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(log, oneFrameTrace(first)));
    const Run result = symbolizeWith({QStringLiteral("--modules"), folder}, log);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0, qPrintable(out + err));
    QVERIFY2(out.contains(QStringLiteral("#0 ?? at ??:0 (%1+0x%2)\n").arg(first.module).arg(first.faultOffset, 0, 16)),
             qPrintable(out + err));
    // The message has to give the module, the path of the file that was refused and the reason.
    // The path is matched within the modules folder, so a complaint about some other file does not
    // count.
    QVERIFY2(err.contains(QRegularExpression(QStringLiteral("^pelnora-symbolize: %1: %2/\\S+ is another build \\(")
                                                 .arg(QRegularExpression::escape(first.module), QRegularExpression::escape(folder)),
                                             QRegularExpression::MultilineOption)),
             qPrintable(err));
    // At the first build's offset the other file has some function or none, so a wrong answer
    // could be the second build's fault or its padding; neither name may appear.
    QVERIFY2(!out.contains(second.function) && !out.contains(QStringLiteral("padding")), qPrintable(out));
    // The exe is the right one: what is missing is its PDB, and the line says so.
    if (onlyThePdb)
        QVERIFY2(err.contains(QStringLiteral("its PDB two.pdb (")), qPrintable(err));

    // The right build's files in the folder name it.
    QVERIFY(QDir(folder).removeRecursively() && QDir().mkpath(folder));
    for (const QString &file : first.folderFiles)
        QVERIFY(QFile::copy(file, folder + QLatin1Char('/') + QFileInfo(file).fileName()));
    // The counter-check: same log, same folder path, right files. It shows that the refusal above
    // came from the identity and not from a folder or file name that the command could not use.
    const Run named = symbolizeWith({QStringLiteral("--modules"), folder}, log);
    QVERIFY2(QString::fromUtf8(named.out).contains(faultFrame(first)), QByteArray(named.out + named.err).constData());
}

void tst_Symbolize::sameNameTwoBuilds_data()
{
    QTest::addColumn<QString>("format");
    // When set, the module lines carry load bases. When not, they are lines of the older form,
    // which leave two modules of one name without a mark to tell whose frame is whose.
    QTest::addColumn<bool>("based");
    QTest::newRow("ELF, by base") << QStringLiteral("elf") << true;
    QTest::newRow("PE with DWARF, by base") << QStringLiteral("mingw") << true;
    QTest::newRow("PE with a PDB, by base") << QStringLiteral("pdb") << true;
    QTest::newRow("ELF shared objects, by base") << QStringLiteral("plugin") << true;
    QTest::newRow("ELF shared objects, lines without base") << QStringLiteral("plugin") << false;
    QTest::newRow("ELF, lines without base") << QStringLiteral("elf") << false;
    QTest::newRow("PE with a PDB, lines without base") << QStringLiteral("pdb") << false;
}

// Two modules of one file name, of two builds (plugins of two folders), in
// one trace, both builds in the store: each frame is named from the build
// of the module line whose base is the frame's address less its offset.
// Lines without base cannot tell them apart: the frames stay unnamed with a
// line that says why, never named from the other build.
void tst_Symbolize::sameNameTwoBuilds()
{
    QFETCH(QString, format);
    QFETCH(bool, based);
    TestEnvironment env;
    QVERIFY(env.isValid());
    Build first, second;
    buildBoth(format, env.path(), &first, &second);
    if (QTest::currentTestFailed())
        return;
    const QString store = env.path() + QStringLiteral("/store");
    fileIntoStore(store, first.storeFiles + second.storeFiles);
    if (QTest::currentTestFailed())
        return;

    // Far enough apart that no address in one module could belong to the other. The differences
    // "address less offset" are exactly these two values.
    const quint64 firstBase = 0x7f1000000000, secondBase = 0x7f2000000000;
    // Frame 1 is marked interrupted because its offset is the first byte of the function. Taken
    // for a return address it would be looked up one byte earlier, which lies before the function.
    // Frame 0 needs no mark, being the fault.
    const QByteArray log = traceAround(
        frameText(0, firstBase, first.module, first.faultOffset)
        + frameText(1, secondBase, second.module, second.faultOffset, true)
        + (based ? withBase(first.moduleLine, firstBase) : first.moduleLine).toUtf8().prepend("[pelnora-crash] ") + "\n"
        + (based ? withBase(second.moduleLine, secondBase) : second.moduleLine).toUtf8().prepend("[pelnora-crash] ")
        + "\n");
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(logPath, log));

    const Run result = symbolizeWith({QStringLiteral("--store"), store}, logPath);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0 && !err.contains(QStringLiteral("Traceback")), qPrintable(out + err));
    if (based) {
        QVERIFY2(out.contains(faultFrame(first)), qPrintable(out + err));
        // Frame 1 must name the second build and keep its mark. If both frames were named from
        // whichever module line came first, frame 0 alone could still pass.
        QVERIFY2(out.contains(interruptedFrameLine(1, second.function, second.source, second.faultLine,
                                                   second.module, second.faultOffset)),
                 qPrintable(out + err));
        QVERIFY2(err.isEmpty(), qPrintable(err));
        return;
    }
    QVERIFY2(out.contains(QStringLiteral("#0 ?? at ??:0 (%1+0x%2)\n").arg(first.module).arg(first.faultOffset, 0, 16)),
             qPrintable(out + err));
    QVERIFY2(out.contains(QStringLiteral("#1 ?? at ??:0 (%1+0x%2) (interrupted)\n")
                              .arg(second.module)
                              .arg(second.faultOffset, 0, 16)),
             qPrintable(out + err));
    // Both function names contain "Fault" with a capital, as do the plugins' source names, so one
    // search covers both builds. The heading "fault:" is in lower case and does not match.
    QVERIFY2(!out.contains(QStringLiteral("Fault")) && !out.contains(QStringLiteral("padding")), qPrintable(out));
    QVERIFY2(err.contains(QStringLiteral("pelnora-symbolize: %1: its frames stay unnamed: ").arg(first.module))
                 && err.contains(QStringLiteral("no load bases")),
             qPrintable(err));
}

// A frame of a module whose base no module line of its name has: unnamed,
// with a line that names the base, while the other module's frame is named.
void tst_Symbolize::baseOfNoModuleLine()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    const SharedObject plugin = buildSharedObject(env.path(), QStringLiteral("libplugin.so"), QStringLiteral("pluginStore"));
    QVERIFY2(plugin.error.isEmpty(), qPrintable(plugin.error));
    // Both frames below have the same module name and offset and differ in their base alone. There
    // is a module line for the first base and none for `stray`, so the base decides whether a
    // frame is named.
    const quint64 base = 0x7f3000000000, stray = 0x7f4000000000;
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(
        logPath, traceAround(frameText(0, base, QStringLiteral("libplugin.so"), plugin.offset)
                             + frameText(1, stray, QStringLiteral("libplugin.so"), plugin.offset, true)
                             + "[pelnora-crash] " + withBase(plugin.moduleLine, base).toUtf8() + "\n")));
    const Run result = symbolizeWith({QStringLiteral("--modules"), env.path()}, logPath);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0, qPrintable(out + err));
    QVERIFY2(out.contains(frameLine(0, plugin.function, QStringLiteral("source-pluginStore.c"), namedStoreLine,
                                    QStringLiteral("libplugin.so"), plugin.offset)),
             qPrintable(out + err));
    QVERIFY2(out.contains(QStringLiteral("#1 ?? at ??:0 (libplugin.so+0x%1) (interrupted)\n").arg(plugin.offset, 0, 16)),
             qPrintable(out + err));
    // The message gives the base in the form that module lines use, so the reader can look for it
    // in the trace.
    QVERIFY2(err.contains(QStringLiteral("load base ") + ModuleLine::baseText(stray)), qPrintable(err));
}

void tst_Symbolize::hostileNamesRefused_data()
{
    // `module` is the name the frame and the module line give. A `pdbName` that is not empty
    // selects the other setup, where the module is harmless and its PDB name is the hostile one.
    // `moduleLine` tells whether the trace has such a line at all.
    QTest::addColumn<QByteArray>("module");
    QTest::addColumn<QByteArray>("pdbName");
    QTest::addColumn<bool>("moduleLine");
    // OUTSIDE stands for the folder beside the modules folder and the store.
    QTest::newRow("parent folder") << QByteArray("../outside/canary") << QByteArray() << true;
    QTest::newRow("parent folder, a trace without module lines") << QByteArray("../outside/canary") << QByteArray() << false;
    QTest::newRow("absolute path") << QByteArray("OUTSIDE/canary") << QByteArray() << true;
    QTest::newRow("absolute path, a trace without module lines") << QByteArray("OUTSIDE/canary") << QByteArray() << false;
    QTest::newRow("Windows separators") << QByteArray("..\\outside\\canary") << QByteArray() << true;
    QTest::newRow("a drive") << QByteArray("C:canary") << QByteArray() << true;
    QTest::newRow("a control character") << QByteArray("canary\x1b[2J") << QByteArray() << true;
    // The length is given because the constructor would otherwise stop at the NUL: six letters,
    // the NUL and ".so" make 10 bytes.
    QTest::newRow("NUL") << QByteArray("canary\0.so", 10) << QByteArray() << false;
    // Opened as the device in any folder on Windows.
    QTest::newRow("a Windows device name") << QByteArray("NUL.dll") << QByteArray() << true;
    QTest::newRow("PDB name with a parent folder") << QByteArray("two.exe") << QByteArray("../outside/canary.pdb") << true;
    QTest::newRow("PDB name, absolute") << QByteArray("two.exe") << QByteArray("OUTSIDE/canary.pdb") << true;
    QTest::newRow("PDB name, a Windows path") << QByteArray("two.exe") << QByteArray("C:\\outside\\canary.pdb") << true;
}

// A trace is anyone's: a module or PDB name that could lead out of the
// stores and the modules folder is refused with a line that says so. The
// canary, a module of the name's build outside them, is never named from
// and (strace, where there is one) never opened.
void tst_Symbolize::hostileNamesRefused()
{
    QFETCH(QByteArray, module);
    QFETCH(QByteArray, pdbName);
    QFETCH(bool, moduleLine);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const QString outside = env.path() + QStringLiteral("/outside"), modules = env.path() + QStringLiteral("/modules");
    const QString store = env.path() + QStringLiteral("/store");
    QVERIFY(QDir().mkpath(outside) && QDir().mkpath(modules) && QDir().mkpath(store));
    // The absolute path is not known before the temporary folder exists, so it is filled in here.
    // QFETCH made copies, and the row's own data keeps its marker.
    module.replace("OUTSIDE", QFile::encodeName(outside));
    pdbName.replace("OUTSIDE", QFile::encodeName(outside));
    const quint64 base = 0x7f5000000000;
    QByteArray body;
    QString canaryFunction;
    if (pdbName.isEmpty()) {
        // The file is called "canary" and lies beside the modules folder and the store, so
        // "../outside/canary" leads to it from either. It is a real library with debug
        // information: following the name would give a named frame, and the test would notice.
        const SharedObject canary = buildSharedObject(outside, QStringLiteral("canary"), QStringLiteral("canaryFunction"));
        QVERIFY2(canary.error.isEmpty(), qPrintable(canary.error));
        canaryFunction = canary.function;
        // The identity stays the canary's own and only the name is exchanged. A file check would
        // therefore accept it as the right build, which leaves the name as the one ground for
        // refusing it.
        const QByteArray line = withBase(canary.moduleLine, base).toUtf8().replace("module: canary ", "module: " + module + ' ');
        // Put together from bytes, so that the control character and the NUL of some rows reach
        // the log as they are.
        body = "[pelnora-crash] #0 " + QByteArray::number(base + canary.offset, 16).rightJustified(16, '0') + ' ' + module
               + "+0x" + QByteArray::number(canary.offset, 16) + "\n" + (moduleLine ? QByteArray("[pelnora-crash] " + line + "\n") : QByteArray());
    } else {
        // The exe in the modules folder, its PDB only outside as the canary.
        const Build build = buildTwo(QStringLiteral("pdb"), env.path(), false);
        QVERIFY2(build.error.isEmpty(), qPrintable(build.error));
        canaryFunction = build.function;
        QVERIFY(QFile::copy(build.dir + QStringLiteral("/two.exe"), modules + QStringLiteral("/two.exe")));
        QVERIFY(QFile::copy(build.dir + QStringLiteral("/two.pdb"), outside + QStringLiteral("/canary.pdb")));
        // After this the copy called canary.pdb is the one PDB left of this build. It truly
        // matches the exe in the modules folder, so just the hostile name stands between the frame
        // and its function.
        QVERIFY(QDir(build.dir).removeRecursively());
        const QByteArray line = withBase(build.moduleLine, base).toUtf8().replace(" pdb two.pdb ", " pdb " + pdbName + ' ');
        body = frameText(0, base, build.module, build.faultOffset) + "[pelnora-crash] " + line + "\n";
    }
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(logPath, traceAround(body)));
    const QStringList args{QStringLiteral("--modules"), modules, QStringLiteral("--store"), store};

    const Run result = symbolizeWith(args, logPath);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0 && !err.contains(QStringLiteral("Traceback")), qPrintable(out + err));
    QVERIFY2(!out.contains(canaryFunction), qPrintable(out + err));
    QVERIFY2(out.contains(QStringLiteral("#0 ?? at ??:0 (")), qPrintable(out + err));
    // An unnamed frame alone could mean that the file was simply not found; the message shows that
    // the name itself was turned down.
    QVERIFY2(err.contains(QStringLiteral(" is refused, ")), qPrintable(err));
    // The refused name is quoted in the message, and a raw escape sequence would act on the
    // terminal of whoever reads it. Neither the escape character nor the NUL may come through.
    QVERIFY2(!err.contains(QLatin1Char('\x1b')) && !err.contains(QChar(0)), qPrintable(err));

    // Skipping here loses nothing that was checked above: those results hold without strace, and
    // what is left out is whether the file was touched.
    if (TestEnvironment::findProgram({QStringLiteral("strace")}).isEmpty())
        QSKIP("strace is missing (tools/install-deps.sh installs it): the files opened are not checked");
    const QString calls = env.path() + QStringLiteral("/calls.txt");
    // execve is watched too, so that the name is caught as well when it is handed to another
    // program as an argument instead of being opened by the symbolizer itself.
    const Run traced = symbolizeTraced(QStringLiteral("open,openat,execve"), calls, args, logPath);
    QVERIFY2(traced.exitCode == 0, traced.err.constData());
    // The control for the check below: the log must have been opened, so its absence would mean
    // that strace recorded nothing and that an empty list proves nothing.
    QVERIFY2(tracedCalls(calls, QStringLiteral("PelnoraLog.txt")).size() > 0, "strace saw not even the log opened");
    const QStringList canaryCalls = tracedCalls(calls, QStringLiteral("canary"));
    QVERIFY2(canaryCalls.isEmpty(), qPrintable(canaryCalls.join(QLatin1Char('\n'))));
}

void tst_Symbolize::damagedTraceLines_data()
{
    QTest::addColumn<QByteArray>("lines");
    // 65536 bytes each, with different seeds. The first has no trace prefix but by chance; the
    // next row puts the prefix after each line end, so that the garbage reaches the parser of
    // frames.
    QTest::newRow("binary garbage") << garbage(1 << 16, 1);
    QTest::newRow("binary garbage in trace lines")
        << garbage(1 << 16, 2).replace('\n', "\n[pelnora-crash] #").prepend("[pelnora-crash] ").append('\n');
    // 20 << 20 is 20971520 bytes in a single line. Together with the limit on the output further
    // down, this shows that such a line is neither echoed in full nor fatal.
    QTest::newRow("a line of 20 MB") << QByteArray("[pelnora-crash] ").append(QByteArray(20 << 20, 'x')).append('\n');
    QTest::newRow("a frame of 20 MB")
        << QByteArray("[pelnora-crash] #1 ").append(QByteArray(20 << 20, 'f')).append(" libnamed.so+0x10\n");
    // The first line has numbers of more than 64 bits, the second an offset larger than its
    // address, so that address less offset is negative, and the third the highest 64-bit address.
    // Python's integers take them all, but a tool or a format behind it may not.
    QTest::newRow("numbers past any integer")
        << QByteArray("[pelnora-crash] #99999999999999999999999 ffffffffffffffffffffffff libnamed.so+0xfffffffffffffffffff\n"
                      "[pelnora-crash] #2 0000000000000010 libnamed.so+0xffffffffffffffff\n"
                      "[pelnora-crash] #3 ffffffffffffffff libnamed.so+0x0\n");
    // Each line stops at or spoils another part: the name, the base, the build-id, the image key,
    // the PDB. Some use the name of the real module, so they compete with its proper line, which
    // comes after them.
    QTest::newRow("module lines cut short or wrong")
        << QByteArray("[pelnora-crash] module: \n"
                      "[pelnora-crash] module: libnamed.so base\n"
                      "[pelnora-crash] module: libnamed.so base zz build-id 00\n"
                      "[pelnora-crash] module: libnamed.so base 0000000000000000 build-id ../../../etc\n"
                      "[pelnora-crash] module: other.dll base 0000000000001000 image ../.. pdb a b\n"
                      "[pelnora-crash] module: other.dll image 00000000 guid zz\n"
                      "[pelnora-crash] module: other.dll image\n");
    QTest::newRow("invalid UTF-8 and NUL")
        << QByteArray("[pelnora-crash] \xff\xfe\x00\xc3 fault\n[pelnora-crash] #4 \xff\xff libnamed.so+0x\xff\n", 60);
    QTest::newRow("markers inside lines")
        << QByteArray("[pelnora-crash] [pelnora-crash] crash trace\n[pelnora-hang] end of crash trace\n\r\r\n");
}

// No input makes the symbolizer fail: whatever a trace holds between its
// real lines, the real frame is named and no Python traceback appears.
void tst_Symbolize::damagedTraceLines()
{
    QFETCH(QByteArray, lines);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const SharedObject named = buildSharedObject(env.path(), QStringLiteral("libnamed.so"), QStringLiteral("namedStore"));
    QVERIFY2(named.error.isEmpty(), qPrintable(named.error));
    const quint64 base = 0x7f6000000000;
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    // The damage lies between the good frame and the good module line, so the reader has to get
    // past it and still connect the two.
    QVERIFY(TestEnvironment::writeFile(logPath, traceAround(frameText(0, base, QStringLiteral("libnamed.so"), named.offset)
                                                            + lines + "[pelnora-crash] "
                                                            + withBase(named.moduleLine, base).toUtf8() + "\n")));
    const Run result = symbolizeWith({QStringLiteral("--modules"), env.path()}, logPath);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    // The messages are cut to 4000 characters, for a failure with a 20 MB line would otherwise
    // flood the test's output.
    QVERIFY2(result.exitCode == 0 && !err.contains(QStringLiteral("Traceback")), qPrintable(err.left(4000)));
    QVERIFY2(out.contains(frameLine(0, named.function, QStringLiteral("source-namedStore.c"), namedStoreLine,
                                    QStringLiteral("libnamed.so"), named.offset)),
             qPrintable(QString(out + err).left(4000)));
    // Less than 1 MiB, although some rows put 20 MB into the trace.
    QVERIFY2(result.out.size() < (1 << 20), "the output is not bounded");
}

void tst_Symbolize::logReadAsStream_data()
{
    QTest::addColumn<bool>("pipe");
    QTest::newRow("a sparse file of 300 MB without a line end") << false;
    QTest::newRow("200 MB of lines through a pipe") << true;
}

// The log is read as a stream: however large it is, the symbolizer's peak
// memory (its own and its programs', as getrusage has it) stays small, and
// the trace at the end is still named.
void tst_Symbolize::logReadAsStream()
{
    QFETCH(bool, pipe);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const SharedObject named = buildSharedObject(env.path(), QStringLiteral("libnamed.so"), QStringLiteral("namedStore"));
    QVERIFY2(named.error.isEmpty(), qPrintable(named.error));
    const quint64 base = 0x7f6000000000;
    // The leading line end closes whatever the filler left open: the sparse file has no line end
    // at all, and head cuts the last of the repeated lines at a byte count. Without it the trace's
    // first marker would stand in the middle of a line.
    const QByteArray trace = "\n" + traceAround(frameText(0, base, QStringLiteral("libnamed.so"), named.offset)
                                                + "[pelnora-crash] " + withBase(named.moduleLine, base).toUtf8() + "\n");
    const QString tracePath = env.path() + QStringLiteral("/trace.txt"), logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(tracePath, trace));
    // A small Python wrapper runs the command, passes its exit code on and writes the peak to
    // standard error, where it is read back below. RUSAGE_CHILDREN gives the largest single
    // process among the children waited for, in kB on Linux, not their sum.
    const QString measured = QStringLiteral(
        "python3 -c 'import resource, subprocess, sys; code = subprocess.call(sys.argv[1:]); "
        "sys.stderr.write(\"peak rss %d kB\\n\" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); "
        "sys.exit(code)' python3 ") + quoted(symbolizeCommand) + QStringLiteral(" --modules ") + quoted(env.path());
    QString script;
    if (pipe) {
        // `yes` repeats the line until head has its 200000000 bytes and closes the pipe. The trace
        // follows on the same stream, and the command reads it as /dev/stdin, where it cannot seek
        // or ask for the size.
        script = QStringLiteral("{ yes '2026-12-17 00:25:24 a line of the application log, as long as such lines are, "
                                "with a few words more' | head -c 200000000; cat %1; } | %2 /dev/stdin")
                     .arg(quoted(tracePath), measured);
    } else {
        QFile log(logPath);
        // Enlarging the file without writing makes a hole that takes next to no disk space but
        // reads as 314572800 zero bytes. The trace is then written behind it.
        QVERIFY(log.open(QIODevice::WriteOnly) && log.resize(300 << 20) && log.seek(300 << 20));
        QVERIFY(log.write(trace) == trace.size());
        // Closing writes out what QFile still holds in its buffer; the command opens the file
        // afterwards by its path.
        log.close();
        script = measured + QLatin1Char(' ') + quoted(logPath);
    }
    const Run result = shell(script);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0 && !err.contains(QStringLiteral("Traceback")), qPrintable(err.right(4000)));
    QVERIFY2(out.contains(frameLine(0, named.function, QStringLiteral("source-namedStore.c"), namedStoreLine,
                                    QStringLiteral("libnamed.so"), named.offset)),
             qPrintable(QString(out + err).right(4000)));
    const QRegularExpressionMatch peak = QRegularExpression(QStringLiteral("peak rss (\\d+) kB")).match(err);
    QVERIFY2(peak.hasMatch(), qPrintable(err.right(4000)));
    // 102400 kB, about a third of the sparse file and half of the piped data, so reading either
    // into memory at once would exceed it.
    QVERIFY2(peak.captured(1).toLongLong() < 100 * 1024, qPrintable(peak.captured()));
}

void tst_Symbolize::filedAsUmaskAllows_data()
{
    // The modes are the usual 0666 for files and 0777 for folders without the umask's bits: with
    // 027 that leaves 0640 and 0750. A file made privately and then renamed into place would stay
    // at 0600 and fail the first two rows.
    QTest::addColumn<QString>("umask");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::newRow("022") << QStringLiteral("022") << 0644 << 0755;
    QTest::newRow("027") << QStringLiteral("027") << 0640 << 0750;
    QTest::newRow("077") << QStringLiteral("077") << 0600 << 0700;
}

// `add` makes files and folders as the umask allows, so that a symbol
// server of another user can serve the store.
void tst_Symbolize::filedAsUmaskAllows()
{
    QFETCH(QString, umask);
    // This local hides the helper function of the same name, which is why the checks below call it
    // as ::fileMode().
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const Build elf = buildTwo(QStringLiteral("elf"), env.path(), false);
    QVERIFY2(elf.error.isEmpty(), qPrintable(elf.error));
    // Given a root of its own because buildTwo() uses the folder "first" under the root, where the
    // ELF build already has its two.c and two.stripped.
    const Build pdb = buildTwo(QStringLiteral("pdb"), env.path() + QStringLiteral("/pe"), false);
    QVERIFY2(pdb.error.isEmpty(), qPrintable(pdb.error));
    const QString store = env.path() + QStringLiteral("/store");
    const Run added = addToStore(store, elf.storeFiles + pdb.storeFiles, umask);
    QVERIFY2(added.exitCode == 0, QByteArray(added.out + added.err).constData());
    const QStringList files = everythingIn(store, QDir::Files);
    // One file per argument, here two of each build. One more would be a leftover, such as a
    // temporary file; one less would mean that two arguments were filed under the same path.
    QCOMPARE(files.size(), elf.storeFiles.size() + pdb.storeFiles.size());
    for (const QString &file : files)
        QVERIFY2(fileMode == ::fileMode(file), qPrintable(QStringLiteral("%1: %2").arg(file).arg(::fileMode(file), 0, 8)));
    // The store's own folder is in the list as well, since `add` had to create it.
    for (const QString &folder : everythingIn(store, QDir::Dirs))
        QVERIFY2(folderMode == ::fileMode(folder),
                 qPrintable(QStringLiteral("%1: %2").arg(folder).arg(::fileMode(folder), 0, 8)));
}

void tst_Symbolize::damagedFileNotFiled_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("ELF cut short") << QStringLiteral("elf cut");
    QTest::newRow("ELF note of an impossible size") << QStringLiteral("elf note");
    QTest::newRow("PE cut short") << QStringLiteral("pe cut");
    QTest::newRow("PE header past the end") << QStringLiteral("pe header");
    QTest::newRow("PDB cut short") << QStringLiteral("pdb cut");
    QTest::newRow("PDB directory damaged") << QStringLiteral("pdb directory");
    QTest::newRow("no module at all") << QStringLiteral("garbage");
    QTest::newRow("empty") << QStringLiteral("empty");
}

// A damaged file among a release's files gets one line and is not filed;
// the others are, and the exit status tells that one was not.
void tst_Symbolize::damagedFileNotFiled()
{
    QFETCH(QString, damage);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const Build elf = buildTwo(QStringLiteral("elf"), env.path(), false);
    QVERIFY2(elf.error.isEmpty(), qPrintable(elf.error));
    const Build pdb = buildTwo(QStringLiteral("pdb"), env.path() + QStringLiteral("/pe"), false);
    QVERIFY2(pdb.error.isEmpty(), qPrintable(pdb.error));
    const QByteArray elfBytes = TestEnvironment::readFile(elf.dir + QStringLiteral("/two"));
    const QByteArray peBytes = TestEnvironment::readFile(pdb.dir + QStringLiteral("/two.exe"));
    const QByteArray pdbBytes = TestEnvironment::readFile(pdb.dir + QStringLiteral("/two.pdb"));
    // The table is built in full for each row and one entry is used. The PE row overwrites the
    // field at 0x3C, which holds the offset of the PE header, with a place far past the end. The
    // PDB row sets the directory size, at offset 44 of the file's first block, to 2 bytes, too few
    // for even the count of streams.
    const QMap<QString, QByteArray> damaged{
        {QStringLiteral("elf cut"), elfBytes.left(200)},
        {QStringLiteral("elf note"), elfWithEndlessNote(elfBytes)},
        {QStringLiteral("pe cut"), peBytes.left(300)},
        {QStringLiteral("pe header"), patched(peBytes, 0x3C, 0x7ffffff0, 4)},
        {QStringLiteral("pdb cut"), pdbBytes.left(100)},
        {QStringLiteral("pdb directory"), patched(pdbBytes, 44, 2, 4)},
        {QStringLiteral("garbage"), garbage(4096, 3)},
        {QStringLiteral("empty"), QByteArray()}};
    // An empty value would mean a misspelt key or a helper that found nothing to damage; both
    // would quietly test the empty file instead of the row's case.
    QVERIFY(damage == QLatin1String("empty") || !damaged.value(damage).isEmpty());
    const QString bad = env.path() + QStringLiteral("/damaged/release.bin");
    QVERIFY(TestEnvironment::writeFile(bad, damaged.value(damage)));

    const QString store = env.path() + QStringLiteral("/store");
    const QString goodElf = elf.dir + QStringLiteral("/two.debug"), goodPdb = pdb.dir + QStringLiteral("/two.pdb");
    // The damaged file stands between two good ones, so the check that both were added also shows
    // that `add` went on after the failure.
    const Run added = addToStore(store, {goodElf, bad, goodPdb});
    const QString out = QString::fromUtf8(added.out), err = QString::fromUtf8(added.err);
    QVERIFY2(added.exitCode != 0, qPrintable(out + err));
    QVERIFY2(!err.contains(QStringLiteral("Traceback")), qPrintable(err));
    const QStringList errLines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Exactly one line, and it begins with the path of the bad file. A second line would be a
    // complaint about a good file or a detail spilling over from a tool.
    QVERIFY2(errLines.size() == 1 && errLines.first().startsWith(QStringLiteral("pelnora-symbolize add: ") + bad),
             qPrintable(err));
    QVERIFY2(out.contains(goodElf + QStringLiteral(": added as ")) && out.contains(goodPdb + QStringLiteral(": added as ")),
             qPrintable(out + err));
    // The two good files and nothing else: no part of the damaged one and no temporary file,
    // hidden ones included.
    QCOMPARE(everythingIn(store, QDir::Files).size(), 2);
}

void tst_Symbolize::otherBuildsPairRefused_data()
{
    QTest::addColumn<QString>("format");
    // "other build" pairs files of two builds, "garbage" and "pe and pdb" give a debug file of the
    // wrong kind, and "no identity" pairs files that do belong together but carry nothing to show
    // it.
    QTest::addColumn<QString>("pair");
    QTest::newRow("ELF, the other build's debug file") << QStringLiteral("elf") << QStringLiteral("other build");
    QTest::newRow("PE with DWARF, the other build unstripped") << QStringLiteral("mingw") << QStringLiteral("other build");
    QTest::newRow("PDB, the other build's PDB") << QStringLiteral("pdb") << QStringLiteral("other build");
    QTest::newRow("ELF, a debug file that is no ELF") << QStringLiteral("elf") << QStringLiteral("garbage");
    QTest::newRow("PE, a debug file that is a PDB") << QStringLiteral("pdb") << QStringLiteral("pe and pdb");
    QTest::newRow("ELF without a build-id") << QStringLiteral("elf") << QStringLiteral("no identity");
    QTest::newRow("PE without a CodeView record") << QStringLiteral("mingw") << QStringLiteral("no identity");
}

// FILE=DEBUG-FILE files DEBUG-FILE under FILE's identity only when the two
// are shown to be one build: a pair of two builds, or one whose identity
// cannot be read, is refused with one line and nothing is filed.
void tst_Symbolize::otherBuildsPairRefused()
{
    QFETCH(QString, format);
    QFETCH(QString, pair);
    TestEnvironment env;
    QVERIFY(env.isValid());
    QString shipped, debug;
    if (pair == QLatin1String("no identity")) {
        const bool elf = format == QLatin1String("elf");
        const QString compiler = elf ? QStringLiteral(PELNORA_CXX_COMPILER)
                                     : TestEnvironment::findProgram({QStringLiteral("x86_64-w64-mingw32-gcc")});
        QVERIFY2(!compiler.isEmpty(), "x86_64-w64-mingw32-gcc is missing: run tools/install-deps.sh");
        QVERIFY(TestEnvironment::writeFile(env.path() + QStringLiteral("/two.c"), twoBuildSource));
        debug = env.path() + (elf ? QStringLiteral("/two") : QStringLiteral("/two.exe"));
        // In a folder of its own, so that the stripped copy can keep the file name of the
        // unstripped one.
        shipped = env.path() + QStringLiteral("/shipped/") + QFileInfo(debug).fileName();
        QVERIFY(QDir().mkpath(QFileInfo(shipped).path()));
        // The ELF build turns the build-id off. The PE build just leaves out the --build-id that
        // buildMingw() passes, without which this linker writes no CodeView record; -O1 fills the
        // argument's place there.
        const Run cc = run(compiler, {QStringLiteral("-x"), QStringLiteral("c"), QStringLiteral("-g"),
                                      QStringLiteral("-DFAULT=noIdentity"), elf ? QStringLiteral("-Wl,--build-id=none") : QStringLiteral("-O1"),
                                      QStringLiteral("two.c"), QStringLiteral("-o"), debug},
                           env.path());
        const Run strip = run(elf ? QStringLiteral("strip") : QStringLiteral("x86_64-w64-mingw32-strip"),
                              {QStringLiteral("-o"), shipped, debug});
        QVERIFY2(cc.exitCode == 0 && strip.exitCode == 0, QByteArray(cc.err + strip.err).constData());
    } else {
        Build first, second;
        buildBoth(format, env.path(), &first, &second);
        if (QTest::currentTestFailed())
            return;
        const QString last = first.storeFiles.last();
        // The mingw-w64 entry is one text, "shipped=unstripped", and the part before the '=' is
        // wanted. A PDB entry has no '=' and comes back whole, so that row pairs the first build's
        // PDB with the second's.
        shipped = format == QLatin1String("elf") ? first.dir + QStringLiteral("/two.stripped") : last.section(QLatin1Char('='), 0, 0);
        const QString otherLast = second.storeFiles.last();
        // The counterpart of the line above: the part after the last '=', or the whole text where
        // there is none. The result is the file with the second build's debug information.
        debug = format == QLatin1String("elf") ? second.dir + QStringLiteral("/two.debug") : otherLast.section(QLatin1Char('='), -1);
        if (pair == QLatin1String("pe and pdb")) {
            // Both from the first build, unlike the row before: the identities would agree, and it
            // is the kind of the debug file that does not fit.
            shipped = first.dir + QStringLiteral("/two.exe");
            debug = first.dir + QStringLiteral("/two.pdb");
        } else if (pair == QLatin1String("garbage")) {
            debug = env.path() + QStringLiteral("/two.debug");
            QVERIFY(TestEnvironment::writeFile(debug, garbage(8192, 4)));
        }
    }
    const QString store = env.path() + QStringLiteral("/store");
    const Run added = addToStore(store, {shipped + QLatin1Char('=') + debug});
    const QString out = QString::fromUtf8(added.out), err = QString::fromUtf8(added.err);
    QVERIFY2(added.exitCode != 0, qPrintable(out + err));
    QVERIFY2(!err.contains(QStringLiteral("Traceback")), qPrintable(err));
    const QStringList errLines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The line has to name the debug file and say "not filed", so that whoever runs `add` in a
    // release script sees which of the many files was left out.
    QVERIFY2(errLines.size() == 1 && errLines.first().contains(debug) && errLines.first().contains(QStringLiteral("not filed")),
             qPrintable(err));
    // Not the debug file under FILE's identity, and not FILE by itself either.
    QVERIFY2(everythingIn(store, QDir::Files).isEmpty(), qPrintable(everythingIn(store, QDir::Files).join(QLatin1Char(' '))));
}

// Debian's debuginfod, as a user of its own (nobody) over the store that
// `add` filed under the usual umask, serves the debug file by its build-id.
// It listens on every address it has, so it runs in a network namespace of
// its own, with nothing but a loopback there.
void tst_Symbolize::debuginfodServesStore()
{
    if (::geteuid() != 0)
        QSKIP("debuginfod is run as another user (nobody) in a network namespace of its own, which needs root");
    for (const QString &program : {QStringLiteral("debuginfod"), QStringLiteral("debuginfod-find"), QStringLiteral("setpriv"),
                                   QStringLiteral("unshare"), QStringLiteral("nsenter"), QStringLiteral("ip")}) {
        if (TestEnvironment::findProgram({program}).isEmpty())
            QSKIP(qPrintable(program + QStringLiteral(" is missing: run tools/install-deps.sh")));
    }
    // Having the program is not enough: a container may refuse to make namespaces even to root. A
    // trial with `true` turns that into a skip instead of a failure.
    if (run(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("true")}).exitCode != 0)
        QSKIP("this machine gives no network namespace (unshare --net fails)");
    TestEnvironment env;
    QVERIFY(env.isValid());
    // The server runs as another user and has to pass through this folder to reach the store, so
    // others get read and search permission but not write.
    QVERIFY(QFile::setPermissions(env.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const Build elf = buildTwo(QStringLiteral("elf"), env.path(), false);
    QVERIFY2(elf.error.isEmpty(), qPrintable(elf.error));
    const QString store = env.path() + QStringLiteral("/store");
    fileIntoStore(store, elf.storeFiles);
    if (QTest::currentTestFailed())
        return;
    const QStringList asNobody{QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                               QStringLiteral("--clear-groups")};
    // Tried as nobody, since the folders above the temporary one count as well, and those the test
    // must not change.
    if (run(asNobody.first(), asNobody.mid(1) + QStringList{QStringLiteral("test"), QStringLiteral("-x"), store}).exitCode != 0)
        QSKIP("nobody cannot reach the test's temporary folder (its parents are closed to others)");
    const QString db = env.path() + QStringLiteral("/db");
    // Qt's permission flags are hexadecimal digits for owner, user, group and other, so 0x7777 is
    // read, write and search for everybody. The server creates its index here as nobody.
    QVERIFY(QDir().mkpath(db) && QFile::setPermissions(db, QFile::Permissions(0x7777)));
    const QString buildId = captured(QString::fromUtf8(run(QStringLiteral("readelf"), {QStringLiteral("-n"), elf.dir + QStringLiteral("/two")}).out),
                                     QStringLiteral("Build ID: ([0-9a-f]+)"));
    QVERIFY(!buildId.isEmpty());

    // Alone in its namespace, any port is free there.
    const QString port = QStringLiteral("8002");
    QProcess server;
    // Both streams are collected in one, so that the failure message further down can show
    // whatever the server printed.
    server.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment serverEnv = QProcessEnvironment::systemEnvironment();
    serverEnv.insert(QStringLiteral("TMPDIR"), db);
    server.setProcessEnvironment(serverEnv);
    // unshare, sh and setpriv each run the next in their own process: killing
    // it ends the server, and the namespace with it.
    server.start(QStringLiteral("unshare"),
                 QStringList{QStringLiteral("--net"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                             QStringLiteral("ip link set lo up && exec \"$@\""), QStringLiteral("sh")}
                     + asNobody
                     + QStringList{QStringLiteral("debuginfod"), QStringLiteral("-F"), QStringLiteral("-p"), port,
                                   QStringLiteral("-d"), db + QStringLiteral("/index.sqlite"), QStringLiteral("-c"),
                                   QStringLiteral("1"), QStringLiteral("-g"), QStringLiteral("0"), store});
    QVERIFY2(server.waitForStarted(waitMs), qPrintable(server.errorString()));
    // Every QVERIFY and QCOMPARE below may return early; the guard ends the server on those paths
    // too. It is declared after `server` and hence runs before that object is destroyed.
    const auto stop = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished(waitMs);
    });
    // The server's loopback cannot be reached from outside its namespace, so the client has to
    // enter it. The process id given by QProcess stays right because each program in the chain
    // replaces the one before it.
    const QString inNamespace = QStringLiteral("--net=/proc/%1/ns/net").arg(server.processId());
    Run found;
    // The server indexes the store in the background after its start, so the first requests may
    // find nothing. They are repeated for up to 30 seconds.
    QDeadlineTimer deadline(30000);
    int attempt = 0;
    do {
        // A cache of its own for each try: debuginfod-find keeps a miss.
        const QStringList clientEnv{QStringLiteral("DEBUGINFOD_URLS=http://127.0.0.1:") + port,
                                    QStringLiteral("DEBUGINFOD_CACHE_PATH=%1/cache-%2").arg(env.path()).arg(++attempt),
                                    QStringLiteral("DEBUGINFOD_TIMEOUT=10")};
        found = run(QStringLiteral("nsenter"), {inNamespace, QStringLiteral("--"), QStringLiteral("debuginfod-find"),
                                                QStringLiteral("debuginfo"), buildId},
                    QString(), clientEnv);
        // Ends the wait at once when the server has died, as no later attempt could succeed; the
        // check after the loop then fails with the server's output.
        if (found.exitCode == 0 || server.state() != QProcess::Running)
            break;
        QTest::qWait(250);
    } while (!deadline.hasExpired());
    QVERIFY2(found.exitCode == 0, QByteArray(found.out + found.err + server.readAll()).constData());
    // debuginfod-find prints the path of the copy in its cache. The next check compares that copy
    // byte for byte with two.debug, so being served the stripped program under the same build-id
    // would not pass.
    const QString served = QString::fromUtf8(found.out).trimmed();
    QCOMPARE(TestEnvironment::readFile(served), TestEnvironment::readFile(elf.dir + QStringLiteral("/two.debug")));
}

void tst_Symbolize::pdbOnlyStore_data()
{
    QTest::addColumn<bool>("exeInModules");
    QTest::newRow("the exe from the modules folder") << true;
    QTest::newRow("no exe") << false;
}

// A debugger's symbol cache holds PDBs only. The exe from the modules
// folder names the frames with the store's PDB, nothing linked on the way
// (strace, where there is one); without the exe the line says what is
// needed, the exe of its name and image key.
void tst_Symbolize::pdbOnlyStore()
{
    QFETCH(bool, exeInModules);
    TestEnvironment env;
    QVERIFY(env.isValid());
    const Build build = buildTwo(QStringLiteral("pdb"), env.path(), false);
    QVERIFY2(build.error.isEmpty(), qPrintable(build.error));
    const QString store = env.path() + QStringLiteral("/store"), modules = env.path() + QStringLiteral("/modules");
    // Just the PDB is filed, though the build also made an exe. The store thus has the symbols but
    // not the image that the trace's offsets refer to.
    fileIntoStore(store, {build.dir + QStringLiteral("/two.pdb")});
    if (QTest::currentTestFailed())
        return;
    QVERIFY(QDir().mkpath(modules));
    if (exeInModules)
        QVERIFY(QFile::copy(build.dir + QStringLiteral("/two.exe"), modules + QStringLiteral("/two.exe")));
    // With the build folder gone, the exe can come from the modules folder alone and the PDB from
    // the store alone. The path of the PDB that the exe records leads nowhere.
    QVERIFY(QDir(build.dir).removeRecursively());
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    const quint64 base = 0x140000000;
    QVERIFY(TestEnvironment::writeFile(logPath, traceAround(frameText(0, base, build.module, build.faultOffset) + "[pelnora-crash] "
                                                            + withBase(build.moduleLine, base).toUtf8() + "\n")));
    const QStringList args{QStringLiteral("--store"), store, QStringLiteral("--modules"), modules};
    const Run result = symbolizeWith(args, logPath);
    const QString out = QString::fromUtf8(result.out), err = QString::fromUtf8(result.err);
    QVERIFY2(result.exitCode == 0, qPrintable(out + err));
    if (!exeInModules) {
        // The key as the module line gives it, so that the message can be held against the trace:
        // the reader has to find the exe of this build and not just one of the same name.
        const QString image = captured(build.moduleLine, QStringLiteral(" image (\\S+) "));
        QVERIFY2(out.contains(QStringLiteral("#0 ?? at ??:0 (two.exe+0x%1)").arg(build.faultOffset, 0, 16)), qPrintable(out + err));
        QVERIFY2(err.contains(QStringLiteral("pelnora-symbolize: two.exe: ")) && err.contains(QStringLiteral("two.exe of image ") + image),
                 qPrintable(err));
        return;
    }
    QVERIFY2(out.contains(faultFrame(build)) && err.isEmpty(), qPrintable(out + err));
    if (TestEnvironment::findProgram({QStringLiteral("strace")}).isEmpty())
        QSKIP("strace is missing (tools/install-deps.sh installs it): links are not checked");
    const QString calls = env.path() + QStringLiteral("/calls.txt");
    // A second run, watching the calls that make links and nothing else. Placing the exe and the
    // PDB side by side through links would be a way to satisfy llvm-symbolizer, and this shows
    // that none is made.
    const Run traced = symbolizeTraced(QStringLiteral("symlink,symlinkat,link,linkat"), calls, args, logPath);
    // The result is checked again under strace, for a run that had failed early would also have
    // made no links.
    QVERIFY2(traced.exitCode == 0 && QString::fromUtf8(traced.out).contains(faultFrame(build)),
             QByteArray(traced.out + traced.err).constData());
    const QString links = QString::fromUtf8(TestEnvironment::readFile(calls)).trimmed();
    QVERIFY2(links.isEmpty(), qPrintable(links));
}

// The command installed with the kit works from its prefix alone: `add`
// files a build, and its trace is named from that store.
void tst_Symbolize::installedCommand()
{
    TestEnvironment env;
    QVERIFY(env.isValid());
    const QString prefix = env.path() + QStringLiteral("/prefix");
    // Installs the one component into a fresh prefix from the build tree, so what is missing from
    // that component is missing in this test too.
    const Run install = run(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(PELNORA_BINARY_DIR),
                                                      QStringLiteral("--prefix"), prefix, QStringLiteral("--component"),
                                                      QStringLiteral("client_sdk")});
    QVERIFY2(install.exitCode == 0, QByteArray(install.out + install.err).constData());
    const QString command = prefix + QStringLiteral("/bin/pelnora-symbolize");
    // The mingw-w64 build files a FILE=DEBUG-FILE pair, which takes `add` through its check of the
    // pair as well as the filing.
    const Build build = buildTwo(QStringLiteral("mingw"), env.path(), false);
    QVERIFY2(build.error.isEmpty(), qPrintable(build.error));
    const QString store = env.path() + QStringLiteral("/store");
    // From another folder, with nothing of the source tree on the way.
    const Run added = run(QStringLiteral("python3"), QStringList{QStringLiteral("-I"), command, QStringLiteral("add"),
                                                                 QStringLiteral("--store"), store} + build.storeFiles,
                          env.path());
    QVERIFY2(added.exitCode == 0, QByteArray(added.out + added.err).constData());
    const QString logPath = env.path() + QStringLiteral("/PelnoraLog.txt");
    QVERIFY(TestEnvironment::writeFile(logPath, oneFrameTrace(build)));
    // -I keeps Python from using PYTHON* variables, the user's packages and the script's own
    // folder for imports. The installed command must thus find by itself whatever it needs under
    // the prefix.
    const Run named = run(QStringLiteral("python3"), {QStringLiteral("-I"), command, QStringLiteral("--store"), store, logPath},
                          env.path(), {QStringLiteral("_NT_SYMBOL_PATH=")});
    QVERIFY2(named.exitCode == 0 && QString::fromUtf8(named.out).contains(faultFrame(build)),
             QByteArray(named.out + named.err).constData());
}

// Runs the tests with a QCoreApplication, which the processes and QTest::qWait() need for their
// events, and without a GUI, so no display is required.
QTEST_GUILESS_MAIN(tst_Symbolize)
#include "tst_symbolize.moc"
