// pelnora-send: writes one message to the daemon's local server through the
// client library, the way the main application does, and waits until the
// daemon has closed the connection.

#include <pelnora/DaemonClient.h>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTextStream>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// These values are the process's exit codes, so scripts may depend on them; keep them in step with
// the usage text.
enum ExitCode { Sent = 0, NotListening = 1, Usage = 2, NotClosed = 3 };

const int connectTimeoutMs = 5000;
// The usage text states this limit as 10 s, so change both together.
const int closeTimeoutMs = 10000;

const char usageText[] =
    "Usage:\n"
    "  pelnora-send [--server NAME] quit\n"
    "  pelnora-send [--server NAME] crash [key=value ...]\n"
    "  pelnora-send [--server NAME] --raw < message\n"
    "\n"
    "quit   sends {\"type\":\"quit\"}.\n"
    "crash  sends one JSON object: \"type\":\"crash\" and each key=value as a\n"
    "       string (a later key wins; the value may itself contain '=').\n"
    "--raw  sends standard input byte for byte.\n"
    "--server NAME  the local server to write to (default PelnoraDaemon).\n"
    "\n"
    "Exit codes: 0 sent and closed by the daemon, 1 no daemon listening,\n"
    "2 usage error, 3 the daemon did not close the connection within 10 s.\n";

void printErr(const QString &text)
{
    // Qt::endl also flushes, so the message is out before the process returns its exit code.
    QTextStream(stderr) << text << Qt::endl;
}

int usageError(const QString &why)
{
    printErr(QStringLiteral("pelnora-send: ") + why);
    std::fputs(usageText, stderr);
    return Usage;
}

// Builds the crash object from key=value arguments; false on a malformed one.
// A crash report starts with a UTF-8 byte-order mark, as the library sends it.
bool buildCrash(const QStringList &pairs, QByteArray *message, QString *error)
{
    // A vector of pairs keeps repeated keys and their order, which the rule that a later key wins
    // depends on. Without any arguments the report holds just the type.
    std::vector<std::pair<std::string, std::string>> object{{"type", "crash"}};
    for (const QString &pair : pairs) {
        const int eq = pair.indexOf(QLatin1Char('='));
        // Refuses both a missing '=' (-1) and an empty key (0), while "key=" is fine and gives an
        // empty value.
        if (eq <= 0) {
            *error = QStringLiteral("expected key=value, got \"%1\"").arg(pair);
            return false;
        }
        // Splits at the first '=' only: "a=b=c" gives the key "a" and the value "b=c".
        object.emplace_back(pair.left(eq).toUtf8().toStdString(), pair.mid(eq + 1).toUtf8().toStdString());
    }
    *message = QByteArray::fromStdString(pelnora::DaemonClient::jsonObject(object, true));
    return true;
}

QByteArray readStandardInput()
{
    QFile in;
    // If standard input cannot be opened, the result is the same empty message as for empty input.
    if (!in.open(stdin, QIODevice::ReadOnly))
        return QByteArray();
    return in.readAll();
}

// Sends the message, waits for the outcome and turns it into an exit code, with a line on standard
// error for anything but success.
int send(const QString &server, const QByteArray &message)
{
    pelnora::DaemonAddress address;
    address.serverName = server.toUtf8().toStdString();
    address.connectTimeoutMs = connectTimeoutMs;
    address.closeTimeoutMs = closeTimeoutMs;
    // There is no default case, so a compiler can warn when SendStatus gains a value that is not
    // handled here.
    switch (pelnora::DaemonClient::sendRaw(message.toStdString(), address)) {
    case pelnora::SendStatus::Taken:
        return Sent;
    case pelnora::SendStatus::NoDaemon:
        printErr(QStringLiteral("pelnora-send: no daemon is listening on \"%1\"").arg(server));
        return NotListening;
    case pelnora::SendStatus::TimedOut:
        // The daemon answers nothing; it reads, then drops the connection.
        printErr(QStringLiteral("pelnora-send: \"%1\" did not close the connection within %2 ms")
                     .arg(server)
                     .arg(closeTimeoutMs));
        return NotClosed;
    case pelnora::SendStatus::Failed:
        // Leaves the switch for the general message below. The exit code is the same as for no
        // daemon, so only the text on standard error tells the two apart.
        break;
    }
    printErr(QStringLiteral("pelnora-send: writing to \"%1\" failed").arg(server));
    return NotListening;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Drops the program's own name.
    QStringList args = app.arguments().mid(1);

    QString server = QStringLiteral("PelnoraDaemon");
    // Options count only in front of the command. After it, an argument such as "--x=1" is an
    // ordinary crash field with the key "--x".
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--help")) {
            std::fputs(usageText, stdout);
            return Sent;
        }
        if (option == QLatin1String("--raw")) {
            // --raw must therefore come last: "--server NAME --raw" works, but "--raw --server
            // NAME" is refused.
            if (!args.isEmpty())
                return usageError(QStringLiteral("--raw takes no further arguments"));
            return send(server, readStandardInput());
        }
        if (option == QLatin1String("--server")) {
            // The empty name is refused here, before any connection is tried.
            if (args.isEmpty() || args.first().isEmpty())
                return usageError(QStringLiteral("--server needs a name"));
            // If --server is given more than once, the last name is used.
            server = args.takeFirst();
            continue;
        }
        return usageError(QStringLiteral("unknown option ") + option);
    }

    if (args.isEmpty())
        return usageError(QStringLiteral("no message given"));
    const QString command = args.takeFirst();
    QByteArray message;
    if (command == QLatin1String("quit")) {
        // Refuse extra arguments instead of dropping them, so a mistyped crash command does not
        // end up as a quit.
        if (!args.isEmpty())
            return usageError(QStringLiteral("quit takes no fields"));
        message = QByteArrayLiteral("{\"type\":\"quit\"}");
    } else if (command == QLatin1String("crash")) {
        QString error;
        // The message is complete before send() is called, so a malformed pair means that nothing
        // reaches the daemon.
        if (!buildCrash(args, &message, &error))
            return usageError(error);
    } else {
        return usageError(QStringLiteral("unknown message \"%1\"").arg(command));
    }
    return send(server, message);
}
