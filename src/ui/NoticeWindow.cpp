/*
 * Builds and runs a frameless notice window with a message, a quit button and a relaunch button. A
 * subclass constructor passes its geometry to setupUi, which creates, styles and connects the
 * widgets. Quitting ends the application's event loop, while relaunching starts a program and
 * hides the window. With no title bar to drag, the mouse handlers move the window themselves and
 * share mLastPos and mPressed.
 */
#include "ui/NoticeWindow.h"

#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QStringList>

namespace {

const QString quitButtonStyle = QStringLiteral(
    "QPushButton{\n\tborder:0px solid gray;\n\timage: url(:/res/1/1abnormal_btn_drop_out1.svg);\n}\n\n"
    "QPushButton::hover\n{\n\timage: url(:/res/1/1abnormal_btn_drop_out2.svg);\n}\n\n"
    "QPushButton::pressed\n{\n\timage: url(:/res/1/1abnormal_btn_drop_out3.svg);\n}");

const QString relaunchButtonStyle = QStringLiteral(
    "QPushButton{\n\tborder:0px solid gray;\n\timage: url(:/res/1/1abnormal_btn_restart1.svg);\n}\n\n"
    "QPushButton::hover\n{\n\timage: url(:/res/1/1abnormal_btn_restart2.svg);\n}\n\n"
    "QPushButton::pressed\n{\n\timage: url(:/res/1/1abnormal_btn_restart3.svg);\n}");

QString labelStyle(int pixelSize)
{
    return QStringLiteral("font: %1px \"微软雅黑\";\ncolor:#008CAA;").arg(pixelSize);
}

} // namespace

NoticeWindow::NoticeWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(std::make_unique<Widgets>())
{
}

NoticeWindow::~NoticeWindow() = default;

void NoticeWindow::setupUi(const Layout &layout)
{
    // Within a subclass constructor this is already the subclass's name; called from the
    // NoticeWindow constructor it would be the base's. It becomes the object name and the
    // translation context of the message.
    const char *className = metaObject()->className();
    if (objectName().isEmpty())
        setObjectName(QLatin1String(className));
    resize(layout.window);
    setFont(QFont(QStringLiteral("思源黑体 CN Regular"), 10));

    ui->centralWidget = new QWidget(this);
    ui->centralWidget->setObjectName(QStringLiteral("centralWidget"));

    ui->Bg = new QFrame(ui->centralWidget);
    ui->Bg->setObjectName(QStringLiteral("Bg"));
    ui->Bg->setGeometry(QRect(QPoint(0, 0), layout.window));
    // The #Bg selector confines the rule to this frame; a plain QFrame rule would also reach the
    // label, since QLabel derives from QFrame.
    ui->Bg->setStyleSheet(QStringLiteral("QFrame#Bg\n{\n\tborder:0px;\n\tbackground-color:#E7F0EA;\n}"));
    ui->Bg->setFrameShape(QFrame::StyledPanel);
    ui->Bg->setFrameShadow(QFrame::Raised);

    ui->mButtonReLuanch = new QPushButton(ui->Bg);
    ui->mButtonReLuanch->setObjectName(QStringLiteral("mButtonReLuanch"));
    ui->mButtonReLuanch->setGeometry(layout.relaunchButton);
    ui->mButtonReLuanch->setStyleSheet(relaunchButtonStyle);

    ui->mButtonQuit = new QPushButton(ui->Bg);
    ui->mButtonQuit->setObjectName(QStringLiteral("mButtonQuit"));
    ui->mButtonQuit->setGeometry(layout.quitButton);
    ui->mButtonQuit->setStyleSheet(quitButtonStyle);

    ui->label = new QLabel(ui->Bg);
    ui->label->setObjectName(QStringLiteral("label"));
    ui->label->setGeometry(layout.label);
    QFont labelFont(QStringLiteral("微软雅黑"));
    labelFont.setBold(false);
    labelFont.setItalic(false);
    labelFont.setWeight(QFont::Normal);
    ui->label->setFont(labelFont);
    // The style sheet's font takes precedence over labelFont, so the text size is decided here.
    ui->label->setStyleSheet(labelStyle(layout.messagePixelSize));
    ui->label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    setCentralWidget(ui->centralWidget);

    ui->mButtonReLuanch->setText(QString());
    ui->mButtonQuit->setText(QString());
    ui->label->setText(QCoreApplication::translate(className, "Pelnora发现了异常"));

    // Changing window flags hides a window that is already visible, so this has to come before it
    // is shown.
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowTitle(QStringLiteral("PelnoraDaemon"));

    connect(ui->mButtonQuit, &QPushButton::clicked, this, &NoticeWindow::onButtonQuit);
    connect(ui->mButtonReLuanch, &QPushButton::clicked, this, &NoticeWindow::onButtonReboot);
}

QString NoticeWindow::relaunchProgram() const
{
    // Setting an empty program brings back the default, Pelnora.exe in the directory of the
    // running executable.
    if (!mRelaunchProgram.isEmpty())
        return mRelaunchProgram;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Pelnora.exe");
}

void NoticeWindow::setRelaunchProgram(const QString &program)
{
    mRelaunchProgram = program;
}

void NoticeWindow::onButtonQuit()
{
    QCoreApplication::quit();
}

void NoticeWindow::onButtonReboot()
{
    // Detached, so the main application outlives this window and the daemon,
    // and no unread pipe is left on its standard output.
    QProcess::startDetached(relaunchProgram(), QStringList());
    hide();
}

// Dragging: any button, anywhere outside the two buttons (which take their
// own presses). The window follows the cursor by its displacement since the
// previous event.
void NoticeWindow::mousePressEvent(QMouseEvent *event)
{
    mLastPos = event->globalPos();
    mPressed = true;
}

void NoticeWindow::mouseMoveEvent(QMouseEvent *event)
{
    // Before a press mLastPos holds no usable starting point, so moves without one are ignored.
    if (!mPressed)
        return;
    moveBy(event->globalPos());
    // Each step is added to the current position, so the reference must advance too. A press at
    // (100, 100) and a move to (110, 105) shift the window by (10, 5); the next move counts from
    // (110, 105).
    mLastPos = event->globalPos();
}

void NoticeWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (!mPressed)
        return;
    // Applies whatever distance the cursor covered since the last move event.
    moveBy(event->globalPos());
    mPressed = false;
}

void NoticeWindow::moveBy(const QPoint &globalPos)
{
    // Global coordinates are needed because widget-relative ones change as the window itself
    // moves.
    const QPoint delta = globalPos - mLastPos;
    move(x() + delta.x(), y() + delta.y());
}
