// How one client's message is read off its connection: a real QLocalServer
// in this process, and a client on a thread of its own that writes the way
// a main application might, in pieces, with pauses, closing or not.

#include "message/ClientConnection.h"
#include "message/JsonEndScanner.h"
#include "support/RawLocalClient.h"
#include "support/TestData.h"
#include "support/TestEnvironment.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using End = ClientConnection::End;

// Time that read() gets for one message. The slowest row that must finish inside it sends six
// pieces with five gaps of 150 ms, 750 ms in all, so a longer gap or more cuts would turn a
// complete document into a passed deadline.
const int readWindowMs = 1000;
// Brackets and an escaped quote stand inside the strings, and both remarks and passWord end in an
// escaped backslash just before the closing quote. A scanner that counts brackets inside strings,
// or takes that last quote for an escaped one, misjudges the end.
const QByteArray crash = QByteArrayLiteral(
    "{\"type\":\"crash\",\"clientVersion\":\"5.4.3\",\"remarks\":\"saving {a} [b] \\\"c\\\" \\\\\","
    "\"passWord\":\"x\\\\\"}");

QByteArray utf16be(const QString &text)
{
    QByteArray bytes("\xFE\xFF", 2);
    for (const QChar c : text)
        bytes += char(c.unicode() >> 8) + QByteArray(1, char(c.unicode() & 0xFF));
    return bytes;
}

QByteArray utf32le(const QString &text)
{
    // The length must be given because the mark holds zero bytes. Without it the array would stop
    // after FF FE, which is the UTF-16LE mark.
    QByteArray bytes("\xFF\xFE\x00\x00", 4);
    for (const uint c : text.toUcs4()) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes += char((c >> shift) & 0xFF);
    }
    return bytes;
}

// U+7B22 and U+5C22 are written 22 7B and 22 5C in UTF-16LE: a quote, then
// an opening brace or a backslash, to anything that reads single bytes.
const QString trickyText = QStringLiteral("{\"remarks\":\"\u7B22\u5C22\u7B22\",\"type\":\"crash\"}");

} // namespace

// Qt Test runs a _data() function first and then its test once per row. scanner() checks
// JsonEndScanner alone on every prefix of a text; read() checks ClientConnection over a live
// socket, where timing and closing count too.
class tst_ClientConnection : public QObject
{
    Q_OBJECT

private slots:
    void scanner_data();
    void scanner();
    void read_data();
    void read();
};

void tst_ClientConnection::scanner_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Length of the shortest beginning that has ended, and of the shortest
    // that can no longer end; -1 for never.
    QTest::addColumn<int>("endsAt");
    QTest::addColumn<int>("stopsAt");

    const QByteArray chinese = QByteArray("\xEF\xBB\xBF") + QStringLiteral("{\"r\":\"程序崩溃了\"}").toUtf8();
    QTest::newRow("object") << crash << crash.size() << -1;
    QTest::newRow("nested arrays and objects") << QByteArray("[{\"a\":[[],{}]},[]]") << 18 << -1;
    // Four bytes of leading white space plus the nine of the object give 13. The brace inside the
    // string must not close it, and the trailing blanks leave it ended.
    QTest::newRow("white space around") << QByteArray(" \r\n\t{\"a\":\"}\"} \n") << 13 << -1;
    QTest::newRow("escaped backslash before the closing quote")
        << QByteArray("{\"a\":\"\\\\\",\"b\":\"]}\"}") << 19 << -1;
    QTest::newRow("UTF-8 byte-order mark and Chinese") << chinese << chinese.size() << -1;
    QTest::newRow("UTF-16LE, units that hold a quote and a brace")
        << TestData::utf16leWithBom(trickyText) << TestData::utf16leWithBom(trickyText).size() << -1;
    QTest::newRow("UTF-16BE") << utf16be(trickyText) << utf16be(trickyText).size() << -1;
    QTest::newRow("UTF-32LE") << utf32le(trickyText) << utf32le(trickyText).size() << -1;
    // The space keeps the document ended; the q after it, the second extra byte, makes an end
    // impossible.
    QTest::newRow("text after the object") << crash + " quit" << crash.size() << crash.size() + 2;
    QTest::newRow("a second object") << QByteArray("{}{}") << 2 << 3;
    QTest::newRow("text before the object") << "quit " + crash << -1 << 1;
    QTest::newRow("top-level string") << QByteArray("\"crash\"") << -1 << 1;
    // Dropping four bytes takes away the escaped backslash, the closing quote and the brace, so
    // the text stops inside the passWord value and more input could still end it.
    QTest::newRow("cut inside a string") << crash.left(crash.size() - 4) << -1 << -1;
    QTest::newRow("nothing") << QByteArray() << -1 << -1;
}

// Whatever the pieces, the scanner ends exactly where the whole text does.
void tst_ClientConnection::scanner()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, endsAt);
    QFETCH(int, stopsAt);

    for (int length = 0; length <= bytes.size(); ++length) {
        const QByteArray head = bytes.left(length);
        const bool stopped = stopsAt >= 0 && length >= stopsAt;
        // A text that can no longer end no longer counts as ended. For {}{} the prefix of length 2
        // has ended, and from length 3 on only cannotEnd() holds.
        const bool ended = endsAt >= 0 && length >= endsAt && !stopped;
        const auto where = [length](int cut) {
            return QStringLiteral("length %1, cut at %2").arg(length).arg(cut).toLatin1();
        };

        JsonEndScanner whole;
        whole.feed(head);
        QVERIFY2(whole.hasEnded() == ended, where(length).constData());
        QVERIFY2(whole.cannotEnd() == stopped, where(length).constData());

        JsonEndScanner byteWise;
        for (const char byte : head)
            byteWise.feed(QByteArray(1, byte));
        QVERIFY2(byteWise.hasEnded() == ended, where(1).constData());
        QVERIFY2(byteWise.cannotEnd() == stopped, where(1).constData());

        // Steps of three give odd and even cuts, so two-byte units are split as well as kept
        // whole. The first cut hands over an empty piece, which must change nothing.
        for (int cut = 0; cut <= length; cut += 3) {
            JsonEndScanner twoPieces;
            twoPieces.feed(head.left(cut));
            twoPieces.feed(head.mid(cut));
            QVERIFY2(twoPieces.hasEnded() == ended, where(cut).constData());
        }
    }
}

void tst_ClientConnection::read_data()
{
    const auto split = &RawLocalClient::piecesOf;
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("gapMs");        // between two pieces
    QTest::addColumn<bool>("clientCloses"); // else it waits for the daemon to close
    QTest::addColumn<int>("end");
    QTest::addColumn<QByteArray>("bytes");

    // Offset 70 falls between the backslash and the quote of an escaped quote in remarks, so the
    // escape state has to outlive a piece. Offsets 9 and 10 lie at the start of the type value.
    const QList<int> insideStrings{9, 10, 40, 41, 70};
    // Documents of exactly the limit and of one byte more.
    const auto document = [](int size) -> QByteArray {
        // The twelve bytes before the filler and the two after it make the 14, so the result is
        // exactly size bytes long.
        return "{\"remarks\":\"" + QByteArray(size - 14, 'r') + "\"}";
    };
    const QByteArray big = document(ClientConnection::maxMessageBytes);
    QVERIFY(big.size() == ClientConnection::maxMessageBytes);
    const QByteArray tooBig = document(ClientConnection::maxMessageBytes + 1);

    QTest::newRow("document, one write, left open") << QList<QByteArray>{crash} << 0 << false
                                                    << int(End::CompleteDocument) << crash;
    QTest::newRow("document, two writes back to back, closed")
        << split(crash, {30}) << 0 << true << int(End::CompleteDocument) << crash;
    QTest::newRow("document in pieces 150 ms apart, cut inside strings, left open")
        << split(crash, insideStrings) << 150 << false << int(End::CompleteDocument) << crash;
    QTest::newRow("document byte by byte, left open")
        << split(crash, [] { QList<int> at; for (int i = 1; i < crash.size(); ++i) at << i; return at; }())
        << 0 << false << int(End::CompleteDocument) << crash;
    // All three cuts are odd, so each one splits a two-byte unit, the first of them the byte-order
    // mark.
    QTest::newRow("UTF-16LE document in pieces, left open")
        << split(TestData::utf16leWithBom(trickyText), {1, 5, 25}) << 100 << false << int(End::CompleteDocument)
        << TestData::utf16leWithBom(trickyText);
    QTest::newRow("byte-order mark split, left open")
        << split(QByteArray("\xEF\xBB\xBF") + crash, {1, 2}) << 100 << false << int(End::CompleteDocument)
        << QByteArray("\xEF\xBB\xBF") + crash;
    QTest::newRow("exactly the limit, one write, left open")
        << QList<QByteArray>{big} << 0 << false << int(End::CompleteDocument) << big;
    QTest::newRow("plain word, closed") << split(QByteArray("quit"), {2}) << 100 << true << int(End::Closed)
                                        << QByteArray("quit");
    QTest::newRow("nothing, closed") << QList<QByteArray>{} << 0 << true << int(End::Closed) << QByteArray();
    // The cut lies five bytes before the document's end, so the last bytes and the trailing text
    // go out in one write. Sent alone, the complete document could end the read before the rest
    // came.
    QTest::newRow("text after the document, closed")
        << split(crash + " quit", {crash.size() - 5}) << 100 << true << int(End::Closed) << crash + " quit";
    QTest::newRow("plain word, left open") << QList<QByteArray>{"quit"} << 0 << false
                                           << int(End::DeadlinePassed) << QByteArray("quit");
    QTest::newRow("cut document, left open") << QList<QByteArray>{crash.left(50)} << 0 << false
                                             << int(End::DeadlinePassed) << crash.left(50);
    // The brackets balance but a colon is missing. Balanced brackets alone must therefore not end
    // the read; it waits for more until the deadline.
    QTest::newRow("brackets close, not JSON, left open")
        << QList<QByteArray>{"{\"type\" \"crash\"}"} << 0 << false << int(End::DeadlinePassed)
        << QByteArray("{\"type\" \"crash\"}");
    QTest::newRow("nothing, left open") << QList<QByteArray>{} << 0 << false << int(End::DeadlinePassed)
                                        << QByteArray();
    QTest::newRow("one byte over the limit, closed")
        << split(tooBig, {1000}) << 0 << true << int(End::TooLong) << QByteArray();
    QTest::newRow("far over the limit, still writing")
        << QList<QByteArray>{QByteArray(16 * ClientConnection::maxMessageBytes, '[')} << 0 << false
        << int(End::TooLong) << QByteArray();
}

void tst_ClientConnection::read()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, gapMs);
    QFETCH(bool, clientCloses);
    QFETCH(int, end);
    QFETCH(QByteArray, bytes);

    TestEnvironment env;
    QVERIFY(env.isValid());
    QLocalServer server;
    QVERIFY(server.listen(QStringLiteral("conn")));
    const QByteArray path = QFile::encodeName(server.fullServerName());

    std::atomic<bool> connected{false};
    std::atomic<bool> hungUp{false};
    std::thread client([&] {
        RawLocalClient socket(path);
        connected = socket.isConnected();
        for (int i = 0; i < pieces.size(); ++i) {
            if (i > 0 && gapMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            if (!socket.write(pieces.at(i)))
                break; // the reader has stopped taking bytes
        }
        if (!clientCloses)
            hungUp = socket.waitForHangUp();
    });

    QVERIFY(server.waitForNewConnection(10000));
    std::unique_ptr<QLocalSocket> socket(server.nextPendingConnection());
    QVERIFY(socket);
    QElapsedTimer clock;
    // Started before the deadline is made, so a read that uses its whole window can't measure less
    // than readWindowMs.
    clock.start();
    const ClientConnection::Message message = ClientConnection::read(*socket, QDeadlineTimer(readWindowMs));
    const qint64 elapsed = clock.elapsed();
    // Closing the server's end has to come before join(): a client that keeps its connection open
    // may sit in waitForHangUp() until then, and joining first would wait on it.
    socket.reset();
    client.join();

    QVERIFY(connected.load());
    QCOMPARE(int(message.end), end);
    // Prints sizes instead of contents, as a row can hold a message of the full permitted length.
    QVERIFY2(message.bytes == bytes, qPrintable(QStringLiteral("%1 bytes read, %2 expected")
                                                    .arg(message.bytes.size())
                                                    .arg(bytes.size())));
    if (End(end) == End::DeadlinePassed)
        QVERIFY(elapsed >= readWindowMs);
    if (!clientCloses)
        QVERIFY(hungUp.load());
}

QTEST_GUILESS_MAIN(tst_ClientConnection)
#include "tst_clientconnection.moc"
